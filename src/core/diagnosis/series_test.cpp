#include "core/diagnosis/series.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <random>

#include "core/history/aggregator.h"
#include "core/history/history_query.h"
#include "core/history/store_testing.h"

namespace tarnd::core {
namespace {

using namespace testing;

// Fraction of the sorted values at or below x.
double RankOf(const std::vector<float>& sorted, double x) {
  auto it = std::upper_bound(sorted.begin(), sorted.end(), static_cast<float>(x + 1e-6));
  return static_cast<double>(it - sorted.begin()) / static_cast<double>(sorted.size());
}

struct Dist {
  std::string name;
  std::function<double(std::mt19937&, int minute)> draw;  // ms
};

// Every q of every distribution: the estimate from one-minute records (as
// the aggregator writes them, 60 rounds each) ranks close to q among the raw
// rounds, mixed with raw values or not: at the 95th percentile within 3.5
// points, about the rank resolution of one record's 95th percentile (the
// 57th of 60 values: ±2.8 points); at the median within 7 points, as a
// record's straight line from its median to its 95th percentile misplaces
// the mass of skewed or two-peaked shapes. The 95th percentile of the
// records' own 95th percentiles ranks systematically high, near the 98th to
// 99th.
TEST(QuantileOf, MixtureOfRecordsTracksTheExactPercentile) {
  std::uniform_real_distribution<double> u(0, 1);
  std::vector<Dist> dists = {
      {"uniform", [&](std::mt19937& g, int) { return 10 + 20 * u(g); }},
      {"bimodal", [&](std::mt19937& g, int) { return u(g) < 0.7 ? 10 + 2 * u(g) : 40 + 4 * u(g); }},
      {"heavy tail", [&](std::mt19937& g, int) { return 20 / std::pow(1 - u(g), 1 / 1.5); }},
      {"shifting", [&](std::mt19937& g, int m) { return (m % 7) * 5 + 10 + 3 * u(g); }},
  };
  for (const Dist& d : dists) {
    std::mt19937 gen(7);
    aggregator agg;
    std::vector<rdist> recs;
    std::vector<float> all, firstHalf;
    std::vector<rdist> secondHalf;
    std::vector<double> p95s, p50s, weights;
    auto keep = [&](const aggRecord& rec) {
      if (rec.level != 0) return;
      for (const aggHopRec& e : rec.hops) {
        if (e.ttl != 0) continue;
        rdist r{static_cast<int32_t>(e.count - e.lost), e.min / 1000.f, e.p50 / 1000.f,
                e.p95 / 1000.f, e.max / 1000.f};
        recs.push_back(r);
        if (rec.start * 1000 >= kJan1 + 60 * kMinMs) secondHalf.push_back(r);
        p50s.push_back(r.p50);
        p95s.push_back(r.p95);
        weights.push_back(r.ans);
      }
    };
    for (int s = 0; s < 120 * 60; ++s) {
      double ms = d.draw(gen, s / 60);
      uint32_t us = static_cast<uint32_t>(std::lround(ms * 1000));
      all.push_back(static_cast<float>(us / 1000.0));
      if (s < 60 * 60) firstHalf.push_back(all.back());
      agg.add(Round(kJan1 + s * 1000, 1, us), keep);
    }
    agg.flush((kJan1 + 121 * kMinMs) / 1000, keep);
    ASSERT_EQ(recs.size(), 120u) << d.name;
    std::vector<float> sorted = all;
    std::sort(sorted.begin(), sorted.end());
    for (double q : {0.5, 0.95}) {
      double est = quantileOf({}, recs, q);
      double tol = q == 0.5 ? 0.07 : 0.035;
      EXPECT_NEAR(RankOf(sorted, est), q, tol) << d.name << " q " << q << " est " << est;
      double mixed = quantileOf(firstHalf, secondHalf, q);
      EXPECT_NEAR(RankOf(sorted, mixed), q, tol) << d.name << " mixed q " << q;
    }
    double naive95 = weightedMedian(p95s, weights, 0.95);
    EXPECT_GT(RankOf(sorted, naive95), 0.97) << d.name << " " << naive95;
  }
}

TEST(QuantileOf, RawValuesAndPointRecords) {
  std::vector<float> vals = {5, 1, 3, 2, 4};
  EXPECT_EQ(quantileOf(vals, {}, 0.5), 3);
  EXPECT_EQ(quantileOf(vals, {}, 0.95), 5);
  EXPECT_EQ(quantileOf(vals, {}, 0.2), 1);
  EXPECT_EQ(quantileOf({}, {}, 0.5), 0);
  std::vector<rdist> two = {{90, 10, 10, 10, 10}, {10, 50, 50, 50, 50}};
  EXPECT_EQ(quantileOf({}, two, 0.5), 10);
  EXPECT_EQ(quantileOf({}, two, 0.95), 50);
  // One record spread evenly from 0 to 10 over its median: half at 5.
  std::vector<rdist> one = {{100, 0, 5, 9.5f, 10}};
  EXPECT_NEAR(quantileOf({}, one, 0.25), 2.5, 1e-6);
  EXPECT_NEAR(quantileOf({}, one, 0.5), 5, 1e-6);
  EXPECT_NEAR(quantileOf({}, one, 0.975), 9.75, 1e-6);
}

TEST(JitterSum, SkipsPairsWithALoss) {
  float nan = std::nanf("");
  std::vector<float> v = {1, 3, nan, 4, 2, 2};
  auto [pairs, sum] = jitterSum(v);
  EXPECT_EQ(pairs, 3);
  EXPECT_DOUBLE_EQ(sum, 4);
}

}  // namespace
}  // namespace tarnd::core
