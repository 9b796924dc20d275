/*
 * Checks the queries against synthetic rounds whose counts and times can be worked out by hand. A
 * Target pushes rounds through a ring, a store and an aggregator, then Snap freezes them into the
 * tsnap that the query under test reads. Rounds are evenly spaced, so expected counts are window
 * length over spacing, and hop k answers in k times the given rtt, in thousandths of a
 * millisecond. An empty folder name makes a memory-only target, which the tests use to show that
 * rollups are then not consulted.
 */
#include "core/history/history_query.h"

#include <gtest/gtest.h>

#include <map>

#include "core/history/aggregator.h"
#include "core/history/fault_file_env.h"
#include "core/history/history_testing.h"
#include "core/history/store_testing.h"

namespace tarnd::core {
namespace {

using namespace testing;

// One target as the engine keeps it: store, ring and aggregator fed in the
// engine's order, and snapshots taken from them.
class Target {
 public:
  // The store is opened first because the ring is chosen by whether that store is persistent.
  // Route 1 has three hops, the last being the destination, which is where the expected TTL 3 and
  // the 10.66.0.x addresses come from.
  explicit Target(std::string dir, FileEnv* env = nullptr) {
    TStoreOptions o;
    o.env = env;
    store = std::shared_ptr<tstore>(std::move(*openTStore(std::move(dir), o)));
    r = ring::forStore(store->persistent());
    route rt;
    rt.id = 1;
    rt.dstTTL = 3;
    rt.dst = IpAddr::V4({10, 66, 0, 3});
    rt.ips = {IpAddr::V4({10, 66, 0, 1}), IpAddr::V4({10, 66, 0, 2}), rt.dst};
    routes[1] = rt;
  }

  // The aggregator hands a record to the store only when a bucket closes, so the newest bucket
  // stays in memory and reaches queries through the snapshot's partial records.
  void Record(const csample& cs) {
    r.push(cs);
    store->appendSample(cs);
    agg.add(cs, [&](const aggRecord& rec) { store->appendAgg(rec); });
  }
  // Rounds every `stepMs` over [from, to).
  void RecordEvery(int64_t from, int64_t to, int64_t stepMs, uint32_t rtt = 1000) {
    for (int64_t t = from; t < to; t += stepMs) Record(Round(t, 3, rtt));
  }

  // The route lookup captures this Target, so the Target must outlive the snapshot.
  tsnap Snap(int64_t from, int64_t to, int64_t now) const {
    tsnap s;
    s.store = store;
    s.routes = [this](int32_t id) -> const route* {
      auto it = routes.find(id);
      return it == routes.end() ? nullptr : &it->second;
    };
    s.dst = IpAddr::V4({10, 66, 0, 3});
    s.ring = r.window(from, to);
    // An empty ring becomes 0, which levelFor reads as having no ring.
    s.ringFrom = r.oldestTime().value_or(0);
    for (int l = 0; l < kAggLevels; ++l) s.partial[l] = agg.partial(l);
    s.nowMs = now;
    return s;
  }

