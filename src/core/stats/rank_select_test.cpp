/*
 * Checks SelectTwoRanks against std::sort on generated lists, with lengths on both sides of the
 * switch from plain selection to bucket counting. Each shape is drawn once and queried for three
 * pairs of positions.
 */
#include "core/stats/rank_select.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <random>
#include <vector>

namespace tarnd::core {
namespace {

// Against a full sort, on the shapes RTTs take: spread, narrow with a far
// outlier, all equal, few distinct values, the extremes of the range.
TEST(StatRankSelect, MatchesSortedPositions) {
  std::mt19937 rng(11);
  struct Shape {
    const char* name;
    size_t n;
    std::function<uint32_t(size_t)> gen;
  };
  std::uniform_int_distribution<uint32_t> spread(1, 400'000);
  std::uniform_int_distribution<uint32_t> narrow(10'000, 10'200);
  std::uniform_int_distribution<uint32_t> few(0, 3);
  std::uniform_int_distribution<uint32_t> any(1, 4'294'967'295u);
  // The outlier makes the maximum 32 bits wide, so the shift is 20 and every other value lands in
  // bucket 0. The "few" values are at most 3001, which fits 12 bits, so nothing is shifted and
  // each distinct value has its own bucket.
  const Shape shapes[] = {
      {"spread", 34'560, [&](size_t) { return spread(rng); }},
      {"outlier", 34'560, [&](size_t i) { return i == 17 ? 4'294'967'295u : narrow(rng); }},
      {"equal", 5'000, [](size_t) { return 7u; }},
      {"few", 5'001, [&](size_t) { return 1000 * few(rng) + 1; }},
      {"full range", 3'000, [&](size_t) { return any(rng); }},
      {"short", 40, [&](size_t) { return spread(rng); }},
      {"one", 1, [](size_t) { return 9u; }},
  };
  for (const Shape& s : shapes) {
    std::vector<uint32_t> v(s.n);
    for (size_t i = 0; i < s.n; ++i) v[i] = s.gen(i);
    std::vector<uint32_t> sorted = v;
    std::sort(sorted.begin(), sorted.end());
    // Both ends, about the median with the 95th percentile, and lo == hi. For a single value all
    // three pairs become {0, 0}.
    const size_t positions[][2] = {{0, s.n - 1}, {s.n / 2, s.n * 95 / 100}, {s.n / 3, s.n / 3}};
    for (const auto& p : positions) {
      // A fresh copy per query, because the short path reorders its input.
      std::vector<uint32_t> work = v;
      auto [lo, hi] = SelectTwoRanks(work, sorted.back(), p[0], p[1]);
      EXPECT_EQ(lo, sorted[p[0]]) << s.name << " at " << p[0];
      EXPECT_EQ(hi, sorted[p[1]]) << s.name << " at " << p[1];
    }
  }
}

}  // namespace
}  // namespace tarnd::core
