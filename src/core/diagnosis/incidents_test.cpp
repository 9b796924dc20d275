/*
 * Tests how destination buckets are flagged and joined into incidents. A Window supplies rounds
 * with a chosen loss pattern, and each test then runs buildSeries(), setupBuckets() and
 * findIncidents() in that order, since each step reads what the one before left in the dctx. The
 * cases set loss spread over the window against loss packed into a short time.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "core/diagnosis/dctx.h"
#include "core/diagnosis/diag_testing.h"
#include "core/history/store_testing.h"

namespace tarnd::core {
namespace {

using namespace testing;
using ::testing::HasSubstr;

// Three-hop counterpart for loss tests. Its input refers to its own rounds and route, and the
// route lookup captures this, so it must stay in place while a dctx uses it.
struct Window {
  std::vector<csample> rounds;
  route rt = PathRoute(3);
  diagInput in;

  // `n` rounds every `interval` ms; the destination loses round i when lost(i).
  Window(int n, int64_t interval, const std::function<bool(int)>& lost) {
    for (int i = 0; i < n; ++i) {
      rounds.push_back(PathRound(kJan1 + i * interval, 3, [&](int ttl) {
        return ttl == 3 && lost(i) ? 0u : 1000u * ttl;
      }));
    }
    in.target.IntervalMs = interval;
    in.dst = rt.dst;
    in.rounds = rounds;
    in.routes = [this](int32_t id) { return id == 1 ? &rt : nullptr; };
    in.from = kJan1;
    in.to = kJan1 + n * interval;
  }
};

TEST(Incidents, LossFlagsAndSteadyLoss) {
  struct Case {
    std::string name;
    int n;
    int64_t interval;
    std::function<bool(int)> lost;
    int minFlagged, maxFlagged;  // flagged buckets
    bool persistent;
  };
  // The first case has 1000 s in 30 s buckets, hence 34, with at most 2 answers in each and so no
  // baseline. A day has 288 buckets of 5 minutes with 30 rounds each. The one-hour case loses 173
  // of 8640 rounds, also 2%, but in 12 neighbouring buckets, so only the spread separates it from
  // the case before.
  for (const Case& c : std::vector<Case>{
           // Hardly any answer: no latency baseline, still every bucket flagged.
           {"90% loss", 400, 2500, [](int i) { return i % 10 != 0; }, 34, 34, true},
           {"one loss in 30", 300, 1000, [](int i) { return i == 45; }, 0, 0, false},
           {"2% spread over a day", 8640, 10'000, [](int i) { return i % 50 == 7; }, 288, 288,
            true},
           {"2% within one hour", 8640, 10'000,
            [](int i) { return i >= 3600 && i < 3960 && i % 2 == 0 && i < 3600 + 2 * 173; }, 10,
            16, false},
           {"clean", 400, 2500, [](int) { return false; }, 0, 0, false},
       }) {
    Window w(c.n, c.interval, c.lost);
    dctx ctx(w.in);
    ctx.buildSeries();
    ctx.setupBuckets();
    ctx.findIncidents();
    int flagged = 0;
    // Flags are 0 or 1, so their sum is the number of flagged buckets.
    for (uint8_t f : ctx.inc) flagged += f;
    EXPECT_GE(flagged, c.minFlagged) << c.name << " of " << ctx.nb;
    EXPECT_LE(flagged, c.maxFlagged) << c.name << " of " << ctx.nb;
    EXPECT_EQ(ctx.persistent, c.persistent) << c.name;
    if (c.persistent) {
      ASSERT_EQ(ctx.evidence.size(), 1u) << c.name;
      EXPECT_THAT(ctx.evidence[0], HasSubstr("spread evenly rather than in bursts")) << c.name;
    }
  }
}

// Loss concentrated in one hour is one loss incident over its buckets.
TEST(Incidents, FlaggedBucketsBecomeIncidents) {
  // Loses the even rounds from 3600 to 3944, which is 173 losses. At 30 rounds per bucket they
  // fall in buckets 120 to 131.
  Window w(8640, 10'000, [](int i) { return i >= 3600 && i < 3946 && i % 2 == 0; });
  dctx ctx(w.in);
  ctx.buildSeries();
  ctx.setupBuckets();
  ctx.findIncidents();
  std::vector<model::Incident> list = ctx.incidentList();
  ASSERT_EQ(list.size(), 1u);
  const model::Incident& o = list[0];
  EXPECT_EQ(UnixMillis(o.Start), kJan1 + 120 * 300'000);
  EXPECT_EQ(UnixMillis(o.End), kJan1 + 132 * 300'000);
  // The incident counts whole buckets, 12 of 30 rounds, and not just the span from first to last
  // loss.
  EXPECT_EQ(o.Count, 360);
  EXPECT_NEAR(o.PL, 173.0 / 360 * 100, 0.01);
  EXPECT_EQ(o.Kind, "loss");
  // Resolution 0 means that no rollup data went into the incident.
  EXPECT_EQ(o.Resolution, 0);
  EXPECT_DOUBLE_EQ(o.P50, 3);
  EXPECT_EQ(ctx.incidentIP(2), "10.66.0.2");
}

}  // namespace
}  // namespace tarnd::core
