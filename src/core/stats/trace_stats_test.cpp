#include "core/stats/trace_stats.h"

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

namespace tarnd::core {
namespace {

IpAddr Ip(const std::string& s) { return *IpAddr::Parse(s); }

// Routes by id, standing in for the target's route table.
class Routes {
 public:
  void Add(int32_t id, std::vector<std::string> hops, std::string dst, int dstTTL) {
    route r;
    r.id = id;
    r.dst = Ip(dst);
    r.dstTTL = dstTTL;
    for (const std::string& h : hops) r.ips.push_back(h.empty() ? IpAddr() : Ip(h));
    byId_[id] = r;
  }
  RouteLookup Lookup() const {
    return [this](int32_t id) -> const route* {
      auto it = byId_.find(id);
      return it == byId_.end() ? nullptr : &it->second;
    };
  }

 private:
  std::map<int32_t, route> byId_;
};

chop Answered(int ttl, double ms, uint8_t extra = 0) {
  return chop{static_cast<uint8_t>(ttl), extra, 1, 0, static_cast<uint32_t>(ms * 1000)};
}
chop Lost(int ttl, uint8_t extra = 0) {
  return chop{static_cast<uint8_t>(ttl), static_cast<uint8_t>(kHopLost | extra), 0, 0, 0};
}

// A full round at time t (ms) on route `rt`.
csample Full(int64_t t, int32_t rt, std::vector<chop> hops) {
  csample s;
  s.t = t;
  s.route = rt;
  s.hops = std::move(hops);
  return s;
}

csample FinalOnly(int64_t t, int32_t rt, chop h) {
  csample s = Full(t, rt, {h});
  s.fl = kSampleFinalOnly;
  s.hops[0].fl |= kHopDst;
  return s;
}

TEST(StatIpOf, WhereTheAddressComesFrom) {
  route rt;
  rt.dst = Ip("10.66.9.9");
  rt.ips = {Ip("10.66.0.1"), IpAddr(), Ip("10.66.0.3")};
  csample s;
  s.ips[2] = Ip("10.66.7.2");
  s.ips[1 | kDirectIpKey] = Ip("10.66.8.1");
  csample fin = s;
  fin.fl = kSampleFinalOnly;

  struct Case {
    const char* name;
    const csample* round;
    chop entry;
    const route* rt;
    bool direct;
    std::string want;  // "" = none
  } cases[] = {
      {"route address", &s, Answered(1, 1), &rt, false, "10.66.0.1"},
      {"round's own address", &s, Answered(2, 1), &rt, false, "10.66.7.2"},
      {"silent in route", &s, Answered(2, 1), nullptr, false, "10.66.7.2"},
      {"no route", &s, Answered(1, 1), nullptr, false, ""},
      {"beyond route", &s, Answered(4, 1), &rt, false, ""},
      {"destination at its ttl", &s, Answered(3, 1, kHopDst), &rt, false, "10.66.0.3"},
      {"destination beyond the route", &s, Answered(5, 1, kHopDst), &rt, false, "10.66.9.9"},
      {"final-only destination", &fin, Answered(3, 1, kHopDst), &rt, false, "10.66.9.9"},
      {"final-only own address", &fin, Answered(2, 1, kHopDst), &rt, false, "10.66.7.2"},
      {"direct", &s, Answered(1, 1), &rt, true, "10.66.8.1"},
      {"direct without address", &s, Answered(3, 1), &rt, true, ""},
  };
  for (const Case& c : cases) {
    const IpAddr* got = ipOf(*c.round, c.entry, c.rt, c.direct);
    EXPECT_EQ(got ? got->ToString() : "", c.want) << c.name;
  }
}

class StatTraceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    routes_.Add(1, {"10.66.0.1", "10.66.0.2", "10.66.0.3"}, "10.66.0.3", 3);
    routes_.Add(2, {"10.66.0.1", "10.66.0.2"}, "10.66.0.3", 0);
  }
  std::vector<model::Hop> Trace(const std::vector<csample>& rounds, TraceOptions opts = {}) {
    return computeTrace(rounds, routes_.Lookup(), opts);
  }
  Routes routes_;
};

