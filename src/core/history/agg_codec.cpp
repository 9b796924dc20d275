/*
 * Writes one rollup bucket record as a run of varints behind a raw level byte, and reads it back.
 * Start, route and series count come first, then eleven values per series. Nothing in the bytes
 * names a field, so encodeAgg and decodeAgg must keep the same order. Reads go through a cursor
 * whose state is checked after groups of reads.
 */
#include "core/history/agg_codec.h"

#include "core/history/record_format.h"
#include "core/history/varint.h"

namespace tarnd::core {
namespace {

// Must match the value list in encodeAgg, whose buffer is sized from it.
constexpr size_t kHopFields = 11;

// A negative value wraps to a huge unsigned one, which the casts in decodeAgg turn back.
uint64_t Signed(int64_t v) { return static_cast<uint64_t>(v); }

}  // namespace

void encodeAgg(std::vector<uint8_t>& dst, const aggRecord& rec) {
  size_t at = dst.size();
  // Worst-case room comes first because the writes below go through a raw pointer unchecked; the
  // last resize trims the rest.
  dst.resize(at + 1 + 3 * kMaxVarintLen + rec.hops.size() * kHopFields * kMaxVarintLen);
  uint8_t* p = dst.data() + at;
  *p++ = static_cast<uint8_t>(rec.level);
  p += PutUvarintAt(p, Signed(rec.start));
  p += PutUvarintAt(p, Signed(rec.route));
  p += PutUvarintAt(p, rec.hops.size());
  for (const aggHopRec& h : rec.hops) {
    for (uint64_t v : {Signed(h.ttl), Signed(h.count), Signed(h.lost), uint64_t{h.min},
                       uint64_t{h.max}, h.sum, uint64_t{h.p50}, uint64_t{h.p95}, h.jsum,
                       Signed(h.jn), uint64_t{h.rfc}}) {
      p += PutUvarintAt(p, v);
    }
  }
  dst.resize(static_cast<size_t>(p - dst.data()));
}

// Relies on encodeAgg putting the start right after the level byte.
std::optional<int64_t> peekAggStart(std::span<const uint8_t> payload) {
  ByteCursor c(payload);
  (void)c.Byte();
  uint64_t start = c.Uvarint();
  if (!c.ok()) return std::nullopt;
  return static_cast<int64_t>(start);
}

Expected<aggRecord> decodeAgg(std::span<const uint8_t> payload) {
  if (payload.empty()) return Fail(kErrCorruptRecord);
  ByteCursor c(payload);
  aggRecord rec;
  rec.level = c.Byte();
  rec.start = static_cast<int64_t>(c.Uvarint());
  rec.route = static_cast<int32_t>(static_cast<uint32_t>(c.Uvarint()));
  uint64_t n = c.Uvarint();
  // Bounded before the resize, so a damaged count cannot ask for a huge allocation.
  if (n > kMaxAggHops) c.Fail();
  if (c.ok()) rec.hops.resize(static_cast<size_t>(n));
  for (aggHopRec& h : rec.hops) {
    h.ttl = static_cast<int>(static_cast<uint32_t>(c.Uvarint()));
    h.count = static_cast<int64_t>(c.Uvarint());
    h.lost = static_cast<int64_t>(c.Uvarint());
    h.min = static_cast<uint32_t>(c.Uvarint());
    h.max = static_cast<uint32_t>(c.Uvarint());
    h.sum = c.Uvarint();
    h.p50 = static_cast<uint32_t>(c.Uvarint());
    h.p95 = static_cast<uint32_t>(c.Uvarint());
    h.jsum = c.Uvarint();
    h.jn = static_cast<int64_t>(c.Uvarint());
    h.rfc = static_cast<uint32_t>(c.Uvarint());
    if (!c.ok()) break;
  }
  if (!c.ok()) return Fail(kErrCorruptRecord);
  return rec;
}

}  // namespace tarnd::core
