/*
 * Turns a captured IP packet into the TCP fields used for matching: parseIPPacket finds the
 * transport payload, and the fields are loaded once it is long enough.
 */
#include "probe/raw/captured_tcp.h"

#include "probe/packet/byte_order.h"
#include "probe/packet/ip_header.h"
#include "probe/packet/wire.h"

namespace tarnd::probe {

using namespace wire;

std::optional<tcpSegment> tcpFromIP(std::span<const uint8_t> packet) {
  auto ip = parseIPPacket(packet);
  // Up to the flags byte: ports, sequence, acknowledgement, offset, flags.
  constexpr size_t kNeed = kTCPFlags + 1;
  // The flags sit at offset 13, so 13 payload bytes fail and 14 pass.
  if (!ip || ip->Proto != kProtoTCP || ip->Payload.size() < kNeed) return std::nullopt;
  const auto t = ip->Payload;
  tcpSegment s;
  s.Src = ip->Src;
  s.Dst = ip->Dst;
  s.SrcPort = LoadBE16(t, kTCPSrcPort);
  s.DstPort = LoadBE16(t, kTCPDstPort);
  s.Seq = LoadBE32(t, kTCPSeq);
  s.Ack = LoadBE32(t, kTCPAck);
  s.Flags = t[kTCPFlags];
  s.TTL = ip->TTL;
  return s;
}

}  // namespace tarnd::probe
