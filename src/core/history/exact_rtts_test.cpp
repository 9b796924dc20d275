// The packed exact RTTs against the plain way: keep every value, sort,
// take the nearest ranks.
#include "core/history/exact_rtts.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <random>
#include <string>
#include <vector>

namespace tarnd::core {
namespace {

// p50 and p95 as the one-minute level always gave them: nearest rank over
// a sorted copy of every value.
aggHopRec Reference(std::vector<uint32_t> v) {
  aggHopRec rec;
  if (v.empty()) return rec;
  std::sort(v.begin(), v.end());
  auto rank = [&](double q) {
    size_t r = static_cast<size_t>(std::ceil(q * static_cast<double>(v.size())));
    return v[std::min(v.size(), std::max<size_t>(1, r)) - 1];
  };
  rec.p50 = rank(0.5);
  rec.p95 = rank(0.95);
  return rec;
}

aggHopRec Packed(exactRtts& e, const std::vector<uint32_t>& v) {
  e.clear();
  for (uint32_t x : v) e.add(x, 0);
  aggHopRec rec;
  e.percentiles(rec);
  return rec;
}

constexpr size_t kMerge = exactRtts::kPending;

std::vector<uint32_t> Repeat(uint32_t v, size_t n) { return std::vector<uint32_t>(n, v); }

std::vector<uint32_t> Iota(uint32_t from, int step, size_t n) {
  std::vector<uint32_t> out;
  for (size_t i = 0; i < n; ++i) out.push_back(static_cast<uint32_t>(from + step * static_cast<int64_t>(i)));
  return out;
}

TEST(ExactRtts, PercentilesMatchSortingEveryValue) {
  std::mt19937 rng(11);
  auto draw = [&](size_t n, auto&& gen) {
    std::vector<uint32_t> out;
    for (size_t i = 0; i < n; ++i) out.push_back(gen());
    return out;
  };
  std::lognormal_distribution<double> lab(std::log(60.0), 0.4);      // µs on veth pairs
  std::lognormal_distribution<double> wan(std::log(25'000.0), 0.3);  // a far path
  struct Case {
    std::string name;
    std::vector<uint32_t> vals;
  };
  std::vector<Case> cases = {
      {"none", {}},
      {"one", {42'000}},
      {"two", {9, 3}},
      {"the lowest values", {0, 1, 2, 1, 0, 2, 2}},
      {"the full range", {4'294'967'295u, 0, 10'000'000, 4'294'967'295u, 1, 2'147'483'648u}},
      {"one short of a merge", Iota(100, 7, kMerge - 1)},
      {"one merge", Iota(100 + 3 * kMerge, -3, kMerge)},
      {"one past a merge", Iota(50, 11, kMerge + 1)},
      {"one past two merges, descending", Iota(10'000, -100, 2 * kMerge + 1)},
      {"a thousand equal (a long count)", Repeat(777, 1000)},
      {"ascending", Iota(1, 1, 600)},
      {"descending", Iota(600, -1, 600)},
      {"new values below, between and above the held ones",
       [] {
         std::vector<uint32_t> v = Iota(1000, 10, 2 * kMerge - 8);
         for (uint32_t x : {5u, 1005u, 1010u, 1155u, 99'999u, 1000u, 1u, 1000u}) v.push_back(x);
         return v;
       }()},
      {"a minute at 100 ms on the lab", draw(600, [&] { return static_cast<uint32_t>(lab(rng)) + 1; })},
      {"a minute at 2.5 s on a far path", draw(24, [&] { return static_cast<uint32_t>(wan(rng)); })},
      {"an hour at 1 s, spread wide", draw(3600, [&] { return static_cast<uint32_t>(rng() >> (rng() % 32)); })},
  };
  exactRtts e;  // reused: clear() must forget everything
  for (const Case& c : cases) {
    aggHopRec want = Reference(c.vals), got = Packed(e, c.vals);
    EXPECT_EQ(got.p50, want.p50) << c.name;
    EXPECT_EQ(got.p95, want.p95) << c.name;
    // Every prefix too: the open bucket is read at any point.
    std::vector<uint32_t> prefix;
    e.clear();
    for (size_t i = 0; i < c.vals.size() && i < 3 * kMerge; ++i) {
      prefix.push_back(c.vals[i]);
      e.add(c.vals[i], 0);
      aggHopRec p, w = Reference(prefix);
      e.percentiles(p);
      ASSERT_EQ(p.p50, w.p50) << c.name << " after " << i + 1;
      ASSERT_EQ(p.p95, w.p95) << c.name << " after " << i + 1;
    }
  }
}

// What a series costs: a minute of lab RTTs at 100 ms, which repeat a lot,
// well under a byte a round; the room is kept for the next minute.
TEST(ExactRtts, AMinuteOfSteadyRttsTakesLessThanAByteARound) {
  std::mt19937 rng(3);
  std::lognormal_distribution<double> lab(std::log(60.0), 0.4);
  exactRtts e;
  for (int minute = 0; minute < 3; ++minute) {
    e.clear();
    for (int i = 0; i < 600; ++i) e.add(static_cast<uint32_t>(lab(rng)) + 1, 0);
    EXPECT_LT(e.heldBytes(), 600u) << minute;
  }
}

}  // namespace
}  // namespace tarnd::core
