/*
 * Turns a route into varints and length-tagged addresses and back, in the fixed order id, first,
 * dstTTL, dst, address count, addresses, which both functions must share.
 */
#include "core/history/route_codec.h"

#include "core/history/addr_bytes.h"
#include "core/history/record_format.h"
#include "core/history/varint.h"

namespace tarnd::core {

void encodeRoute(std::vector<uint8_t>& dst, const route& r) {
  size_t at = dst.size();
  // Reserves the worst case, four varints plus dst and every hop address, because the writes below
  // go through a raw pointer; the final resize trims the rest.
  dst.resize(at + 4 * kMaxVarintLen + (1 + r.ips.size()) * kMaxAddrLen);
  uint8_t* p = dst.data() + at;
  // Sign extension lets a negative id survive: the decoder keeps the low 32 bits, so -1 returns as
  // -1.
  p += PutUvarintAt(p, static_cast<uint64_t>(static_cast<int64_t>(r.id)));
  p += PutUvarintAt(p, static_cast<uint64_t>(r.first));
  p += PutUvarintAt(p, static_cast<uint64_t>(static_cast<int64_t>(r.dstTTL)));
  p += PutAddrAt(p, r.dst);
  p += PutUvarintAt(p, r.ips.size());
  for (const IpAddr& a : r.ips) p += PutAddrAt(p, a);
  dst.resize(static_cast<size_t>(p - dst.data()));
}

Expected<route> decodeRoute(std::span<const uint8_t> payload) {
  ByteCursor c(payload);
  route r;
  r.id = static_cast<int32_t>(static_cast<uint32_t>(c.Uvarint()));
  r.first = static_cast<int64_t>(c.Uvarint());
  r.dstTTL = static_cast<int>(static_cast<uint32_t>(c.Uvarint()));
  r.dst = ReadAddr(c, /*allow_absent=*/true);
  uint64_t n = c.Uvarint();
  // Checked before reserve, so a corrupt count cannot request a huge allocation.
  if (n >= kMaxRouteAddrs) c.Fail();
  if (c.ok()) r.ips.reserve(static_cast<size_t>(n));
  for (uint64_t i = 0; i < n && c.ok(); ++i) r.ips.push_back(ReadAddr(c, /*allow_absent=*/true));
  if (!c.ok()) return Fail(kErrCorruptRecord);
  return r;
}

}  // namespace tarnd::core