TEST_F(StatTraceTest, EmptyInput) {
  EXPECT_TRUE(Trace({}).empty());
  EXPECT_EQ(destStats({}, routes_.Lookup()).Count, 0);
}

TEST_F(StatTraceTest, DestinationAnswering) {
  std::vector<csample> rounds = {
      Full(1000, 1, {Answered(1, 1), Answered(2, 5), Answered(3, 10, kHopDst)}),
      Full(3500, 1, {Answered(1, 2), Lost(2), Answered(3, 12, kHopDst)}),
      Full(6000, 1, {Answered(1, 3), Answered(2, 7), Lost(3, kHopDst)}),
  };
  rounds[2].ips[2] = Ip("10.66.5.2");
  std::vector<model::Hop> t = Trace(rounds);
  ASSERT_EQ(t.size(), 3u);
  EXPECT_EQ(t[0].TTL, 1);
  EXPECT_EQ(t[0].IP, "10.66.0.1");
  EXPECT_DOUBLE_EQ(t[0].Avg, 2);
  EXPECT_DOUBLE_EQ(t[0].Jitter, 1);
  EXPECT_EQ(t[1].TTL, 2);
  EXPECT_EQ(t[1].Count, 3);
  EXPECT_DOUBLE_EQ(t[1].PL, 33.33);
  EXPECT_EQ(t[1].IP, "10.66.5.2");  // tie, newest wins
  EXPECT_EQ(t[1].Others, (std::vector<model::Responder>{{"10.66.0.2", 0.5}}));
  EXPECT_TRUE(t[2].Dst);
  EXPECT_FALSE(t[0].Dst);
  EXPECT_EQ(t[2].TTL, 3);
  EXPECT_EQ(t[2].IP, "10.66.0.3");
  EXPECT_EQ(t[2].Count, 3);
  EXPECT_DOUBLE_EQ(t[2].Cur, -1);
  EXPECT_DOUBLE_EQ(t[2].Avg, 11);
}

TEST_F(StatTraceTest, DestinationTtl) {
  // The newest answered destination TTL, or deeper when lost destination
  // entries since then went deeper; else the route's; else behind the
  // deepest answer.
  struct Case {
    const char* name;
    std::vector<csample> rounds;
    std::vector<int> ttls;  // rows, destination last
  } cases[] = {
      {"shortened path",
       {Full(0, 0, {Answered(1, 1), Answered(2, 1), Answered(3, 1), Answered(4, 1, kHopDst)}),
        Full(1, 0, {Answered(1, 1), Answered(2, 1, kHopDst)})},
       {1, 2}},
      {"lost deeper since",
       {Full(0, 0, {Answered(1, 1), Answered(2, 1, kHopDst)}),
        Full(1, 0, {Answered(1, 1), Answered(2, 1), Answered(3, 1), Lost(4, kHopDst)})},
       {1, 2, 3, 4}},
      {"never answers",
       {Full(0, 1, {Answered(1, 1), Answered(2, 1), Lost(3), Lost(4), Lost(5, kHopDst)})},
       {1, 2, 3, 4, 5}},
      // No destination entry at all: the path went on beyond the probed TTLs.
      {"from the route", {Full(0, 1, {Answered(1, 1), Answered(2, 1)})}, {1, 2, 3}},
      {"behind the deepest",
       {Full(0, 2, {Answered(1, 1), Lost(2), Answered(3, 1), Lost(4)})},
       {1, 2, 3, 4}},
  };
  for (const Case& c : cases) {
    std::vector<int> got;
    for (const model::Hop& h : Trace(c.rounds)) got.push_back(static_cast<int>(h.TTL));
    EXPECT_EQ(got, c.ttls) << c.name;
  }
}

