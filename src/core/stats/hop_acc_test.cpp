/*
 * Feeds short probe sequences through acc::add and checks the model::Hop that acc::hop builds from
 * them: loss and RTT figures, percentiles, and which address is reported with what shares. Each
 * case fills a fresh acc and calls hop() once, because that call reorders the stored RTTs.
 * Expected values are literals or simple formulas, except MOS, which is recomputed from the hop's
 * own figures.
 */
#include "core/stats/hop_acc.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <string>
#include <vector>

#include "core/stats/stat_funcs.h"

namespace tarnd::core {
namespace {

// Dereferences the parse result without a check, so it takes only literals known to parse.
IpAddr Ip(const std::string& s) { return *IpAddr::Parse(s); }

// One probe: an RTT in ms, or kLost.
constexpr double kLost = -1;

// A lost probe is passed on with kLost as its RTT, which add ignores. The == test is exact because
// kLost is only copied, not computed.
model::Hop HopOf(const std::vector<double>& rtts, int ttl = 4) {
  acc a;
  for (double r : rtts) a.add(r == kLost, nullptr, r);
  return a.hop(ttl);
}

TEST(StatAcc, Figures) {
  struct Case {
    const char* name;
    std::vector<double> rtts;
    int64_t count, lost;
    // jitter is written unrounded: 10, 20, 15, lost, 40, 41 gives differences 10, 5 and 1, so 16.0
    // / 3. The check below rounds it to 3 decimals.
    double pl, avg, min, max, cur, p50, p95, jitter;
  } cases[] = {
      // The loss breaks the only pair; p50 is rank ceil(1) of [10, 30].
      {"loss between", {10, kLost, 30}, 3, 1, 33.33, 20, 10, 30, 30, 10, 30, 0},
      {"one answer", {12.345678}, 1, 0, 0, 12.346, 12.346, 12.346, 12.346, 12.346, 12.346, 0},
      {"newest lost", {10, 14, kLost}, 3, 1, 33.33, 12, 10, 14, -1, 10, 14, 4},
      {"all lost", {kLost, kLost}, 2, 2, 100, 0, 0, 0, -1, 0, 0, 0},
      {"nothing", {}, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0},
      {"jitter", {10, 20, 15, kLost, 40, 41}, 6, 1, 16.67, 25.2, 10, 41, 41, 20, 41, 16.0 / 3},
      // The largest storable RTT.
      {"huge",
       {4294967.295, 0.001},
       2,
       0,
       0,
       2147483.648,
       0.001,
       4294967.295,
       0.001,
       0.001,
       4294967.295,
       4294967.294},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    model::Hop h = HopOf(c.rtts);
    EXPECT_EQ(h.TTL, 4);
    EXPECT_EQ(h.Count, c.count);
    EXPECT_EQ(h.Lost, c.lost);
    EXPECT_DOUBLE_EQ(h.PL, c.pl);
    EXPECT_DOUBLE_EQ(h.Avg, c.avg);
    EXPECT_DOUBLE_EQ(h.Min, c.min);
    EXPECT_DOUBLE_EQ(h.Max, c.max);
    EXPECT_DOUBLE_EQ(h.Cur, c.cur);
    EXPECT_DOUBLE_EQ(h.P50, c.p50);
    EXPECT_DOUBLE_EQ(h.P95, c.p95);
    EXPECT_DOUBLE_EQ(h.Jitter, model::RoundHalfAway(c.jitter, 3));
    // MOS() would turn the zeros of an empty hop into 4.4 and an all-lost hop into 1, so the
    // expected 0 for a hop without answers has to be chosen here.
    EXPECT_DOUBLE_EQ(h.MOS, c.count > c.lost ? MOS(h.Avg, h.Jitter, h.PL) : 0);
  }
}

TEST(StatAcc, NearestRankPercentiles) {
  // k values 1..k in shuffled order: p50 = ceil(k/2), p95 = ceil(0.95 k).
  std::mt19937 rng(7);
  // 19, 20 and 21 surround a step of the p95 rank: it is 19, 19 and 20, so at 20 values p95 stops
  // being the maximum.
  for (int k : {1, 2, 3, 19, 20, 21, 100, 1001}) {
    std::vector<double> v(static_cast<size_t>(k));
    // Each value equals its own 1-based rank, so a percentile shows directly which rank was
    // selected.
    for (int i = 0; i < k; ++i) v[static_cast<size_t>(i)] = i + 1;
    std::shuffle(v.begin(), v.end(), rng);
    model::Hop h = HopOf(v);
    SCOPED_TRACE(k);
    // The integer division gives ceil(k / 2): 1 for k = 2, 2 for k = 3.
    EXPECT_DOUBLE_EQ(h.P50, (k + 1) / 2);
    EXPECT_DOUBLE_EQ(h.P95, std::max(1.0, std::ceil(0.95 * k)));
  }
}

TEST(StatAcc, AnsweringAddress) {
  struct Case {
    const char* name;
    std::vector<std::string> answers;  // in order; "" = answered without address
    std::string ip;
    // The winning address is left out and the largest share comes first. Two answers without an
    // address and three with one give the single fd66::2 a share of 1/3, not 1/5.
    std::vector<model::Responder> others;
  } cases[] = {
      {"majority",
       {"10.66.0.1", "10.66.0.2", "10.66.0.1", "10.66.0.2", "10.66.0.1", "10.66.0.1", "10.66.0.2",
        "10.66.0.1", "10.66.0.2", "10.66.0.1"},
       "10.66.0.1",
       {{"10.66.0.2", 0.4}}},
      {"tie goes to the newest",
       {"10.66.0.1", "10.66.0.2", "10.66.0.1", "10.66.0.2"},
       "10.66.0.2",
       {{"10.66.0.1", 0.5}}},
      {"tie without the newest",
       {"10.66.0.1", "10.66.0.2", "10.66.0.2", "10.66.0.1", "10.66.0.3"},
       "10.66.0.1",
       {{"10.66.0.2", 0.4}, {"10.66.0.3", 0.2}}},
      // Equal shares sort by text, so .10 before .9.
      {"share then text",
       {"10.66.0.1", "10.66.0.1", "10.66.0.9", "10.66.0.10", "10.66.0.1"},
       "10.66.0.1",
       {{"10.66.0.10", 0.2}, {"10.66.0.9", 0.2}}},
      {"shares of addressed answers",
       {"", "", "fd66::1", "fd66::1", "fd66::2"},
       "fd66::1",
       {{"fd66::2", 0.333}}},
      {"no address", {"", ""}, "", {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    acc a;
    for (const std::string& s : c.answers) {
      IpAddr ip = s.empty() ? IpAddr() : Ip(s);
      // Null stands for an answer without an address: it still counts as answered and has an RTT,
      // but takes no part in the shares.
      a.add(false, s.empty() ? nullptr : &ip, 1);
    }
    model::Hop h = a.hop(1);
    EXPECT_EQ(h.IP, c.ip);
    EXPECT_EQ(h.Others, c.others);
  }
}

TEST(StatAcc, ManyAddresses) {
  // Past a handful of addresses the counts must stay right, whatever the
  // bookkeeping: address i answers i times, interleaved.
  acc a;
  std::vector<IpAddr> ips;
  for (int i = 1; i <= 20; ++i) ips.push_back(Ip("10.66.1." + std::to_string(i)));
  for (int round = 0; round < 20; ++round) {
    // Index i answers in rounds 0 to i, so the address ending in i + 1 answers i + 1 times, and
    // the total is 1 + 2 + … + 20 = 210.
    for (int i = round; i < 20; ++i) a.add(false, &ips[static_cast<size_t>(i)], 1);
  }
  model::Hop h = a.hop(1);
  EXPECT_EQ(h.IP, "10.66.1.20");
  ASSERT_EQ(h.Others.size(), 19u);
  // Shares step by 1/210, about 0.005, so they stay distinct after rounding to 3 decimals and the
  // order depends on the share alone.
  EXPECT_EQ(h.Others.front().IP, "10.66.1.19");
  EXPECT_DOUBLE_EQ(h.Others.front().Share, model::RoundHalfAway(19.0 / 210, 3));
  EXPECT_EQ(h.Others.back().IP, "10.66.1.1");
  EXPECT_EQ(a.answered, 210);
}

}  // namespace
}  // namespace tarnd::core
