#include "core/stats/stat_funcs.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <vector>

namespace tarnd::core {
namespace {

const double kNaN = std::numeric_limits<double>::quiet_NaN();
const double kInf = std::numeric_limits<double>::infinity();

// Reference scores worked out by hand from the E-model steps (checked with
// exact decimal arithmetic).
TEST(StatMos, ReferenceValues) {
  struct Case {
    double avg, jitter, loss, want;
  } cases[] = {
      {20, 5, 0, 4.39},    // L 40, R 92.2
      {200, 20, 2, 3.83},  // L 250, R 80.2 - 5
      {20, 5, 40, 1},      // loss drives R below 0
      {0, 0, 0, 4.40},     // L 10: the best possible score
      {150, 0, 0, 4.32},   // L 160: the second branch
      {100, 10, 1, 4.27},  // L 130
      {1e300, 0, 0, 1},    // huge latency: R clipped at 0
      {kInf, 0, 0, 1},    {20, 5, kInf, 1}, {kNaN, 5, 0, 0}, {20, kNaN, 0, 0}, {20, 5, kNaN, 0},
  };
  for (const Case& c : cases) {
    EXPECT_DOUBLE_EQ(MOS(c.avg, c.jitter, c.loss), c.want)
        << "avg " << c.avg << " jitter " << c.jitter << " loss " << c.loss;
  }
}

TEST(StatJitter, MeanOfConsecutiveDifferences) {
  struct Case {
    std::vector<double> v;
    double want;
  } cases[] = {
      {{}, 0},
      {{5}, 0},
      {{10, 20}, 10},
      {{10, 20, 15, 15}, 5},          // 10 + 5 + 0 over 3 pairs
      {{10, kNaN, 30}, 0},            // the NaN breaks both pairs
      {{10, 12, kNaN, 30, 33}, 2.5},  // pairs (10,12) and (30,33)
      {{kNaN, kNaN}, 0},
      {{1e300, -1e300, 1e300}, 2e300},  // huge values stay finite
  };
  for (const Case& c : cases)
    EXPECT_DOUBLE_EQ(Jitter(c.v), c.want) << ::testing::PrintToString(c.v);
}

TEST(StatWilson, ScoreInterval) {
  struct Case {
    double s, n, lo, hi;
  } cases[] = {
      {0, 10, 0, 0.2775401687666166},
      {10, 10, 0.7224598312333834, 1},
      {5, 10, 0.23658959361548731, 0.7634104063845126},
      {1, 1, 0.20654329147389294, 1},
      {950, 1000, 0.9346858639155304, 0.9618699273567182},
      {5, 0, 0, 1},
      {0, 0.5, 0, 1},
      {3, kNaN, 0, 1},
  };
  for (const Case& c : cases) {
    auto [lo, hi] = Wilson(c.s, c.n, 1.96);
    EXPECT_NEAR(lo, c.lo, 1e-12) << c.s << "/" << c.n;
    EXPECT_NEAR(hi, c.hi, 1e-12) << c.s << "/" << c.n;
  }
}

TEST(StatMedian, MedianAndMad) {
  struct Case {
    std::vector<double> v;
    double median, mad;
  } cases[] = {
      {{}, 0, 0},
      {{7}, 7, 0},
      {{3, 1, 2}, 2, 1},
      {{4, 1, 3, 2}, 2.5, 1},
      {{1, 1, 2, 2, 4, 6, 9}, 2, 1},
      {{1, 2, 3, 100}, 2.5, 1},
      {{-5, 5}, 0, 5},
      {{1e308, 1e308, 1e308}, 1e308, 0},
  };
  for (const Case& c : cases) {
    EXPECT_DOUBLE_EQ(median(c.v), c.median) << ::testing::PrintToString(c.v);
    EXPECT_DOUBLE_EQ(mad(c.v), c.mad) << ::testing::PrintToString(c.v);
  }
  // NaN sorts first and so never is the middle of a longer list of numbers;
  // the input is left untouched.
  std::vector<double> with_nan = {3, kNaN, 1, 2, 5};
  EXPECT_DOUBLE_EQ(median(with_nan), 2);
  EXPECT_TRUE(std::isnan(with_nan[1]));
  EXPECT_DOUBLE_EQ(with_nan[0], 3);
}

TEST(StatRanks, TiesShareTheMeanPosition) {
  EXPECT_EQ(ranks(std::vector<double>{}), std::vector<double>{});
  EXPECT_EQ(ranks(std::vector<double>{10, 20, 20, 30, 5}),
            (std::vector<double>{2, 3.5, 3.5, 5, 1}));
  EXPECT_EQ(ranks(std::vector<double>{4, 4, 4}), (std::vector<double>{2, 2, 2}));
  EXPECT_EQ(ranks(std::vector<double>{3, 1, 2, 1}), (std::vector<double>{4, 1.5, 3, 1.5}));
}

TEST(StatCorrelation, PearsonAndSpearman) {
  using V = std::vector<double>;
  // Reference values from Python's statistics.correlation (on hand-made
  // ranks for the Spearman rows).
  EXPECT_NEAR(pearson(V{1, 2, 3, 4, 5}, V{2, 4, 5, 4, 5}), 0.7745966692414834, 1e-12);
  EXPECT_NEAR(Spearman(V{10, 20, 20, 30, 5}, V{1, 3, 2, 2, 9}), -0.2894736842105263, 1e-12);
  EXPECT_NEAR(Spearman(V{1, 2, 3}, V{30, 20, 10}), -1, 1e-12);
  // Monotone but not linear: rank correlation is exact, linear is not.
  EXPECT_NEAR(Spearman(V{1, 2, 3, 4}, V{1, 10, 100, 1000}), 1, 1e-12);
  EXPECT_LT(pearson(V{1, 2, 3, 4}, V{1, 10, 100, 1000}), 0.9);

  const struct {
    V x, y;
  } undefined[] = {
      {{1, 2}, {2, 1}},     // too short for a rank correlation
      {{1, 2, 3}, {1, 2}},  // lengths differ
      {{}, {}},
      {{5, 5, 5}, {1, 2, 3}},  // no variance
      {{1, 2, 3}, {7, 7, 7}},
  };
  for (const auto& c : undefined) {
    EXPECT_TRUE(std::isnan(Spearman(c.x, c.y))) << ::testing::PrintToString(c.x);
  }
  EXPECT_TRUE(std::isnan(pearson(V{5, 5, 5}, V{1, 2, 3})));
  EXPECT_TRUE(std::isnan(pearson(V{1, 2}, V{1})));
  EXPECT_TRUE(std::isnan(pearson(V{}, V{})));
}

}  // namespace
}  // namespace tarnd::core