TEST_F(StatTraceTest, RowWithoutProbes) {
  // Route 2 has no destination TTL and no round has a destination entry:
  // rows 1 … f, then a destination row that counted nothing.
  std::vector<model::Hop> t = Trace({Full(0, 2, {Answered(1, 1), Answered(2, 1)})});
  ASSERT_EQ(t.size(), 3u);
  EXPECT_TRUE(t[2].Dst);
  EXPECT_EQ(t[2].TTL, 3);
  EXPECT_EQ(t[2].Count, 0);
  EXPECT_DOUBLE_EQ(t[2].Cur, 0);
  EXPECT_EQ(t[2].IP, "10.66.0.3");  // the route's destination
}

TEST_F(StatTraceTest, FinalOnly) {
  std::vector<csample> rounds = {FinalOnly(0, 1, Answered(3, 20)), FinalOnly(1, 1, Lost(3)),
                                 FinalOnly(2, 1, Answered(3, 30))};
  for (bool targetFinalOnly : {true, false}) {
    TraceOptions opts;
    opts.finalOnly = targetFinalOnly;
    std::vector<model::Hop> t = Trace(rounds, opts);
    ASSERT_EQ(t.size(), 1u);
    EXPECT_TRUE(t[0].Dst);
    EXPECT_EQ(t[0].TTL, 3);  // from the route
    EXPECT_EQ(t[0].IP, "10.66.0.3");
    EXPECT_EQ(t[0].Count, 3);
    EXPECT_DOUBLE_EQ(t[0].Cur, 30);
  }
  // A final-only target's table is the destination row even with full rounds.
  TraceOptions opts;
  opts.finalOnly = true;
  rounds.push_back(Full(3, 1, {Answered(1, 1), Answered(2, 1), Answered(3, 1, kHopDst)}));
  std::vector<model::Hop> t = Trace(rounds, opts);
  ASSERT_EQ(t.size(), 1u);
  EXPECT_EQ(t[0].Count, 4);
}

TEST_F(StatTraceTest, DirectPings) {
  csample s = Full(0, 1, {Answered(1, 1), Answered(2, 5), Answered(3, 9, kHopDst)});
  s.direct = {Answered(2, 4)};
  s.ips[2 | kDirectIpKey] = Ip("10.66.0.2");
  csample s2 = Full(1, 1, {Answered(1, 1), Answered(2, 5), Answered(3, 9, kHopDst)});
  s2.direct = {Lost(2)};
  std::vector<model::Hop> t = Trace({s, s2});
  ASSERT_EQ(t.size(), 3u);
  EXPECT_FALSE(t[0].Direct.has_value());
  ASSERT_TRUE(t[1].Direct.has_value());
  EXPECT_EQ(t[1].Direct->TTL, 2);
  EXPECT_EQ(t[1].Direct->Count, 2);
  EXPECT_DOUBLE_EQ(t[1].Direct->PL, 50);
  EXPECT_EQ(t[1].Direct->IP, "10.66.0.2");
  EXPECT_FALSE(t[2].Direct.has_value());
}

