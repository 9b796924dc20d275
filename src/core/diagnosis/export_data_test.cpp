#include "core/diagnosis/export_data.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "core/diagnosis/dctx.h"
#include "core/diagnosis/diag_testing.h"
#include "core/engine/errors.h"
#include "core/history/history_testing.h"
#include "core/history/store_testing.h"

namespace tarnd::core {
namespace {

using namespace testing;

// Rounds standing for the destination in the rollup parts of `d`.
int64_t RollupRounds(const exportData& d) {
  int64_t n = 0;
  for (const rollupPart& p : d.parts) {
    p.read([&](const aggRecord& rec) {
      for (const aggHopRec& e : rec.hops) {
        if (e.ttl == 0) n += e.count;
      }
      return true;
    });
  }
  return n;
}

TEST(ExportData, WindowDefaultsAndEmptyRange) {
  int64_t now = kJan1;
  EXPECT_EQ(*exportWindow(0, 0, now), std::pair(now + 1 - kHourMs, now + 1));
  EXPECT_EQ(*exportWindow(5, 10, now), (std::pair<int64_t, int64_t>(5, 10)));
  for (auto [from, to] : {std::pair<int64_t, int64_t>{10, 10}, {11, 10}}) {
    auto w = exportWindow(from, to, now);
    ASSERT_FALSE(w);
    EXPECT_EQ(w.error().message(), "the time range is empty");
    EXPECT_EQ(ErrorCode(w.error()), "BAD_PARAMS");
  }
}

// Raw day files kept for two days, rollups for the whole history: a window
// reaching back before the oldest raw day is served by rollups up to the
// start of that day and by raw rounds from then on, each round exactly once.
TEST(ExportData, RollupsStandInBeforeTheOldestRawDay) {
  TempDir tmp;
  StoredTarget tg(tmp.File("t"), 4, 60'000);
  int64_t end = kJan1 + 4 * kDayMs + 7 * kHourMs;
  tg.RecordEvery(kJan1, end, [](int64_t t, int ttl) {
    return (t / 60'000) % 10 == 0 && ttl == 4 ? 0u : 1000u * ttl;  // 10% destination loss
  });
  tg.Flush(end / 1000);
  ASSERT_GT(tg.store().retention(end, 2, 90, 400), 0);
  int64_t keep = tg.store().rawKeptFrom();
  ASSERT_EQ(keep, kJan1 + 2 * kDayMs);

  struct Case {
    int64_t from, to;
    bool parts;
  };
  for (const Case& c : std::vector<Case>{
           {kJan1 + 12 * kHourMs + 30'000, end, true},  // half a minute into a record
           {kJan1 + 36 * kHourMs, keep + kHourMs, true},
           {keep + 5 * kMinMs, end, false},  // raw rounds cover it all
       }) {
    exportData d = loadExportData(tg.Snap(end), c.from, c.to, true);
    ASSERT_EQ(!d.parts.empty(), c.parts) << c.from;
    int64_t want = 0;  // rounds recorded in the window, from rounded up to a minute
    int64_t first = c.parts ? (c.from + 59'999) / 60'000 * 60'000 : c.from;
    for (int64_t t = kJan1; t < end; t += 60'000) want += t >= first && t < c.to;
    EXPECT_EQ(RollupRounds(d) + static_cast<int64_t>(d.rounds.size()), want) << c.from;
    EXPECT_FALSE(d.capped);
    EXPECT_EQ(d.truncated, 0);
    if (!c.parts) continue;
    EXPECT_EQ(d.keptFrom, keep);
    EXPECT_EQ(d.parts.back().to() * 1000, keep);
    ASSERT_FALSE(d.rounds.empty());
    EXPECT_EQ(d.rounds.front().t, keep);

    // The diagnosis counts the same rounds, once each.
    diagInput in = tg.Input(d);
    dctx ctx(in);
    ctx.buildSeries();
    EXPECT_EQ(ctx.dest.total(), want);
    ctx.setupBuckets();
    int64_t n = 0;
    for (const bstat& b : ctx.destB) n += b.n;
    EXPECT_EQ(n, want);
    EXPECT_EQ(ctx.destB[static_cast<size_t>(ctx.rawBase)].start, keep);
    EXPECT_EQ(ctx.destB[static_cast<size_t>(ctx.rawBase) - 1].end, keep);
    EXPECT_EQ(ctx.D, 4);
    model::Hop dst = ctx.destStats();
    EXPECT_EQ(dst.Count, want);
    EXPECT_NEAR(dst.PL, 10, 0.5);
    EXPECT_DOUBLE_EQ(dst.P50, 4);
  }

  // An export keeps raw rounds only where they exist.
  exportData e = loadExportData(tg.Snap(end), keep + kHourMs, end, false);
  EXPECT_FALSE(e.rounds.empty());
  EXPECT_TRUE(e.parts.empty());
}

// More rounds than one analysis reads: with rollups, the newest 400,000 are
// read one by one from the first whole rollup record on and the records
// cover the time before; without rollups the window is cut and says so.
TEST(ExportData, RoundLimit) {
  TempDir tmp;
  StoredTarget tg(tmp.File("t"), 2, 1000);
  int64_t n = static_cast<int64_t>(kMaxWindowRounds) + 5000;
  int64_t end = kJan1 + n * 1000;
  tg.RecordEvery(kJan1, end, [](int64_t, int ttl) { return 500u * ttl; });
  tg.Flush(end / 1000);

  exportData d = loadExportData(tg.Snap(end), kJan1, end, true);
  ASSERT_FALSE(d.parts.empty());
  EXPECT_TRUE(d.capped);
  EXPECT_EQ(d.truncated, 0);
  int64_t firstRead = end - static_cast<int64_t>(kMaxWindowRounds) * 1000;
  int64_t border = (firstRead + 59'999) / 60'000 * 60'000;
  EXPECT_EQ(d.parts.back().to() * 1000, border);
  ASSERT_FALSE(d.rounds.empty());
  EXPECT_EQ(d.rounds.front().t, border);
  EXPECT_EQ(RollupRounds(d) + static_cast<int64_t>(d.rounds.size()), n);

  for (const std::string& name : tg.store().files("m")) {
    std::filesystem::remove(tmp.File("t/" + name));
  }
  for (const std::string& name : tg.store().files("h")) {
    std::filesystem::remove(tmp.File("t/" + name));
  }
  auto snap = std::make_shared<tsnap>(*tg.Snap(end));
  snap->partial = {};
  d = loadExportData(snap, kJan1, end, true);
  EXPECT_TRUE(d.parts.empty());
  EXPECT_EQ(d.truncated, kJan1);
  EXPECT_EQ(d.from, firstRead);
  EXPECT_EQ(d.rounds.size(), kMaxWindowRounds);
  model::Diagnosis dg;
  d.noteTruncated(dg);
  ASSERT_EQ(dg.Gaps.size(), 1u);
  EXPECT_NE(dg.Gaps[0].find("one analysis reads (400,000): only the newest, from "),
            std::string::npos)
      << dg.Gaps[0];
}

}  // namespace
}  // namespace tarnd::core