  std::shared_ptr<tstore> store;
  ring r;
  aggregator agg;
  std::map<int32_t, route> routes;
};

TEST(HistoryQuery, RoundsComeFromRingAndFilesWithoutOverlap) {
  TempDir tmp;
  FaultFileEnv env;
  int rawOpens = 0;
  // Injects no failure; it only counts the opening of raw files, which shows whether a query went
  // to disk.
  env.inject = [&](FileOp op, const std::string& path) -> std::optional<int> {
    if (op == FileOp::kOpen && path.find("/raw-") != std::string::npos) ++rawOpens;
    return std::nullopt;
  };
  Target tg(tmp.File("t"), &env);
  int64_t end = kJan1 + 3 * kHourMs;
  tg.RecordEvery(kJan1, end, 10'000);
  // The ring goes back two hours from its newest round, which lies 10 seconds before `end`.
  ASSERT_EQ(*tg.r.oldestTime(), end - 10'000 - 2 * kHourMs);

  struct Case {
    int64_t from, to;
    size_t want;
    bool readsFiles;
  };
  // At one round per 10 seconds, 10 minutes hold 60 rounds and 150 minutes hold 900. The last
  // window opens an hour before the first round, so only its final minute counts, giving 6.
  for (const Case& c : std::vector<Case>{
           {end - 10 * kMinMs, end, 60, false},       // inside the ring
           {end - 150 * kMinMs, end, 900, true},      // half an hour before it
           {kJan1 - kHourMs, kJan1 + kMinMs, 6, true},  // only on disk
       }) {
    tsnap s = tg.Snap(c.from, c.to, end);
    // Reset after the snapshot is taken, so that only files opened by rounds() are counted.
    rawOpens = 0;
    auto [rounds, capped] = s.rounds(c.from, c.to);
    EXPECT_FALSE(capped);
    EXPECT_EQ(rounds.size(), c.want) << c.from - end;
    EXPECT_EQ(rawOpens > 0, c.readsFiles) << c.from - end;
    // An exact 10-second distance throughout shows neither a repeated nor a missing round where
    // the files meet the ring.
    for (size_t i = 1; i < rounds.size(); ++i) ASSERT_EQ(rounds[i].t - rounds[i - 1].t, 10'000);
  }
}

TEST(HistoryQuery, TraceSwitchesToRollupsBeyondSixHours) {
  TempDir tmp;
  Target tg(tmp.File("t"));
  int64_t end = kJan1 + 7 * kHourMs;
  tg.RecordEvery(kJan1, end, 60'000, 2000);
  struct Case {
    int64_t window;
    bool rollups;
  };
  // Two windows one millisecond apart sit on either side of the limit, which is itself still
  // served from rounds.
  for (const Case& c : std::vector<Case>{{6 * kHourMs, false}, {6 * kHourMs + 1, true}}) {
    int64_t from = end - c.window;
    tsnap s = tg.Snap(from, end, end);
    model::Trace tr = traceWindow(s, "t1", from, end);
    ASSERT_TRUE(tr.Route.has_value());
    ASSERT_EQ(tr.Route->size(), 3u) << c.window;
    const model::Hop& dst = tr.Route->back();
    EXPECT_TRUE(dst.Dst);
    EXPECT_EQ(dst.TTL, 3);
    EXPECT_EQ(dst.IP, "10.66.0.3");
    EXPECT_EQ(tr.Route->front().IP, "10.66.0.1");
    EXPECT_EQ(dst.PL, 0);
    EXPECT_DOUBLE_EQ(dst.Avg, 6.0);
    EXPECT_DOUBLE_EQ(dst.P50, 6.0);
    // Cur tells the two sources apart: rows built from rollups have it fixed at -1.
    EXPECT_EQ(dst.Cur == -1, c.rollups) << c.window;
    EXPECT_EQ(tr.Routes, 1);
    // Raw: rounds in the window; rollups: whole minutes from the window's start.
    EXPECT_EQ(tr.SampleCount, c.rollups ? 361 : 360) << c.window;
  }
  // A memory-only target always answers from its rounds.
  Target mem("");
  // Seven hours exceed the limit, yet the 420 rounds are counted from memory because there is no
  // store on disk.
  mem.RecordEvery(kJan1, end, 60'000, 2000);
  tsnap s = mem.Snap(kJan1, end, end);
  model::Trace tr = traceWindow(s, "t2", kJan1, end);
  EXPECT_EQ(tr.SampleCount, 420);
  EXPECT_NE(tr.Route->back().Cur, -1);
}

TEST(HistoryQuery, NinetyDayTraceUsesHourRollups) {
  TempDir tmp;
  Target tg(tmp.File("t"));
  int64_t from = kJan1;
  int64_t end = kJan1 + 90 * kDayMs;
  // One round per 15 minutes makes 96 a day, or 8640 in the 90 days.
  for (int64_t t = from; t < end; t += 15 * kMinMs) {
    // Every fourth round is lost at the destination.
    csample cs = Round(t, 3, 1000);
    // Index 2 is TTL 3, the destination. One loss in four rounds makes 24 a day, so 2160 lost and
    // a PL of 25.
    if ((t / (15 * kMinMs)) % 4 == 0) {
      cs.hops[2].fl |= kHopLost;
      cs.hops[2].rtt = 0;
    }
    tg.Record(cs);
  }
  tsnap s = tg.Snap(from, end, end);
  // The step is 3,888,000 ms, just over an hour, so hour buckets fit into it.
  EXPECT_EQ(levelFor(s, from, (end - from) / 2000), 2);
  model::Trace tr = traceWindow(s, "t1", from, end);
  EXPECT_EQ(tr.SampleCount, 90 * 96);
  const model::Hop& dst = tr.Route->back();
  EXPECT_EQ(dst.Lost, 90 * 24);
  EXPECT_DOUBLE_EQ(dst.PL, 25);
  // The average stays 3 because lost rounds are not in the divisor; dividing by all of them would
  // give 2.25.
  EXPECT_DOUBLE_EQ(dst.Avg, 3);
  EXPECT_DOUBLE_EQ(dst.Jitter, 0);
  // The losses were set on the destination only, so the first hop must show none.
  EXPECT_EQ(tr.Route->front().PL, 0);
}

TEST(HistoryQuery, LevelForFollowsStepAndReach) {
  TempDir tmp;
  Target tg(tmp.File("t"));
  int64_t now = kJan1 + 100 * kDayMs;
  tg.RecordEvery(now - kHourMs, now, 60'000);
  tsnap s = tg.Snap(now - kHourMs, now, now);
  // Set by hand so that the cases below cross known retention limits.
  s.keepRawDays = 7;
  s.keepDays = 30;
  struct Case {
    int64_t fromAgo, stepMs;
    int want;
  };
  // The first four cases stay in reach of all levels and vary the step; the last three hold the
  // step at 1000 ms, so only the age of the start moves the level.
  for (const Case& c : std::vector<Case>{
           {kHourMs, 1000, -1},
           {kHourMs, 60'000, 0},
           {kHourMs, 900'000, 1},
           {kHourMs, 86'400'000, 2},
           {10 * kDayMs, 1000, 0},   // raw gone, minutes kept
           {40 * kDayMs, 1000, 1},   // minutes gone
           {401 * kDayMs, 1000, 2},  // fifteen minutes gone
       }) {
    EXPECT_EQ(levelFor(s, now - c.fromAgo, c.stepMs), c.want) << c.fromAgo << " " << c.stepMs;
  }
  Target mem("");
  // Neither the day-long step nor a start 400 days back matters here: without a persistent store
  // the answer is -1 before either is looked at.
  EXPECT_EQ(levelFor(mem.Snap(0, 1, now), now - 400 * kDayMs, kDayMs), -1);
}

TEST(HistoryQuery, TimelinePointsFromRoundsAndRollups) {
  TempDir tmp;
  Target tg(tmp.File("t"));
  int64_t end = kJan1 + kDayMs;
  tg.RecordEvery(kJan1, end, 30'000, 1000);  // dst answers in 3 ms

  struct Case {
    int points, want;
  };
  for (const Case& c : std::vector<Case>{{0, 600}, {-3, 600}, {10'000, 5000}, {7, 7}}) {
    auto w = timelineWindow(end - kHourMs, c.points, end, end);
    ASSERT_TRUE(w.has_value());
    EXPECT_EQ(w->points, c.want);
  }
  // Equal ends already count as empty, not just reversed ones.
  EXPECT_TRUE(timelineWindow(end, 10, end, end).error().Is(kErrEmptyRange));
  // With both times absent the end becomes now, here `end`, and the start lies the default ten
  // minutes before it.
  EXPECT_EQ(timelineWindow(0, 10, 0, end)->from, end - 600'000);

  // Ten minutes in 10 points: raw rounds, two per minute.
  auto pts = timeline(tg.Snap(end - 10 * kMinMs, end, end), 0,
                      *timelineWindow(end - 10 * kMinMs, 10, end, end));
  ASSERT_EQ(pts.size(), 10u);
  EXPECT_EQ(pts[0].T, end - 10 * kMinMs);
  EXPECT_EQ(pts[9].T, end - kMinMs);
  // The step is 60,000 ms and rounds come every 30 seconds, so each point holds exactly two.
  for (const auto& p : pts) {
    EXPECT_EQ(p.Count, 2);
    EXPECT_DOUBLE_EQ(p.Avg, 3);
  }
  // A day in 24 points: hour rollups, 120 rounds each, ttl 2 answers in 2 ms.
  tsnap day = tg.Snap(kJan1, end, end);
  auto w = *timelineWindow(kJan1, 24, end, end);
  // A step of exactly one hour still qualifies for hour buckets, since the resolution only has to
  // be no longer than the step.
  EXPECT_EQ(levelFor(day, kJan1, kHourMs), 2);
  pts = timeline(day, 2, w);
  ASSERT_EQ(pts.size(), 24u);
  // The last hour is still open when the snapshot is taken, so the 24th point reaches 120 only if
  // the open bucket is added to the stored ones.
  for (const auto& p : pts) {
    EXPECT_EQ(p.Count, 120);
    EXPECT_DOUBLE_EQ(p.Avg, 2);
    EXPECT_DOUBLE_EQ(p.PL, 0);
  }
  // A memory-only target charts its ring whatever the window.
  Target mem("");
  mem.RecordEvery(end - 2 * kHourMs, end, 60'000);
  pts = timeline(mem.Snap(kJan1, end, end), 0, w);
  // The window still spans the whole day, but rounds exist for its last two hours only: 60 land in
  // each of points 22 and 23.
  EXPECT_EQ(pts[22].Count + pts[23].Count, 120);
}

TEST(HistoryQuery, RollupsOfAWindowStopBeforeItsEnd) {
  TempDir tmp;
  Target tg(tmp.File("t"));
  int64_t end = kJan1 + 30 * kMinMs;  // minutes 0..28 written, minute 29 open
  tg.RecordEvery(kJan1, end, 10'000);
  tsnap s = tg.Snap(kJan1, end, end);
  int64_t from = kJan1 + 10 * kMinMs;
  struct Case {
    int64_t to;
    size_t want;  // one-minute buckets from minute 10
  };
  // The start is fixed at minute 10, so an end at minute 20 gives buckets 10 to 19. The last two
  // cases surround the start of minute 29, whose bucket is not in the store and can only come from
  // the snapshot's partial record.
  for (const Case& c : std::vector<Case>{
           {kJan1 + 20 * kMinMs, 10},        // on a boundary: the bucket starting there is out
           {kJan1 + 20 * kMinMs + 500, 11},  // that bucket starts inside the window
           {kJan1 + 29 * kMinMs, 19},        // the open bucket starts at the end
           {kJan1 + 29 * kMinMs + 1, 20},
       }) {
    std::vector<aggRecord> recs = aggRecords(s, 0, from, c.to);
    EXPECT_EQ(recs.size(), c.want) << c.to - kJan1;
    for (const aggRecord& r : recs) EXPECT_LT(r.start * 1000, c.to);
  }
}

TEST(HistoryQuery, RollupPartsCoverTheWindowFinestNewest) {
  TempDir tmp;
  Target tg(tmp.File("t"));
  int64_t s0 = kJan1 / 1000;
  // One empty record per level, aged 400, 40 and 1 days, so the parts are decided by record times
  // alone.
  tg.store->appendAgg({.level = 2, .start = s0 - 400 * 86'400, .route = 1, .hops = {}});
  tg.store->appendAgg({.level = 1, .start = s0 - 40 * 86'400, .route = 1, .hops = {}});
  tg.store->appendAgg({.level = 0, .start = s0 - 86'400, .route = 1, .hops = {}});
  tsnap s = tg.Snap(0, 1, kJan1);
  auto parts = s.rollupParts(kJan1 - 500 * kDayMs, kJan1);
  // Parts come oldest first, from the coarsest level to the finest.
  ASSERT_EQ(parts.size(), 3u);
  EXPECT_EQ(parts[0].level(), 2);
  EXPECT_EQ(parts[1].level(), 1);
  EXPECT_EQ(parts[1].from(), (kJan1 - 61 * kDayMs) / 1000);  // Nov 1: the m15 file's month
  EXPECT_EQ(parts[2].level(), 0);
  EXPECT_EQ(parts[2].from(), s0 - 86'400);
  EXPECT_EQ(parts[2].to(), s0);
  // One part must end where the next begins; a gap would lose time and an overlap would count it
  // twice.
  EXPECT_EQ(parts[0].to(), parts[1].from());
  int n = 0;
  // The comma expression counts the record and then returns true from the callback.
  parts[1].read([&](const aggRecord&) { return ++n, true; });
  EXPECT_EQ(n, 1);
  // 61 seconds before the day is not a minute boundary, so the result moves up to the next one, at
  // 60 seconds.
  EXPECT_EQ(s.rollupBoundary(kJan1 - 61'000), kJan1 - 60'000);
  EXPECT_EQ(s.rollupBoundary(kJan1 - 3 * kDayMs), kJan1 - 3 * kDayMs);  // minutes do not reach; quarters do
  // A thousand days back lies before all three records, and the result is 0.
  EXPECT_EQ(s.rollupBoundary(kJan1 - 1000 * kDayMs), 0);
}

TEST(HistoryQuery, RouteAtLooksBackAtMostAWeek) {
  TempDir tmp;
  Target tg(tmp.File("t"));
  tg.RecordEvery(kJan1, kJan1 + kMinMs, 10'000);
  // Needed because the cases below open the same folder through a second Target, which sees only
  // what is in the files.
  tg.store->sync();
  struct Case {
    int64_t t;
    bool found;
  };
  // The search covers the seven days ending at t. For t eight days on it begins one day after
  // kJan1, past the last round at kJan1 + 50 s, so nothing is found; the final case lies before
  // the first round.
  for (const Case& c : std::vector<Case>{{kJan1 + 30'000, true},
                                         {kJan1 + 3 * kDayMs, true},
                                         {kJan1 + 8 * kDayMs, false},
                                         {kJan1 - 1, false}}) {
    Target fresh(tmp.File("t"));  // ring empty: the answer comes from the files
    tsnap s = fresh.Snap(c.t - 2 * kHourMs, c.t + 1, c.t);
    auto cs = routeRoundAt(s, c.t);
    EXPECT_EQ(cs.has_value(), c.found) << c.t - kJan1;
    if (cs) {
      EXPECT_LE(cs->t, c.t);
    }
  }
  // Here the ring holds the answer: rounds fall on multiples of 10 seconds, so the newest one not
  // after 25 seconds is at 20.
  auto fromRing = routeRoundAt(tg.Snap(kJan1, kJan1 + 25'000, kJan1 + 25'000), kJan1 + 25'000);
  ASSERT_TRUE(fromRing.has_value());
  EXPECT_EQ(fromRing->t, kJan1 + 20'000);
}

TEST(HistoryQuery, WeightedMedianAndFocusWindow) {
  struct WM {
    std::vector<double> v, w;
    double q, want;
  };
  // The second row is the first in another order and must give the same result. In the third the
  // total is 7 and the goal 3.5, which the first weight of 5 already passes; in the fourth the
  // goal of 2.85 is reached only by the third value.
  for (const WM& c : std::vector<WM>{{{1, 2, 3}, {1, 1, 10}, 0.5, 3},
                                     {{3, 1, 2}, {10, 1, 1}, 0.5, 3},
                                     {{1, 2, 3}, {5, 1, 1}, 0.5, 1},
                                     {{1, 2, 3}, {1, 1, 1}, 0.95, 3},
                                     {{}, {}, 0.5, 0}}) {
    EXPECT_EQ(weightedMedian(c.v, c.w, c.q), c.want);
  }
  int64_t now = kJan1;
  struct FW {
    Focus f;
    int64_t created, from, to;
  };
  // The third row shows that a given From wins over Seconds. In the fifth the creation time lies
  // after the end, so the default ten minutes apply, and the last asks for a span too long to
  // represent and gets the earliest start.
  for (const FW& c : std::vector<FW>{
           {{}, 0, now + 1 - 600'000, now + 1},
           {{.From = 0, .To = 0, .Seconds = 60, .All = false}, 0, now + 1 - 60'000, now + 1},
           {{.From = 5, .To = 100, .Seconds = 60, .All = false}, 0, 5, 100},
           {{.From = 0, .To = 0, .Seconds = 0, .All = true}, now - kDayMs, now - kDayMs, now + 1},
           {{.From = 0, .To = 0, .Seconds = 0, .All = true}, now + 5, now + 1 - 600'000, now + 1},
           {{.From = 0, .To = 0, .Seconds = 1e300, .All = false}, 0, INT64_MIN / 1'000'000, now + 1},
       }) {
    auto [from, to] = focusWindow(c.f, now, c.created);
    EXPECT_EQ(from, c.from);
    EXPECT_EQ(to, c.to);
  }
}

}  // namespace
}  // namespace tarnd::core