// Ten minutes of rounds every 2.5 s: hop 5 answers only in the first
// minute, hops 6 … 9 throughout, the destination at 9. Final-only rounds
// between them, when asked for, probe only the destination.
std::vector<csample> HopFiveStops(bool finalOnlyBetween) {
  std::vector<csample> rounds;
  for (int64_t t = 0; t < 600'000; t += 2500) {
    std::vector<chop> hops;
    for (int ttl = 1; ttl <= 4; ++ttl) hops.push_back(Answered(ttl, ttl));
    hops.push_back(t < 60'000 ? Answered(5, 5) : Lost(5));
    for (int ttl = 6; ttl <= 8; ++ttl) hops.push_back(Answered(ttl, ttl));
    hops.push_back(Answered(9, 9, kHopDst));
    rounds.push_back(Full(t, 0, std::move(hops)));
    if (finalOnlyBetween) rounds.push_back(FinalOnly(t + 1250, 0, Answered(9, 9)));
  }
  return rounds;
}

TEST_F(StatTraceTest, ExpiredHop) {
  struct Case {
    bool expire;
    int64_t ageMs;
    int minRounds;
    bool want;
  } cases[] = {
      {true, 300'000, 15, true},   {false, 300'000, 15, false},
      {true, 540'000, 15, true},   // silent for 540 s (last answer at 57.5 s)
      {true, 545'000, 15, false},  // not long enough
      {true, 300'000, 216, true},  // 216 deeper answers since
      {true, 300'000, 217, false},
  };
  // Final-only rounds between them change nothing: only full rounds show
  // deeper answers.
  for (bool finalOnlyBetween : {false, true}) {
    std::vector<csample> rounds = HopFiveStops(finalOnlyBetween);
    for (const Case& c : cases) {
      std::vector<model::Hop> t =
          Trace(rounds, {.expire = c.expire, .expireAgeMs = c.ageMs, .expireRounds = c.minRounds});
      ASSERT_EQ(t.size(), 9u);
      for (const model::Hop& h : t) {
        EXPECT_EQ(h.Expired, h.TTL == 5 && c.want)
            << "ttl " << h.TTL << " age " << c.ageMs << " rounds " << c.minRounds
            << (finalOnlyBetween ? " with final-only rounds" : "");
      }
    }
  }
}

TEST_F(StatTraceTest, NeverAnsweredHopExpires) {
  // A hop that never answered counts from the first round.
  std::vector<csample> rounds;
  for (int64_t t = 0; t <= 300'000; t += 10'000) {
    rounds.push_back(Full(t, 0, {Answered(1, 1), Lost(2), Answered(3, 3, kHopDst)}));
  }
  std::vector<model::Hop> t = Trace(rounds, {.expire = true});
  ASSERT_EQ(t.size(), 3u);
  EXPECT_TRUE(t[1].Expired);
  rounds.pop_back();  // 290 s: too early
  EXPECT_FALSE(Trace(rounds, {.expire = true})[1].Expired);
}

TEST_F(StatTraceTest, DestAndHopStats) {
  std::vector<csample> rounds = {
      Full(0, 1, {Answered(1, 1), Answered(2, 2), Answered(3, 10, kHopDst)}),
      FinalOnly(1, 1, Answered(3, 20)),
      Full(2, 0, {Answered(1, 1), Answered(2, 2)}),  // no destination entry: skipped
      Full(3, 1, {Answered(1, 3), Lost(2), Answered(3, 4, kHopDst), Answered(4, 30, kHopDst)}),
      FinalOnly(4, 1, Lost(3)),
  };
  model::Hop d = destStats(rounds, routes_.Lookup());
  EXPECT_TRUE(d.Dst);
  EXPECT_EQ(d.TTL, 4);  // the last destination entry of the newest full round
  EXPECT_EQ(d.Count, 4);
  EXPECT_EQ(d.Lost, 1);
  EXPECT_DOUBLE_EQ(d.Avg, 20);
  EXPECT_EQ(d.IP, "10.66.0.3");  // final-only rounds fall back to the route's destination
  EXPECT_EQ(hopStats(rounds, routes_.Lookup(), 0), d);

  model::Hop h2 = hopStats(rounds, routes_.Lookup(), 2);
  EXPECT_EQ(h2.TTL, 2);
  EXPECT_FALSE(h2.Dst);
  EXPECT_EQ(h2.Count, 3);  // final-only rounds are skipped
  EXPECT_EQ(h2.Lost, 1);
  EXPECT_EQ(h2.IP, "10.66.0.2");
  model::Hop h3 = hopStats(rounds, routes_.Lookup(), 3);
  EXPECT_EQ(h3.Count, 2);  // not the final-only rounds' entries at TTL 3
  EXPECT_DOUBLE_EQ(h3.Avg, 7);
  model::Hop h9 = hopStats(rounds, routes_.Lookup(), 9);
  EXPECT_EQ(h9.Count, 0);
  EXPECT_DOUBLE_EQ(h9.Cur, 0);
}

}  // namespace
}  // namespace tarnd::core
