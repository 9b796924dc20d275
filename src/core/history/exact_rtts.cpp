#include "core/history/exact_rtts.h"

#include <algorithm>
#include <cassert>
#include <cmath>
#include <cstring>

#include "core/history/varint.h"

namespace tarnd::core {
namespace {

// Room for the bytes of one entry: its head and its count.
constexpr size_t kEntryMax = 2 * kMaxVarintLen;

// 1-based nearest rank of the q-quantile among n values.
uint64_t NearestRank(uint64_t n, double q) {
  uint64_t r = static_cast<uint64_t>(std::ceil(q * static_cast<double>(n)));
  return std::min(n, std::max<uint64_t>(1, r));
}

// Writes the entry of a value `gap` above the one below it, seen `count`
// times; returns the end of what it wrote.
[[gnu::always_inline]] inline uint8_t* PutEntry(uint8_t* p, uint64_t gap, uint64_t count) {
  p += PutUvarintAt(p, gap << 1 | (count > 1 ? 1 : 0));
  if (count > 1) p += PutUvarintAt(p, count);
  return p;
}

// Reads the entry at p, advancing it: `value` goes from the value below the
// entry to its own.
[[gnu::always_inline]] inline void NextEntry(const uint8_t*& p, uint64_t& value, uint64_t& count) {
  const uint64_t head = OwnUvarint(p);
  value += head >> 1;
  count = (head & 1) != 0 ? OwnUvarint(p) : 1;
}

// Writes the entries of the sorted values [q, end) that are below `limit`,
// the first one's gap counted from `below`; advances q and below.
uint8_t* PutValuesBelow(uint8_t* w, const uint32_t*& q, const uint32_t* end, uint64_t limit,
                        uint64_t& below) {
  while (q != end && *q < limit) {
    const uint64_t v = *q;
    uint64_t n = 0;
    for (; q != end && *q == v; ++q) ++n;
    w = PutEntry(w, v - below, n);
    below = v;
  }
  return w;
}

// Sorts a few values (insertion sort: at most kPending of them).
void SortFew(uint32_t* first, uint32_t* last) {
  for (uint32_t* i = first + 1; i < last; ++i) {
    const uint32_t v = *i;
    uint32_t* j = i;
    for (; j != first && *(j - 1) > v; --j) *j = *(j - 1);
    *j = v;
  }
}

}  // namespace

void exactRtts::mergePending() {
  uint32_t* const first = pending_.data();
  const uint32_t* const last = first + pendingN_;
  SortFew(first, first + pendingN_);
  n_ += pendingN_;
  pendingN_ = 0;

  // Each edit replaces the bytes of one old entry (or none, at the end)
  // with the entries of the new values below it and the entry itself with
  // its new count. Splitting a gap in two never writes fewer bytes, so no
  // edit shrinks and the old bytes only ever move up.
  struct edit {
    size_t at = 0, oldLen = 0;  // in packed_
    size_t from = 0, len = 0;   // in bytes
  };
  std::array<edit, kPending> edits;
  size_t nEdits = 0;
  uint8_t bytes[2 * kPending * kEntryMax];
  uint8_t* w = bytes;
  size_t growth = 0;
  auto note = [&](size_t at, size_t oldLen, uint8_t* start) {
    const size_t len = static_cast<size_t>(w - start);
    assert(len >= oldLen);
    edits[nEdits++] = {at, oldLen, static_cast<size_t>(start - bytes), len};
    growth += len - oldLen;
  };

  const uint8_t* const base = packed_.data();
  const uint8_t* const end = base + packed_.size();
  const uint8_t* p = base;
  const uint32_t* q = first;
  uint64_t below = 0;  // the value of the entry before p
  while (p != end && q != last) {
    const uint8_t* at = p;
    uint64_t value = below, count = 0;
    NextEntry(p, value, count);
    if (*q > value) {
      below = value;
      continue;
    }
    uint8_t* start = w;
    w = PutValuesBelow(w, q, last, value, below);
    for (; q != last && *q == value; ++q) ++count;
    w = PutEntry(w, value - below, count);
    below = value;
    note(static_cast<size_t>(at - base), static_cast<size_t>(p - at), start);
  }
  if (q != last) {
    uint8_t* start = w;
    w = PutValuesBelow(w, q, last, UINT64_MAX, below);
    note(packed_.size(), 0, start);
  }

  const size_t oldSize = packed_.size();
  const size_t newSize = oldSize + growth;
  // Grow by a quarter rather than double: the room is kept from bucket to
  // bucket, and a steady series soon stops growing.
  if (newSize > packed_.capacity()) packed_.reserve(newSize + newSize / 4 + 16);
  packed_.resize(newSize);
  uint8_t* d = packed_.data();
  size_t segEnd = oldSize;  // end of the old bytes after the edit at hand
  size_t shift = growth;    // how far they move up
  for (size_t i = nEdits; i-- > 0;) {
    const edit& e = edits[i];
    const size_t segStart = e.at + e.oldLen;
    std::memmove(d + segStart + shift, d + segStart, segEnd - segStart);
    shift -= e.len - e.oldLen;
    std::memcpy(d + e.at + shift, bytes + e.from, e.len);
    segEnd = e.at;
  }
}

void exactRtts::percentiles(aggHopRec& rec) const {
  const uint64_t n = n_ + pendingN_;
  if (n == 0) return;
  std::array<uint32_t, kPending> pending = pending_;
  SortFew(pending.data(), pending.data() + pendingN_);
  const uint64_t r50 = NearestRank(n, 0.5), r95 = NearestRank(n, 0.95);

  // Walk the packed values and the pending ones together, in order, until
  // the 95th rank (the 50th comes first).
  const uint8_t* p = packed_.data();
  const uint8_t* const end = p + packed_.size();
  uint64_t value = 0, count = 0;
  bool held = p != end;
  if (held) NextEntry(p, value, count);
  size_t i = 0;
  uint64_t seen = 0;
  for (;;) {
    uint64_t v, c;
    if (held && (i == pendingN_ || value <= pending[i])) {
      v = value;
      c = count;
      held = p != end;
      if (held) NextEntry(p, value, count);
    } else if (i < pendingN_) {
      v = pending[i++];
      c = 1;
    } else {
      return;  // cannot happen: n counts every value
    }
    if (seen < r50 && seen + c >= r50) rec.p50 = static_cast<uint32_t>(v);
    seen += c;
    if (seen >= r95) {
      rec.p95 = static_cast<uint32_t>(v);
      return;
    }
  }
}

}  // namespace tarnd::core
