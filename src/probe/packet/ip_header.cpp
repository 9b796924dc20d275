#include "probe/packet/ip_header.h"

#include "probe/packet/byte_order.h"
#include "probe/packet/errors.h"
#include "probe/packet/wire.h"

namespace tarnd::probe {

using namespace wire;

Expected<ipv4Header> parseIPv4Header(std::span<const uint8_t> b) {
  if (b.size() < kIPv4MinHeaderLen) return Fail(kErrPacketTooShort);
  if ((b[kIPv4VersionIHL] >> 4) != 4) return Fail(kErrWrongIPVersion);
  const size_t header_len = size_t{b[kIPv4VersionIHL] & 0x0Fu} * 4;
  if (header_len < kIPv4MinHeaderLen || header_len > b.size()) return Fail(kErrPacketTooShort);
  ipv4Header h;
  h.HeaderLen = header_len;
  h.ID = LoadBE16(b, kIPv4ID);
  h.FragOffset = LoadBE16(b, kIPv4FlagsFrag) & kIPv4FragOffsetMask;
  h.TTL = b[kIPv4TTL];
  h.Proto = b[kIPv4Proto];
  h.Src = IpAddr::FromBytes(b.subspan(kIPv4Src, kIPv4AddrLen));
  h.Dst = IpAddr::FromBytes(b.subspan(kIPv4Dst, kIPv4AddrLen));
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
      off += size_t{p[off + kIPv6ExtLen]} * kIPv6ExtUnit + kIPv6ExtUnit;
      continue;
    }
    if (next == kProtoFragment) {
      if (off + kIPv6FragHeaderLen > n) break;
      if ((LoadBE16(p, off + kIPv6FragOffset) >> 3) != 0) t.FirstFragment = false;
      next = p[off + kIPv6ExtNextHeader];
      off += kIPv6FragHeaderLen;
      continue;
    }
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
    auto h = parseIPv4Header(b);
    if (!h || h->FragOffset != 0) return std::nullopt;
    IPPacket pkt;
    pkt.Src = std::move(h->Src);
    pkt.Dst = std::move(h->Dst);
    pkt.Proto = h->Proto;
    pkt.TTL = h->TTL;
    pkt.Payload = b.subspan(h->HeaderLen);
    return pkt;
  }
  if (version == 6 && b.size() >= kIPv6HeaderLen) {
    const IPv6Transport t = ipv6Transport(b);
    if (t.Proto < 0 || !t.FirstFragment) return std::nullopt;
    IPPacket pkt;
    pkt.IPv6 = true;
    pkt.Src = IpAddr::FromBytes(b.subspan(kIPv6Src, kIPv6AddrLen));
    pkt.Dst = IpAddr::FromBytes(b.subspan(kIPv6Dst, kIPv6AddrLen));
    pkt.Proto = t.Proto;
    pkt.TTL = b[kIPv6HopLimit];
    pkt.Payload = b.subspan(t.Offset);
    return pkt;
  }
  return std::nullopt;
}

}  // namespace tarnd::probe
