/*
 * Turns raw bytes into IP header fields for quoted and captured packets. Both IPv4 readers go
 * through ReadIPv4, which must succeed before the addresses are read, since it is what proves that
 * their bytes are there. For IPv6, parseIPPacket relies on ipv6Transport to find the transport
 * header, and it folds every refusal into nullopt.
 */
#include "probe/packet/ip_header.h"

#include <array>
#include <cstring>

#include "probe/packet/byte_order.h"
#include "probe/packet/errors.h"
#include "probe/packet/read_helpers.h"
#include "probe/packet/wire.h"

namespace tarnd::probe {

using namespace wire;

namespace detail {

// Returns null on success. On an error h is left untouched, because all checks come before the
// first assignment.
const Error* ReadIPv4(std::span<const uint8_t> b, IPv4Fields& h) {
  if (b.size() < kIPv4MinHeaderLen) return &kErrPacketTooShort;
  if ((b[kIPv4VersionIHL] >> 4) != 4) return &kErrWrongIPVersion;
  // The low nibble counts 4-byte words: 0x45 gives 20 bytes, 0x4f gives 60.
  const size_t header_len = size_t{b[kIPv4VersionIHL] & 0x0Fu} * 4;
  if (header_len < kIPv4MinHeaderLen || header_len > b.size()) return &kErrPacketTooShort;
  h.HeaderLen = header_len;
  h.ID = LoadBE16(b, kIPv4ID);
  h.FragOffset = LoadBE16(b, kIPv4FlagsFrag) & kIPv4FragOffsetMask;
  h.TTL = b[kIPv4TTL];
  h.Proto = b[kIPv4Proto];
  return nullptr;
}

// The caller must have checked that 16 bytes follow `at`; the copy does not.
IpAddr IPv6At(std::span<const uint8_t> b, size_t at) {
  std::array<uint8_t, kIPv6AddrLen> a;
  std::memcpy(a.data(), b.data() + at, kIPv6AddrLen);
  return IpAddr::V6(a);
}

}  // namespace detail

Expected<ipv4Header> parseIPv4Header(std::span<const uint8_t> b) {
  detail::IPv4Fields f;
  if (const Error* e = detail::ReadIPv4(b, f)) return Fail(*e);
  ipv4Header h;
  h.HeaderLen = f.HeaderLen;
  h.Proto = f.Proto;
  h.TTL = f.TTL;
  h.ID = f.ID;
  h.FragOffset = f.FragOffset;
  detail::SetIPv4(h.Src, b, kIPv4Src);
  detail::SetIPv4(h.Dst, b, kIPv4Dst);
  return h;
}

IPv6Transport ipv6Transport(std::span<const uint8_t> p) {
  const size_t n = p.size();
  IPv6Transport t;
  if (n < kIPv6HeaderLen) {
    t.Offset = n;
    return t;
  }
  int next = p[kIPv6NextHeader];
  size_t off = kIPv6HeaderLen;
  // Every step moves at least 8 bytes forward, so the walk ends.
  for (;;) {
    if (next == kProtoHopByHop || next == kProtoRouting || next == kProtoDstOpts) {
      if (off + 2 > n) break;
      next = p[off + kIPv6ExtNextHeader];
      // The length byte leaves out the first 8 bytes: 0 means 8, 2 means 24. The sum may pass the
      // end, which the next round catches before reading.
      off += size_t{p[off + kIPv6ExtLen]} * kIPv6ExtUnit + kIPv6ExtUnit;
      continue;
    }
    if (next == kProtoFragment) {
      if (off + kIPv6FragHeaderLen > n) break;
      // The shift drops the more-fragments flag, so a first fragment with more to come still
      // counts as first.
      if ((LoadBE16(p, off + kIPv6FragOffset) >> 3) != 0) t.FirstFragment = false;
      next = p[off + kIPv6ExtNextHeader];
      off += kIPv6FragHeaderLen;
      continue;
    }
    // An offset equal to n is accepted and means an empty transport part.
    if (off > n) break;
    t.Proto = next;
    t.Offset = off;
    return t;
  }
  t.Proto = -1;
  t.Offset = n;
  return t;
}

std::optional<IPPacket> parseIPPacket(std::span<const uint8_t> b) {
  if (b.empty()) return std::nullopt;
  const int version = b[0] >> 4;
  if (version == 4) {
    detail::IPv4Fields h;
    if (detail::ReadIPv4(b, h) != nullptr || h.FragOffset != 0) return std::nullopt;
    std::optional<IPPacket> pkt(std::in_place);
    detail::SetIPv4(pkt->Src, b, kIPv4Src);
    detail::SetIPv4(pkt->Dst, b, kIPv4Dst);
    pkt->Proto = h.Proto;
    pkt->TTL = h.TTL;
    pkt->Payload = b.subspan(h.HeaderLen);
    return pkt;
  }
  if (version == 6 && b.size() >= kIPv6HeaderLen) {
    const IPv6Transport t = ipv6Transport(b);
    if (t.Proto < 0 || !t.FirstFragment) return std::nullopt;
    std::optional<IPPacket> pkt(std::in_place);
    pkt->IPv6 = true;
    detail::SetIPv6(pkt->Src, b, kIPv6Src);
    detail::SetIPv6(pkt->Dst, b, kIPv6Dst);
    pkt->Proto = t.Proto;
    pkt->TTL = b[kIPv6HopLimit];
    pkt->Payload = b.subspan(t.Offset);
    return pkt;
  }
  return std::nullopt;
}

}  // namespace tarnd::probe
