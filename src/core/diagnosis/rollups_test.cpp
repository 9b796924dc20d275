// The rollup section of the diagnosis grid over a real store: hop lists stay
// aligned with the destination's across parts a hop is missing from.
#include "core/diagnosis/rollups.h"

#include <gtest/gtest.h>

#include <algorithm>

#include "core/diagnosis/dctx.h"
#include "core/diagnosis/diag_testing.h"
#include "core/history/history_testing.h"
#include "core/history/store_testing.h"

namespace tarnd::core {
namespace {

using namespace testing;

// One round a minute from twenty hours into the first fifteen-minute part
// (whose leading buckets are empty and dropped) until 07:00 of the fifth
// day. Six hops, except during the one-minute part, where the path is
// five hops long and TTL 5 is the destination: hop 5 has no entry in that
// part. In the last four hours of raw rounds hop 5 and the destination lose
// every other round.
TEST(Rollups, HopMissingFromTheLastPartStaysOnTheGrid) {
  TempDir tmp;
  StoredTarget tg(tmp.File("t"), 6, 60'000);
  const int64_t start = kJan1 + 20 * kHourMs, end = kJan1 + 4 * kDayMs + 7 * kHourMs;
  const int64_t shortFrom = kJan1 + 2 * kDayMs, shortTo = kJan1 + 3 * kDayMs;
  auto clean = [](int ttl) { return 1000u * ttl; };
  for (int64_t t = start; t < end; t += 60'000) {
    const bool lossy = t >= end - 4 * kHourMs && (t / 60'000) % 2 == 0;
    if (t >= shortFrom && t < shortTo) {
      tg.Record(PathRound(t, 5, clean, 2));
    } else {
      tg.Record(PathRound(t, 6, [&](int ttl) { return lossy && ttl >= 5 ? 0u : 1000u * ttl; }));
    }
  }
  tg.Flush(end / 1000);
  ASSERT_GT(tg.store().retention(end, 1, 2, 400), 0);

  // The second route: the destination (10.66.0.6) at TTL 5.
  route shortRoute = PathRoute(6, 2);
  shortRoute.ips.erase(shortRoute.ips.begin() + 4);
  shortRoute.dstTTL = 5;
  auto snap = std::make_shared<tsnap>(*tg.Snap(end));
  const RouteLookup first = snap->routes;
  snap->routes = [first, shortRoute](int32_t id) { return id == 2 ? &shortRoute : first(id); };

  exportData d = loadExportData(snap, kJan1, end, true);
  ASSERT_EQ(d.parts.size(), 2u);
  EXPECT_EQ(d.parts[0].res(), 900);
  EXPECT_EQ(d.parts[1].res(), 60);
  EXPECT_EQ(d.parts[1].from() * 1000, shortFrom);
  EXPECT_EQ(d.parts[1].to() * 1000, shortTo);
  diagInput in = tg.Input(d);

  dctx ctx(in);
  ctx.buildSeries();
  ctx.setupBuckets();
  ASSERT_TRUE(ctx.rd);
  ASSERT_EQ(ctx.rd->buckets.front().start,
            start);  // the empty leading buckets are gone
  ASSERT_EQ(ctx.D, 6);
  for (int k : ctx.ttls) {
    const std::vector<bstat>& hb = ctx.hopB.at(k);
    EXPECT_EQ(hb.size(), ctx.destB.size()) << "hop " << k;
    auto off = std::mismatch(
        hb.begin(), hb.end(), ctx.destB.begin(), ctx.destB.end(),
        [](const bstat& a, const bstat& b) { return a.start == b.start && a.res == b.res; });
    EXPECT_EQ(off.first, hb.end())
        << "hop " << k << " leaves the grid at bucket " << off.first - hb.begin();
  }

  Expected<model::Diagnosis> dg = diagnose(in);
  ASSERT_TRUE(dg) << dg.error().message();
  ASSERT_TRUE(dg->Suspect) << dg->Verdict << ": " << dg->Headline;
  EXPECT_EQ(dg->Suspect->ToTTL, 5) << dg->Verdict << ": " << dg->Headline;
  EXPECT_NE(dg->Verdict, model::kVerdictDestination) << dg->Headline;
  ASSERT_TRUE(dg->HopTags);
  EXPECT_EQ(dg->HopTags->at(5), model::kTagSuspect);
}

}  // namespace
}  // namespace tarnd::core
