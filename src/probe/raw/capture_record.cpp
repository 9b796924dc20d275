/*
 * Decodes capture ring blocks and link-layer frames without copying packet bytes. walkCaptureBlock
 * follows the chain of record offsets and passes each record's frame to a callback; linkPayload
 * then finds the IP packet in such a frame, and linkHeaderLen gives the offset on which the kernel
 * filter is built. The frames point into the block, which captureSocket::drain returns to the
 * kernel after the walk, so a callback must not keep them.
 */
#include "probe/raw/capture_record.h"

#include <linux/if_arp.h>
#include <linux/if_packet.h>

#include <algorithm>
#include <cstddef>
#include <cstring>

#include <fmt/format.h>

#include "probe/packet/byte_order.h"

namespace tarnd::probe {

namespace {

constexpr size_t kEtherHeaderLen = 14;
constexpr size_t kEtherTypeAt = 12;
constexpr size_t kVLANTagLen = 4;
constexpr uint16_t kEtherTypeIPv4 = 0x0800;
constexpr uint16_t kEtherTypeIPv6 = 0x86DD;
constexpr uint16_t kEtherTypeVLAN = 0x8100;
constexpr uint16_t kEtherTypeQinQ = 0x88A8;

// The ring is written by this machine's kernel: fields in native order.
template <typename T>
T Native(std::span<const uint8_t> b, size_t at) {
  T v;
  // Copying avoids a misaligned read through a cast pointer. There is no bounds check here;
  // callers make it first.
  std::memcpy(&v, b.data() + at, sizeof v);
  return v;
}

bool Ethernet(uint16_t linkType) { return linkType == ARPHRD_ETHER || linkType == ARPHRD_LOOPBACK; }
bool RawIP(uint16_t linkType) {
  return linkType == ARPHRD_NONE || linkType == ARPHRD_RAWIP;
}

// Where a record's link address (sockaddr_ll) sits behind its header.
constexpr size_t kRecordAddrAt = TPACKET_ALIGN(sizeof(tpacket3_hdr));
constexpr size_t kRecordMin = kRecordAddrAt + sizeof(sockaddr_ll);

}  // namespace

size_t walkCaptureBlock(std::span<const uint8_t> block,
                        const std::function<void(const captureRecord&)>& fn) {
  using desc = tpacket_block_desc;
  constexpr size_t kHdr = offsetof(desc, hdr);
  if (block.size() < sizeof(desc)) return 0;
  const auto count = Native<uint32_t>(block, kHdr + offsetof(tpacket_hdr_v1, num_pkts));
  const auto first = Native<uint32_t>(block, kHdr + offsetof(tpacket_hdr_v1, offset_to_first_pkt));
  const auto len = Native<uint32_t>(block, kHdr + offsetof(tpacket_hdr_v1, blk_len));
  // The block's own length is clamped to the buffer, so a larger value cannot move the later
  // checks past its end.
  const std::span<const uint8_t> b = block.first(std::min<size_t>(len, block.size()));
  size_t at = first;
  size_t walked = 0;
  for (uint32_t i = 0; i < count; ++i) {
    // The order matters: at > b.size() is tested before the subtraction, which would otherwise
    // wrap around. Offsets inside the block descriptor are refused too.
    if (at < sizeof(desc) || at > b.size() || b.size() - at < kRecordMin) break;
    const auto rec = b.subspan(at);
    const auto snap = Native<uint32_t>(rec, offsetof(tpacket3_hdr, tp_snaplen));
    const auto mac = Native<uint16_t>(rec, offsetof(tpacket3_hdr, tp_mac));
    // Subtracting from the remaining size, rather than adding mac and snap, keeps the test free of
    // overflow.
    if (mac > rec.size() || snap > rec.size() - mac) break;
    captureRecord r;
    const auto sec = Native<uint32_t>(rec, offsetof(tpacket3_hdr, tp_sec));
    const auto nsec = Native<uint32_t>(rec, offsetof(tpacket3_hdr, tp_nsec));
    r.Stamp = WallTime(std::chrono::seconds(sec) + std::chrono::nanoseconds(nsec));
    r.LinkType = Native<uint16_t>(rec, kRecordAddrAt + offsetof(sockaddr_ll, sll_hatype));
    r.PktType = rec[kRecordAddrAt + offsetof(sockaddr_ll, sll_pkttype)];
    r.Frame = rec.subspan(mac, snap);
    fn(r);
    ++walked;
    const auto next = Native<uint32_t>(rec, offsetof(tpacket3_hdr, tp_next_offset));
    // A zero offset marks the last record; going on would hand over the same record again.
    if (next == 0) break;
    at += next;
  }
  return walked;
}

Expected<uint32_t> linkHeaderLen(uint16_t linkType) {
  if (Ethernet(linkType)) return kEtherHeaderLen;
  if (RawIP(linkType)) return 0;
  return Fail(fmt::format("unsupported link type {}", linkType));
}

std::optional<std::span<const uint8_t>> linkPayload(uint16_t linkType,
                                                    std::span<const uint8_t> frame) {
  std::span<const uint8_t> ip;
  if (Ethernet(linkType)) {
    if (frame.size() < kEtherHeaderLen) return std::nullopt;
    size_t at = kEtherTypeAt;
    uint16_t type = LoadBE16(frame, at);
    // Each tag moves the type field 4 bytes on: with one tag the real type is at 16 and the IP
    // header at 18. The size check before each load also ends the loop on a frame made of nothing
    // but tags.
    while (type == kEtherTypeVLAN || type == kEtherTypeQinQ) {
      at += kVLANTagLen;
      if (at + 2 > frame.size()) return std::nullopt;
      type = LoadBE16(frame, at);
    }
    if (type != kEtherTypeIPv4 && type != kEtherTypeIPv6) return std::nullopt;
    ip = frame.subspan(at + 2);
  } else if (RawIP(linkType)) {
    ip = frame;
  } else {
    return std::nullopt;
  }
  // Has to come before the read of ip[0], since a frame may end right after its type field.
  if (ip.empty()) return std::nullopt;
  const int version = ip[0] >> 4;
  if (version != 4 && version != 6) return std::nullopt;
  return ip;
}

}  // namespace tarnd::probe
