#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <random>

#include "core/diagnosis/dctx.h"
#include "core/diagnosis/diag_testing.h"
#include "core/diagnosis/export_data.h"
#include "core/history/history_testing.h"
#include "core/history/store_testing.h"

namespace tarnd::core {
namespace {

using namespace testing;
using ::testing::HasSubstr;

// The input of `rounds` along `rt` (both must outlive it), one every
// `intervalMs` from kJan1.
diagInput InputOf(const std::vector<csample>& rounds, const route& rt, int64_t intervalMs) {
  diagInput in;
  in.target.IntervalMs = intervalMs;
  in.dst = rt.dst;
  in.rounds = rounds;
  in.routes = [&rt](int32_t id) { return id == 1 ? &rt : nullptr; };
  in.from = kJan1;
  in.to = kJan1 + static_cast<int64_t>(rounds.size()) * intervalMs;
  return in;
}

// 200 rounds of a 5-hop path every 2.5 s; rounds [40, 40 + len) are changed
// by `edit`.
TEST(Outages, Table) {
  struct Case {
    std::string name;
    int len;
    std::function<void(csample&)> edit;
    std::function<uint32_t(int ttl)> base;  // RTT outside the outage, µs; 0 lost
    size_t outages;
    std::string evidence;  // a part of the sentence
    int conf;
  };
  auto loseFrom = [](int from) {
    return [from](csample& cs) {
      for (chop& h : cs.hops) {
        if (h.ttl >= from) h.fl = static_cast<uint8_t>((h.fl & kHopDst) | kHopLost), h.rtt = 0;
      }
    };
  };
  auto clean = [](int ttl) { return 1000u * ttl; };
  auto unreachAt3 = [](csample& cs) {
    cs.hops.resize(3);
    cs.hops[2].kind = 3;  // hop 3 answers "net unreachable" itself
  };
  for (const Case& c : std::vector<Case>{
           {"near", 10, loseFrom(1), clean, 1, "not even hop 1 answered", 2},
           {"far", 10, loseFrom(3), clean, 1,
            "Outage beyond hop 2 for 25 s", 2},
           {"one silent round", 1, loseFrom(1), clean, 0, "", 2},
           {"router says unreachable", 10, unreachAt3, clean, 1,
            "nothing from hop 3 on did", 2},
           {"only the destination answers", 10, loseFrom(5),
            [](int ttl) { return ttl == 5 ? 5000u : 0u; }, 1, "cannot be located", 0},
       }) {
    std::vector<csample> rounds;
    route rt = PathRoute(5);
    for (int i = 0; i < 200; ++i) {
      csample cs = PathRound(kJan1 + i * 2500, 5, c.base);
      if (i >= 40 && i < 40 + c.len) c.edit(cs);
      rounds.push_back(cs);
    }
    diagInput in = InputOf(rounds, rt, 2500);
    dctx ctx(in);
    ctx.buildSeries();
    ctx.findOutages();
    ASSERT_EQ(ctx.outages.size(), c.outages) << c.name;
    EXPECT_EQ(ctx.conf, c.conf) << c.name;
    if (c.outages == 0) continue;
    const model::Incident& o = ctx.outages[0];
    EXPECT_EQ(UnixMillis(o.Start), kJan1 + 40 * 2500) << c.name;
    EXPECT_EQ(UnixMillis(o.End), kJan1 + (40 + c.len) * 2500) << c.name;
    EXPECT_EQ(o.Count, c.len) << c.name;
    EXPECT_EQ(o.Kind, "outage");
    ASSERT_EQ(ctx.evidence.size(), 1u) << c.name;
    EXPECT_THAT(ctx.evidence[0], HasSubstr(c.evidence)) << c.name;
    int marked = 0;
    for (uint8_t m : ctx.outRound) marked += m;
    EXPECT_EQ(marked, c.len) << c.name;
  }
}


// Random loss makes runs of silent rounds by chance: 25 % loss each way
// past hop 2 loses hop 3 and everything after in about one round in five,
// so in five minutes at 2.5 s pairs and triples of such rounds come every
// time. They are no outage; a link down for 30 s in such loss, or two
// silent rounds in a clean window, still is.
TEST(Outages, RunsThatChanceExplainsAreNoOutage) {
  const double each = 1 - 0.75 * 0.75;
  struct Case {
    std::string name;
    double p;          // loss of every probe from hop 3 on
    int downFrom, downLen;  // rounds in which everything from hop 3 on is lost
    size_t outages;
  };
  for (const Case& c : std::vector<Case>{
           {"random loss alone", each, 0, 0, 0},
           // (At 20 % or more hop 3 answers barely half its probes once the
           // outage is added, and a hop that does not answer normally
           // cannot mark where the silence starts.)
           {"15 % random loss and a 30 s outage", 1 - 0.85 * 0.85, 60, 12, 1},
           {"two silent rounds in a clean window", 0, 60, 2, 1},
       }) {
    for (uint32_t seed = 1; seed <= 200; ++seed) {
      std::mt19937 rng(seed);
      std::bernoulli_distribution lost(c.p);
      std::vector<csample> rounds;
      route rt = PathRoute(4);
      for (int i = 0; i < 120; ++i) {
        bool down = i >= c.downFrom && i < c.downFrom + c.downLen;
        rounds.push_back(PathRound(kJan1 + i * 2500, 4, [&](int ttl) {
          return ttl >= 3 && (down || lost(rng)) ? 0u : 1000u * ttl;
        }));
      }
      diagInput in = InputOf(rounds, rt, 2500);
      dctx ctx(in);
      ctx.buildSeries();
      ctx.findOutages();
      ASSERT_EQ(ctx.outages.size(), c.outages) << c.name << " seed " << seed;
      if (c.outages == 1) {
        EXPECT_LE(UnixMillis(ctx.outages[0].Start), kJan1 + c.downFrom * 2500) << c.name;
        EXPECT_GE(ctx.outages[0].Count, c.downLen) << c.name;
      }
    }
  }
}

// A window served by one-minute records before the oldest raw day: an
// outage inside the records is found there, one that runs across the
// border into the raw rounds is found once, and a later one in the raw
// rounds as before.
TEST(Outages, RollupsAndTheBorder) {
  TempDir tmp;
  StoredTarget tg(tmp.File("t"), 4, 30'000);
  const int64_t end = kJan1 + 3 * kDayMs + 6 * kHourMs;
  const int64_t keep = kJan1 + kDayMs;  // the oldest raw day kept
  struct span {
    int64_t from, to;
  };
  const span outs[] = {{kJan1 + 12 * kHourMs, kJan1 + 12 * kHourMs + 10 * kMinMs},
                       {keep - 5 * kMinMs, keep + 3 * kMinMs},
                       {keep + 6 * kHourMs, keep + 6 * kHourMs + 5 * kMinMs}};
  tg.RecordEvery(kJan1, end, [&](int64_t t, int ttl) {
    for (const span& o : outs) {
      if (t >= o.from && t < o.to && ttl >= 3) return 0u;
    }
    return 1000u * static_cast<uint32_t>(ttl);
  });
  tg.Flush(end / 1000);
  ASSERT_GT(tg.store().retention(end, 2, 90, 400), 0);
  ASSERT_EQ(tg.store().rawKeptFrom(), keep);

  exportData d = loadExportData(tg.Snap(end), kJan1 + 6 * kHourMs, end, true);
  ASSERT_FALSE(d.parts.empty());
  diagInput in = tg.Input(d);
  dctx c(in);
  c.buildSeries();
  c.tagSilent();
  c.setupBuckets();
  c.findOutages();
  ASSERT_EQ(c.outages.size(), 3u);
  struct Want {
    int64_t start, end, count, res;
  } want[] = {{outs[0].from, outs[0].to, 20, 60},
              {outs[1].from, outs[1].to, 16, 60},
              {outs[2].from, outs[2].to, 10, 0}};
  for (size_t i = 0; i < 3; ++i) {
    EXPECT_EQ(UnixMillis(c.outages[i].Start), want[i].start) << i;
    EXPECT_EQ(UnixMillis(c.outages[i].End), want[i].end) << i;
    EXPECT_EQ(c.outages[i].Count, want[i].count) << i;
    EXPECT_EQ(c.outages[i].Resolution, want[i].res) << i;
    EXPECT_EQ(c.outageKs[i], 3) << i;
  }
  ASSERT_GE(c.evidence.size(), 3u);
  EXPECT_THAT(c.evidence[0], ::testing::StartsWith("Outage beyond hop 2 for 10 min (about "));
  // The raw rounds of the joined outage count once, as outage rounds; the
  // rollup rounds inside outages are left out of the loss figures.
  auto [n, lost] = c.lossPerBucket();
  int64_t lostOutside = 0;
  for (int64_t l : lost) lostOutside += l;
  EXPECT_EQ(lostOutside, 0);
  EXPECT_EQ(c.rd->tot.at(0).outL, 20 + 10);

  auto dg = diagnose(in);
  ASSERT_TRUE(dg);
  EXPECT_EQ(dg->Verdict, "outage-upstream");
  EXPECT_EQ(dg->Incidents->size(), 3u);
}

}  // namespace
}  // namespace tarnd::core
