/*
 * Lays out echo requests, IPv4 packets, UDP datagrams and TCP headers byte by byte in freshly
 * allocated buffers. The buffers start zeroed, and the code relies on that: a checksum field must
 * be 0 while its packet is summed, and fields left unwritten go out as 0. So the checksum is
 * stored after the bytes it covers. For a fixed flow, compensate() first bends the first two
 * payload bytes, which makes the checksum come out at a chosen value.
 */
#include "probe/packet/build.h"

#include <bit>
#include <cassert>
#include <cstring>

#include "probe/packet/byte_order.h"
#include "probe/packet/checksum.h"
#include "probe/packet/wire.h"

namespace tarnd::probe {

using namespace wire;

namespace {

// Stores `v` in the machine's own byte order (the BSD raw-socket fields).
void StoreNative16(std::span<uint8_t> b, size_t at, uint16_t v) {
  std::memcpy(b.data() + at, &v, sizeof v);
}

// Copies the 4 bytes of an IPv4 (or IPv4-mapped) address to `at`; leaves
// the bytes 0 for an unspecified address.
void StoreIPv4(std::span<uint8_t> b, size_t at, const IpAddr& a) {
  const IpAddr v4 = a.Unmap();
  assert(!a.valid() || v4.is4());
  if (v4.is4()) std::memcpy(b.data() + at, v4.bytes().data(), kIPv4AddrLen);
}

}  // namespace

std::vector<uint8_t> buildEcho(bool ipv6, uint16_t id, uint16_t seq,
                               std::span<const uint8_t> payload, uint16_t flow) {
  std::vector<uint8_t> p(kICMPHeaderLen + payload.size());
  p[kICMPType] = static_cast<uint8_t>(ipv6 ? kICMPv6Echo : kICMPv4Echo);
  p[kICMPCode] = 0;
  StoreBE16(p, kICMPEchoID, id);
  StoreBE16(p, kICMPEchoSeq, seq);
  // An empty span may hold a null pointer, which memcpy must not be given even for zero bytes.
  if (!payload.empty()) std::memcpy(p.data() + kICMPHeaderLen, payload.data(), payload.size());
  // Runs after id, sequence and payload are in place, since the two bytes balance everything else.
  // With flow 0xbeef the message sums to 0xbeef, and the IPv4 checksum below becomes 0x4110.
  if (flow != 0 && payload.size() >= 2) compensate(p, kICMPHeaderLen, 0, flow);
  if (!ipv6) StoreBE16(p, kICMPChecksum, Checksum(p));
  return p;
}

std::vector<uint8_t> buildIPv4(const IpAddr& src, const IpAddr& dst, uint8_t proto, uint8_t ttl,
                               bool df, uint16_t id, std::span<const uint8_t> payload,
                               bool hostOrder) {
  assert(dst.Unmap().is4() && !dst.Unmap().IsUnspecified());
  assert(kIPv4MinHeaderLen + payload.size() <= 0xFFFF);
  std::vector<uint8_t> p(kIPv4MinHeaderLen + payload.size());
  const auto total = static_cast<uint16_t>(p.size());
  const uint16_t frag = df ? kIPv4DontFragment : 0;
  p[kIPv4VersionIHL] = 0x45;
  p[kIPv4TOS] = 0;
  if (hostOrder) {
    // For a 24-byte packet a little-endian machine stores 18 00 here, where network order would be
    // 00 18.
    StoreNative16(p, kIPv4TotalLen, total);
    StoreNative16(p, kIPv4FlagsFrag, frag);
  } else {
    StoreBE16(p, kIPv4TotalLen, total);
    StoreBE16(p, kIPv4FlagsFrag, frag);
  }
  StoreBE16(p, kIPv4ID, id);
  p[kIPv4TTL] = ttl;
  p[kIPv4Proto] = proto;
  StoreIPv4(p, kIPv4Src, src);
  StoreIPv4(p, kIPv4Dst, dst);
  if (!hostOrder) {
    // Covers the 20 header bytes only, so the payload can be copied in afterwards.
    StoreBE16(p, kIPv4Checksum, Checksum(std::span<const uint8_t>(p).first(kIPv4MinHeaderLen)));
  }
  if (!payload.empty()) std::memcpy(p.data() + kIPv4MinHeaderLen, payload.data(), payload.size());
  return p;
}

std::vector<uint8_t> buildUDP(const IpAddr& src, const IpAddr& dst, uint16_t sport, uint16_t dport,
                              uint16_t want, std::span<const uint8_t> payload) {
  assert(kUDPHeaderLen + payload.size() <= 0xFFFF);
  std::vector<uint8_t> d(kUDPHeaderLen + payload.size());
  const auto length = static_cast<uint16_t>(d.size());
  StoreBE16(d, kUDPSrcPort, sport);
  StoreBE16(d, kUDPDstPort, dport);
  StoreBE16(d, kUDPLength, length);
  if (!payload.empty()) std::memcpy(d.data() + kUDPHeaderLen, payload.data(), payload.size());
  const uint32_t pseudo = PseudoHeaderSum(src, dst, kProtoUDP, length);
  // The checksum field must still be 0 when compensate() sums the datagram. For want 0xbeef the
  // target is 0x4110, and 0x4110 + 0xbeef = 0xFFFF. A want of 0 cannot be asked for, as it selects
  // the ordinary checksum.
  if (want != 0 && payload.size() >= 2) {
    // The datagram plus pseudo-header then sums to ~want; with `want` in the
    // checksum field the total is 0xFFFF, i.e. `want` is the right checksum.
    compensate(d, kUDPHeaderLen, pseudo, static_cast<uint16_t>(~want));
    StoreBE16(d, kUDPChecksum, want);
    return d;
  }
  uint16_t sum = static_cast<uint16_t>(~FoldSum(SumWords(d, pseudo)));
  // 0 means "no checksum" in UDP; its one's complement twin says "checked".
  if (sum == 0) sum = 0xFFFF;
  StoreBE16(d, kUDPChecksum, sum);
  return d;
}

std::vector<uint8_t> buildTCP(const IpAddr& src, const IpAddr& dst, uint16_t sport, uint16_t dport,
                              uint32_t seq, uint32_t ack, uint8_t flags, uint16_t window) {
  std::vector<uint8_t> h(kTCPHeaderLen);
  StoreBE16(h, kTCPSrcPort, sport);
  StoreBE16(h, kTCPDstPort, dport);
  StoreBE32(h, kTCPSeq, seq);
  StoreBE32(h, kTCPAck, ack);
  // The upper four bits hold the header length in 32-bit words: 20 / 4 = 5, stored as 0x50.
  h[kTCPDataOffset] = (kTCPHeaderLen / 4) << 4;
  h[kTCPFlags] = flags;
  StoreBE16(h, kTCPWindow, window);
  const uint32_t pseudo = PseudoHeaderSum(src, dst, kProtoTCP, kTCPHeaderLen);
  // Unlike UDP, TCP gives a checksum of 0 no special meaning, so the result is stored as it is.
  StoreBE16(h, kTCPChecksum, static_cast<uint16_t>(~FoldSum(SumWords(h, pseudo))));
  return h;
}

}  // namespace tarnd::probe
