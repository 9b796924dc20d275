/*
 * Finds the values at two sorted positions without sorting the list. Short lists are partitioned
 * in place; longer ones are counted into up to 4096 buckets by their high bits, and only the
 * buckets holding the two positions are copied and searched, which leaves the input untouched.
 */
#include "core/stats/rank_select.h"

#include <algorithm>
#include <array>
#include <bit>
#include <vector>

namespace tarnd::core {
namespace {

constexpr size_t kBucketFrom = 2048;  // shorter inputs: plain selection
constexpr int kBucketBits = 12;

// Needs n < v.size(), since v[n] is read afterwards.
uint32_t NthOf(std::span<uint32_t> v, size_t n) {
  std::nth_element(v.begin(), v.begin() + static_cast<std::ptrdiff_t>(n), v.end());
  return v[n];
}

}  // namespace

std::pair<uint32_t, uint32_t> SelectTwoRanks(std::span<uint32_t> values, uint32_t maxValue,
                                             size_t lo, size_t hi) {
  if (values.size() < kBucketFrom) {
    uint32_t high = NthOf(values, hi);
    // Everything before `hi` is now no larger than it: select `lo` there.
    uint32_t low = lo < hi ? NthOf(values.first(hi), lo) : high;
    return {low, high};
  }
  const int width = std::bit_width(maxValue);
  // Makes maxValue fit the table: 400000 has 19 bits, so the shift is 7 and its bucket 3125. A
  // value above maxValue could index past the end of counts.
  const int shift = width > kBucketBits ? width - kBucketBits : 0;
  std::array<uint32_t, (1u << kBucketBits)> counts{};
  for (uint32_t v : values) ++counts[v >> shift];

  // The bucket holding each wanted position, and how many values precede it.
  auto locate = [&](size_t pos) -> std::pair<uint32_t, size_t> {
    size_t before = 0;
    // Needs no end test: the counts add up to values.size(), and pos is below that.
    for (uint32_t b = 0;; ++b) {
      if (pos < before + counts[b]) return {b, before};
      before += counts[b];
    }
  };
  auto [loBucket, loBefore] = locate(lo);
  auto [hiBucket, hiBefore] = locate(hi);

  std::vector<uint32_t> loVals, hiVals;
  loVals.reserve(counts[loBucket]);
  if (hiBucket != loBucket) hiVals.reserve(counts[hiBucket]);
  for (uint32_t v : values) {
    uint32_t b = v >> shift;
    if (b == loBucket) {
      loVals.push_back(v);
    } else if (b == hiBucket) {
      hiVals.push_back(v);
    }
  }
  // Lower buckets hold only smaller values, so subtracting their total turns the overall position
  // into one within this bucket.
  uint32_t low = NthOf(loVals, lo - loBefore);
  // With one shared bucket hiVals stays empty and loVals is searched again; the reordering by the
  // first search does not affect the result.
  uint32_t high =
      hiBucket == loBucket ? NthOf(loVals, hi - hiBefore) : NthOf(hiVals, hi - hiBefore);
  return {low, high};
}

}  // namespace tarnd::core
