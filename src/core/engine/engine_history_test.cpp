// The engine's history end to end: rounds recorded through a scripted
// prober land in the ring and the target's files, survive a restart, answer
// the queries, and the store's failures and expiry behave through the engine.
#include <cerrno>
#include <filesystem>
#include <set>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "core/engine/engine.h"
#include "core/engine/engine_test_util.h"
#include "core/engine/errors.h"
#include "core/history/fault_file_env.h"
#include "core/history/history_query.h"
#include "core/testing/fake_prober.h"

namespace tarnd::core {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

// 2026-01-10T12:00:00Z: far enough from midnight that a few minutes of
// rounds stay in one day file.
const WallTime kT0 = FromUnixMillis(1'768'046'400'000);
const char* kDst = "192.0.2.1";

IpAddr A(const char* s) { return *IpAddr::Parse(s); }

// Answers every probe at once along a scripted path: routers at TTL 1..n,
// then the destination.
struct Rig {
  // Outlives the engine, so time carries on when a test closes it and opens another on the same
  // folder.
  std::shared_ptr<FakeClock> clock = std::make_shared<FakeClock>(kT0);
  std::vector<probe::Request> sent;
  std::vector<IpAddr> routers = {A("10.66.0.1"), A("10.66.0.2")};
  std::vector<std::string> logs;
  // Handed over in Open, so a test has to set it before that. Null means no replacement.
  FileEnv* files = nullptr;
  std::unique_ptr<Engine> e;

  // Can be called again after Close and reset to play a restart: clock, routers and logs carry
  // over, pending probes do not.
  void Open(const std::string& dir) {
    Options o;
    o.Dir = dir;
    o.Clock = clock;
    o.Resolver = std::make_shared<FakeResolver>();
    o.Async = [](std::function<void()>) {};
    o.HistoryFiles = files;
    o.Log = [this](LogLevel l, std::string_view s) {
      logs.push_back(std::string(LogLevelName(l)) + ": " + std::string(s));
    };
    auto made = Engine::New(o);
    ASSERT_TRUE(made) << made.error().message();
    e = std::move(*made);
    sent.clear();
    // The prober writes into this object's own vector, which Run empties, so the rig must stay in
    // place while the engine lives.
    EngineTestPeer::SetProber(*e, std::make_unique<testing::RecordingProber>(&sent));
  }

  // Drives the engine by hand for `d`: steps every 100 ms, answers what was
  // sent at once, ticks every second.
  void Run(std::chrono::milliseconds d) {
    // The end is excluded: Run(60s) from a whole second makes 600 steps and 60 ticks, and the next
    // Run starts at the moment not yet stepped. Rounds are therefore neither doubled nor skipped
    // between calls.
    for (auto end = clock->Now() + d; clock->Now() < end; clock->Advance(100ms)) {
      WallTime now = clock->Now();
      e->Step(now);
      // Walks by index, so probes added to the vector while a result is handled would be answered
      // in the same step and could not invalidate an iterator.
      for (size_t i = 0; i < sent.size(); ++i) e->HandleResult(Answer(sent[i], now));
      sent.clear();
      // Works because the clock starts on a whole second and moves in steps of 100 ms.
      if (UnixMillis(now) % 1000 == 0) e->Tick(now);
    }
  }

  probe::Result Answer(const probe::Request& q, WallTime now) {
    probe::Result r;
    r.Tag = q.Tag;
    r.TTL = q.TTL;
    r.Sent = now;
    // The round trip grows with the TTL, 3000 µs at TTL 1 and 5000 µs at TTL 3, so hops can be
    // told apart.
    r.RTT = std::chrono::microseconds(2000 + 1000 * q.TTL);
    // With two routers, TTL 1 and 2 are answered by them and TTL 3 upwards by the destination,
    // which is why the tests expect three hops.
    if (q.TTL <= static_cast<int>(routers.size())) {
      r.Kind = std::string(probe::kKindTTL);
      r.From = routers[q.TTL - 1];
    } else {
      r.Kind = std::string(probe::kKindReply);
      r.From = q.Dst;
    }
    return r;
  }

  std::string Add(const std::string& keep = "") {
    // One round a second, so the number of seconds run is the number of rounds the tests count on.
    auto t = e->AddTarget(AddParams{.Address = kDst, .IntervalMs = 1000, .Keep = keep});
    EXPECT_TRUE(t) << t.error().message();
    return t ? t->ID : "";
  }

  std::vector<model::Sample> AllSamples(const std::string& id) {
    // Reaches from an hour before the first round to a second past now, so it also takes in a
    // round stamped right now.
    auto s = e->Samples(id, kT0 - 1h, clock->Now() + 1s);
    EXPECT_TRUE(s) << s.error().message();
    return s ? *s : std::vector<model::Sample>{};
  }
};

std::vector<std::string> HopIPs(const model::Trace& tr) {
  std::vector<std::string> out;
  for (const model::Hop& h : *tr.Route) out.push_back(h.IP);
  return out;
}

// Records two paths, restarts on the same folder and asks the same questions again; the answers
// must match, and new rounds must continue the old route numbering.
TEST(EngineHistory, PersistentTargetComesBackAfterRestart) {
  TempDir dir;
  Rig rig;
  rig.Open(dir.path());
  std::string id = rig.Add();
  rig.Run(60s);
  // Index 1 is the router at TTL 2, so the change is reported for hop 2 and the trace counts two
  // routes.
  rig.routers[1] = A("10.66.0.3");
  rig.Run(60s);
  ASSERT_TRUE(rig.e->AddComment(id, kT0 + 30s, "maintenance window"));

  std::vector<model::Sample> before = rig.AllSamples(id);
  ASSERT_GE(before.size(), 100u);
  ASSERT_TRUE(before.back().Hops);
  ASSERT_EQ(before.back().Hops->size(), 3u);
  EXPECT_EQ((*before.back().Hops)[1].IP, "10.66.0.3");
  EXPECT_EQ((*before.back().Hops)[2].IP, kDst);
  EXPECT_TRUE((*before.back().Hops)[2].Dst);
  auto changes = rig.e->RouteChanges(id, {}, {});
  ASSERT_TRUE(changes);
  ASSERT_EQ(changes->size(), 1u);
  EXPECT_EQ((*changes)[0].Changed, (std::vector<int64_t>{2}));
  auto trace = rig.e->Trace(id, Focus{.Seconds = 300});
  ASSERT_TRUE(trace);
  EXPECT_EQ(trace->SampleCount, static_cast<int64_t>(before.size()));
  EXPECT_EQ(trace->Routes, 2);
  EXPECT_EQ(HopIPs(*trace), (std::vector<std::string>{"10.66.0.1", "10.66.0.3", kDst}));
  // Far more milliseconds than 64 bits can hold, so the span has to be limited before it is
  // converted.
  auto endless = rig.e->Trace(id, Focus{.Seconds = 1e300});
  ASSERT_TRUE(endless);
  EXPECT_EQ(endless->SampleCount, trace->SampleCount) << "a span beyond all time is all of it";
  auto routeAt = rig.e->RouteAt(id, kT0 + 30s);
  ASSERT_TRUE(routeAt);
  ASSERT_EQ(routeAt->size(), 3u);
  // 30 s lies before the switch at 60 s, so the old second router is expected.
  EXPECT_EQ((*routeAt)[1].IP, "10.66.0.2");
  EXPECT_EQ((*routeAt)[2].Alias, "") << "no label";
  EXPECT_EQ(rig.e->Targets()[0].Error, "");
  EXPECT_EQ(rig.e->Targets()[0].Dest.Count, static_cast<int64_t>(before.size()));

  rig.e->Close();
  // The first engine has to be gone before another opens the same folder.
  rig.e.reset();
  EXPECT_TRUE(fs::exists(dir.path() + "/targets/" + id + "/routes.bin"));
  EXPECT_TRUE(fs::exists(dir.path() + "/targets/" + id + "/comments.json"));
  rig.clock->Advance(5s);
  rig.Open(dir.path());

  EXPECT_EQ(rig.AllSamples(id), before);
  EXPECT_EQ(EngineTestPeer::RingLen(*rig.e, id), before.size()) << "ring refilled from the day file";
  auto changes2 = rig.e->RouteChanges(id, {}, {});
  ASSERT_TRUE(changes2);
  EXPECT_EQ(*changes2, *changes);
  auto comments = rig.e->Comments(id, {}, {});
  ASSERT_TRUE(comments);
  ASSERT_EQ(comments->size(), 1u);
  EXPECT_EQ((*comments)[0].Text, "maintenance window");
  // The end is fixed just past the last round, as the clock has since moved on by 5 s.
  auto trace2 = rig.e->Trace(id, Focus{.To = UnixMillis(kT0 + 121s), .Seconds = 300});
  ASSERT_TRUE(trace2);
  EXPECT_EQ(trace2->SampleCount, trace->SampleCount);
  EXPECT_EQ(HopIPs(*trace2), HopIPs(*trace));

  // Recording goes on with the same route ids and without a spurious change.
  rig.Run(10s);
  std::vector<model::Sample> after = rig.AllSamples(id);
  ASSERT_GT(after.size(), before.size());
  // Equal IDs show that the route table was read back; a fresh table would start numbering again
  // and log a change.
  EXPECT_EQ(after.back().Route, before.back().Route);
  auto changes3 = rig.e->RouteChanges(id, {}, {});
  ASSERT_TRUE(changes3);
  EXPECT_EQ(changes3->size(), 1u);
}

// A target that discards its data must answer the same queries from memory, leave no folder
// behind, and start writing once it is switched to keep.
TEST(EngineHistory, MemoryOnlyTargetAnswersFromTheRingAndWritesNothing) {
  TempDir dir;
  Rig rig;
  rig.Open(dir.path());
  std::string id = rig.Add("discard");
  rig.Run(30s);
  ASSERT_TRUE(rig.e->AddComment(id, {}, "kept in memory"));
  rig.e->Flush();

  std::vector<model::Sample> samples = rig.AllSamples(id);
  EXPECT_GE(samples.size(), 25u);
  // Seven hours is long enough for a persistent target to be answered from rollups, which this one
  // does not have on disk.
  auto trace = rig.e->Trace(id, Focus{.Seconds = 7 * 3600});
  ASSERT_TRUE(trace);
  EXPECT_EQ(trace->SampleCount, static_cast<int64_t>(samples.size())) << "long windows use the ring too";
  EXPECT_EQ(trace->Route->back().Cur > 0, true) << "raw statistics, not rollups";
  // 30 points over 30 s make one per second, so their counts must add up to the rounds of the same
  // range.
  auto points = rig.e->Timeline(id, 0, kT0, 30, kT0 + 30s);
  ASSERT_TRUE(points);
  ASSERT_EQ(points->size(), 30u);
  int64_t counted = 0;
  for (const model::Point& p : *points) counted += p.Count;
  auto first30 = rig.e->Samples(id, kT0, kT0 + 30s);
  ASSERT_TRUE(first30);
  EXPECT_EQ(counted, static_cast<int64_t>(first30->size()));
  EXPECT_FALSE(fs::exists(dir.path() + "/targets/" + id));

  // Switching to keep writes what memory knows from then on.
  model::Target t = *rig.e->GetTarget(id);
  t.Keep = "keep";
  ASSERT_TRUE(rig.e->UpdateTarget(t));
  rig.Run(5s);
  rig.e->Flush();
  EXPECT_TRUE(fs::exists(dir.path() + "/targets/" + id + "/routes.bin"));
  // The comment was made while nothing was written, so it must have been carried over from memory.
  EXPECT_TRUE(fs::exists(dir.path() + "/targets/" + id + "/comments.json"));
  EXPECT_EQ(rig.AllSamples(id).size(), samples.size() + 5) << "the ring kept its rounds";
}

TEST(EngineHistory, QueryErrors) {
  Rig rig;
  rig.Open("");
  std::string id = rig.Add();
  // Joins code and message into one string for any result type; success gives an empty string.
  auto code = [](const auto& r) {
    return r ? std::string() : std::string(ErrorCode(r.error())) + " " + r.error().message();
  };
  EXPECT_EQ(code(rig.e->Trace("t0", Focus{})), "NOT_FOUND no target t0");
  EXPECT_EQ(code(rig.e->Samples("t0", {}, {})), "NOT_FOUND no target t0");
  EXPECT_EQ(code(rig.e->RouteChanges("t0", {}, {})), "NOT_FOUND no target t0");
  EXPECT_EQ(code(rig.e->RouteAt("t0", {})), "NOT_FOUND no target t0");
  EXPECT_EQ(code(rig.e->Timeline("t0", 0, {}, 0, {})), "NOT_FOUND no target t0");
  // Start and end are equal, and as the end is excluded nothing is left between them.
  EXPECT_EQ(code(rig.e->Timeline(id, 0, kT0, 10, kT0)), "BAD_PARAMS the time range is empty");
  auto none = rig.e->RouteAt(id, {});
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->empty()) << "no round yet is no error";
  // An engine without a data folder keeps its target in memory.
  rig.Run(3s);
  EXPECT_EQ(rig.AllSamples(id).size(), 3u);
}


// Stopping syncs the file system once for every target's files instead of
// each file on its own (at 10,000 targets that took longer than a stop may),
// and what was recorded before the stop is read back after it.
TEST(EngineHistory, CloseSyncsTheFileSystemOnceForEveryTarget) {
  TempDir dir;
  FaultFileEnv files;
  int fileSyncs = 0;
  files.inject = [&](FileOp op, const std::string& path) -> std::optional<int> {
    // Counts syncs of single data files apart from the sync of the whole file system. Returning
    // nullopt lets the operation go ahead.
    if (op == FileOp::kSync && path.ends_with(".bin")) ++fileSyncs;
    return std::nullopt;
  };
  Rig rig;
  rig.files = &files;
  rig.Open(dir.path());
  std::vector<std::string> ids;
  for (const char* addr : {"10.66.9.1", "10.66.9.2", "10.66.9.3"}) {
    auto t = rig.e->AddTarget(AddParams{.Address = addr, .IntervalMs = 1000});
    ASSERT_TRUE(t) << t.error().message();
    ids.push_back(t->ID);
  }
  rig.Run(90s);  // past a minute: rollup files too
  // Syncs made while running are left out by taking the count here, so the checks below see only
  // what Close does.
  const int fsSyncsBefore = files.fs_syncs;
  fileSyncs = 0;
  rig.e->Close();
  EXPECT_EQ(files.fs_syncs, fsSyncsBefore + 1);
  EXPECT_EQ(fileSyncs, 0);

  rig.e.reset();
  rig.Open(dir.path());
  // 90 s at one round a second: nothing was lost by leaving out the single syncs.
  for (const std::string& id : ids) EXPECT_EQ(rig.AllSamples(id).size(), 90u) << id;
}

TEST(EngineHistory, FullDiskKeepsTheEngineRunningAndWhatWasWritten) {
  TempDir dir;
  FaultFileEnv fault;
  fault.skip_sync = true;
  bool full = false;
  fault.inject = [&](FileOp op, const std::string&) -> std::optional<int> {
    // Only writes and syncs fail, and only while full is set, so the test can fill and free the
    // disk on a running engine.
    if (full && (op == FileOp::kWrite || op == FileOp::kSync)) return ENOSPC;
    return std::nullopt;
  };
  Rig rig;
  rig.files = &fault;
  rig.Open(dir.path());
  std::string id = rig.Add();
  rig.Run(30s);
  rig.e->Flush();
  std::vector<model::Sample> written = rig.AllSamples(id);
  ASSERT_EQ(written.size(), 30u);

  full = true;
  rig.Run(20s);
  rig.e->Flush();
  model::TargetState st = rig.e->Targets()[0];
  EXPECT_THAT(st.Error, ::testing::StartsWith("cannot write to the data folder: "));
  EXPECT_THAT(st.Error, ::testing::HasSubstr("No space left on device"));
  // A write error is shown in Error only; the target itself still answers, so its state does not
  // change.
  EXPECT_EQ(st.State, "ok");
  // 30 rounds from before and 20 recorded while the disk was full.
  EXPECT_EQ(st.Samples, 50);
  EXPECT_EQ(rig.AllSamples(id).size(), 50u) << "recording goes on in memory";

  full = false;
  rig.Run(10s);
  rig.e->Flush();
  // The error clears by itself once a flush succeeds.
  EXPECT_EQ(rig.e->Targets()[0].Error, "");
  rig.e->Close();
  rig.e.reset();

  rig.clock->Advance(3h);  // nothing left in the ring's span: read from the files
  rig.Open(dir.path());
  std::vector<model::Sample> back = rig.AllSamples(id);
  // The 30 rounds before and the 10 after the full disk must be back. Some of the 20 in between
  // are lost, so the total stays under 60.
  ASSERT_GE(back.size(), 40u);
  EXPECT_LT(back.size(), 60u);
  EXPECT_EQ(std::vector<model::Sample>(back.begin(), back.begin() + 30), written);
  for (const model::Sample& s : back) {
    ASSERT_TRUE(s.Hops);
    EXPECT_EQ(s.Hops->size(), 3u);
  }
  // 60 rounds one second apart, so the last is 59 s after the first.
  EXPECT_EQ(back.back().T, written.front().T + 59s) << "the rounds after the disk freed up are there";
}

// Writes into the store folder `folder` one round ("raw") or one rollup
// ("m1", "m15", "h1") at `ms`.
void Plant(const std::string& folder, int64_t ms, const char* what) {
  auto st = openTStore(folder);
  ASSERT_TRUE(st);
  std::string w = what;
  if (w == "raw") {
    csample cs;
    cs.t = ms;
    // One hop marked as the destination makes this a complete one-hop round.
    cs.route = 1;
    cs.hops.push_back(chop{.ttl = 1, .fl = kHopDst, .kind = 2, .rtt = 900});
    (*st)->appendSample(cs);
  } else {
    // Whatever is not "raw", "m1" or "m15" is written as the hourly level.
    int level = w == "m1" ? 0 : w == "m15" ? 1 : 2;
    int64_t res = kAggResolution[level];
    // Integer division cuts the time down to the start of its bucket, in seconds. With a
    // resolution of 60, second 1768046430 becomes 1768046400.
    aggRecord rec{.level = level, .start = ms / 1000 / res * res, .route = 1, .hops = {}};
    // The sum fits the other figures: 24 answers at a mean of 1000.
    rec.hops.push_back(aggHopRec{.ttl = 0, .count = 24, .lost = 0, .min = 800, .max = 1200,
                                 .sum = 24 * 1000, .p50 = 1000, .p95 = 1150});
    (*st)->appendAgg(rec);
  }
  (*st)->close();
}

std::set<std::string> Names(const std::string& folder) {
  std::set<std::string> out;
  std::error_code ec;
  // With an error code, a missing folder yields an empty set instead of an exception, so an empty
  // result means either an empty or an absent folder.
  for (const auto& e : fs::directory_iterator(folder, ec)) out.insert(e.path().filename().string());
  return out;
}

// Runs once with files and once in memory only. After the clock is set back, rounds from its
// former future must not mix with the new ones.
TEST(EngineHistory, ClockGoingBackSetsLaterRoundsAsideAndRecordingGoesOn) {
  for (const char* keep : {"keep", "discard"}) {
    SCOPED_TRACE(keep);
    TempDir dir;
    Rig rig;
    rig.Open(dir.path());
    std::string id = rig.Add(keep);
    rig.Run(60s);
    // The clock stood 60 s after the start, so all 60 rounds now lie in the future.
    rig.clock->Advance(-30min);
    WallTime back = rig.clock->Now();
    rig.Run(10s);

    // An hour to each side of the new time also covers the 60 old rounds, so they would show up
    // here had they been kept.
    auto samples = rig.e->Samples(id, back - 1h, back + 1h);
    ASSERT_TRUE(samples);
    ASSERT_GE(samples->size(), 8u);
    for (const model::Sample& s : *samples) EXPECT_GE(s.T, back) << "only rounds after the jump";
    EXPECT_EQ(rig.e->Targets()[0].Error, "");
    bool logged = false;
    for (const std::string& l : rig.logs) logged = logged || l.find("the clock went back") != std::string::npos;
    EXPECT_TRUE(logged);
    if (std::string(keep) == "keep") {
      EXPECT_THAT(rig.logs, ::testing::Contains(::testing::HasSubstr("60 rounds stamped after the new time were set aside")));
      bool skew = false;
      // rfind with position 0 matches only at the start of the name, which makes it a prefix test.
      for (const std::string& n : Names(dir.path() + "/targets/" + id)) skew = skew || n.rfind("skew-raw-", 0) == 0;
      EXPECT_TRUE(skew);
      rig.e->Close();
      rig.e.reset();
      rig.Open(dir.path());
      auto again = rig.e->Samples(id, back - 1h, back + 1h);
      ASSERT_TRUE(again);
      EXPECT_EQ(again->size(), samples->size()) << "the set-aside rounds stay out after a restart";
    }
  }
}

// Here the jump lands in the middle of the recorded rounds, so the ring has to be cut at the new
// time and not emptied.
TEST(EngineHistory, ClockGoingBackDropsTheLaterRoundsOfAMemoryOnlyTarget) {
  TempDir dir;
  Rig rig;
  rig.Open(dir.path());
  std::string id = rig.Add("discard");
  rig.Run(180s);
  std::vector<model::Sample> before = rig.AllSamples(id);
  // From 180 s back to 80 s: about 81 rounds lie up to the new time and about 99 after it, which
  // gives the bounds checked below.
  rig.clock->Advance(-100s);  // far enough behind the newest round to rewind
  const WallTime back = rig.clock->Now();
  rig.Run(10s);

  std::vector<model::Sample> kept;
  for (const model::Sample& s : before) {
    // A round stamped exactly at the new time is kept.
    if (s.T <= back) kept.push_back(s);
  }
  ASSERT_GT(kept.size(), 60u);
  ASSERT_LT(kept.size(), before.size() - 60);
  std::vector<model::Sample> after = rig.AllSamples(id);
  // At least nine of the ten new rounds are required, as the first falls on the time of the last
  // one kept.
  ASSERT_GE(after.size(), kept.size() + 9);
  EXPECT_EQ(std::vector<model::Sample>(after.begin(), after.begin() + static_cast<ptrdiff_t>(kept.size())), kept)
      << "the rounds up to the new time stay as they were";
  // Strictly rising times show that no stamp occurs twice at the seam.
  for (size_t i = 1; i < after.size(); ++i) EXPECT_LT(after[i - 1].T, after[i].T) << i;
  EXPECT_EQ(EngineTestPeer::RingLen(*rig.e, id), after.size());
  EXPECT_EQ(rig.e->Targets()[0].Error, "");
}

// The clock is set back while the engine is stopped, so the jump can only be noticed against the
// stored files at start.
TEST(EngineHistory, StartBehindTheStoredDataSetsTheFutureAside) {
  struct Case {
    std::chrono::minutes gap;   // between the two runs
    std::chrono::minutes back;  // clock set back before the restart
  };
  // In the first case the restart is at 11 min 30 s, between the first run and the second at 31
  // min. In the second case it is about a day after the first run, beyond what the ring covers.
  for (Case c : {Case{30min, 20min}, Case{std::chrono::minutes(2 * 24 * 60), std::chrono::minutes(24 * 60)}}) {
    SCOPED_TRACE(c.gap.count());
    TempDir dir;
    Rig rig;
    rig.Open(dir.path());
    std::string id = rig.Add();
    rig.Run(60s);
    std::vector<model::Sample> early = rig.AllSamples(id);
    rig.clock->Advance(c.gap);
    rig.Run(30s);
    rig.e->Close();
    rig.e.reset();

    rig.clock->Advance(-c.back);
    rig.logs.clear();
    rig.Open(dir.path());
    EXPECT_THAT(rig.logs, ::testing::Contains(::testing::HasSubstr(
                              "the clock is behind the stored data; 30 rounds stamped after the current "
                              "time were set aside")));
    // The end lies an hour ahead, so in the first case the second run's rounds would be listed if
    // they had not been set aside.
    auto kept = rig.e->Samples(id, kT0 - 1h, rig.clock->Now() + 1h);
    ASSERT_TRUE(kept);
    EXPECT_EQ(*kept, early);
    // After a short gap the ring is refilled with the early rounds; after a day they are read from
    // the files only.
    EXPECT_EQ(EngineTestPeer::RingLen(*rig.e, id), c.gap < 1h ? early.size() : 0u);
    rig.Run(5s);
    EXPECT_EQ(rig.e->Targets()[0].Error, "");
    EXPECT_EQ(rig.AllSamples(id).size(), early.size() + 5);
  }
}

TEST(EngineHistory, ResetForgetsTheHistoryAndRemoveKeepsOrDeletesTheFolder) {
  TempDir dir;
  Rig rig;
  rig.Open(dir.path());
  std::string id = rig.Add();
  // Both targets have the same address but their own IDs and folders, so what is done to one must
  // not touch the other.
  std::string other = rig.Add();
  rig.Run(10s);
  rig.e->Flush();
  ASSERT_FALSE(Names(dir.path() + "/targets/" + id).empty());

  ASSERT_TRUE(rig.e->ResetTarget(id));
  EXPECT_TRUE(rig.AllSamples(id).empty());
  EXPECT_TRUE(Names(dir.path() + "/targets/" + id).empty()) << "purged";
  rig.Run(3s);
  std::vector<model::Sample> fresh = rig.AllSamples(id);
  ASSERT_EQ(fresh.size(), 3u);
  // Numbering starts at 1 again, so nothing of the old route table was left.
  EXPECT_EQ(fresh[0].Route, 1) << "a new route table";

  // The second argument decides about the files: false leaves them for retention to clear up, true
  // deletes the folder at once.
  EXPECT_EQ(rig.e->RemoveTargets({id}, false), 1);
  EXPECT_TRUE(fs::exists(dir.path() + "/targets/" + id + "/routes.bin")) << "kept for retention";
  EXPECT_EQ(rig.e->RemoveTargets({other}, true), 1);
  EXPECT_FALSE(fs::exists(dir.path() + "/targets/" + other));
}

TEST(EngineHistory, RetentionRemovesExpiredFilesAndNothingElse) {
  TempDir dir;
  Rig rig;
  rig.Open(dir.path());
  std::string id = rig.Add();
  // The engine is closed while files are planted, so that it finds them on the next start and does
  // not write to them at the same time.
  rig.e->Close();
  rig.e.reset();

  const int64_t now = UnixMillis(kT0);
  const int64_t day = 86'400'000;
  std::string mine = dir.path() + "/targets/" + id;
  // 20 days before 10 January is 21 December, past the limit for raw rounds; the next one, 3 days
  // back, is 7 January and stays as raw-20260107.bin.
  Plant(mine, now - 20 * day, "raw");   // past KeepRawDays 14
  Plant(mine, now - 3 * day, "raw");
  Plant(mine, now - 100 * day, "m1");   // past KeepDays 90
  Plant(mine, now - 10 * day, "m1");
  Plant(mine, now - 500 * day, "m15");  // past 400 days
  Plant(mine, now - 500 * day, "h1");   // kept for ever
  {
    auto st = openTStore(mine);
    ASSERT_TRUE(st);
    (*st)->appendChange(model::RouteChange{FromUnixMillis(now - 100 * day), 1, 2, std::vector<int64_t>{1}});
    (*st)->appendChange(model::RouteChange{FromUnixMillis(now - day), 2, 1, std::vector<int64_t>{1}});
  }
  // These two folders belong to no target. The first holds only an expired file and should vanish;
  // the second also has an hourly rollup and should stay.
  std::string gone = dir.path() + "/targets/t0000000000aa";
  std::string stays = dir.path() + "/targets/t0000000000bb";
  Plant(gone, now - 30 * day, "raw");
  Plant(stays, now - 30 * day, "raw");
  Plant(stays, now - 30 * day, "h1");

  rig.Open(dir.path());
  // Both changes are still listed, so opening alone does not expire anything.
  ASSERT_EQ(rig.e->RouteChanges(id, {}, {})->size(), 2u);
  rig.e->Flush();  // the first persistence pass runs the retention

  // The planted raw rounds were rolled up when the engine opened the store
  // (their buckets had no record yet); those rollups are not expired.
  EXPECT_EQ(Names(mine), (std::set<std::string>{"raw-20260107.bin", "m1-20251231.bin",
                                                "m1-20260107.bin", "m15-202512.bin", "m15-202601.bin",
                                                "h1-2024.bin", "h1-2025.bin", "h1-2026.bin",
                                                "changes.bin"}));
  EXPECT_FALSE(fs::exists(gone));
  EXPECT_EQ(Names(stays), (std::set<std::string>{"h1-2025.bin"}));
  // Three expired files of the target (raw, m1 and m15) and one raw file in each of the two
  // folders without a target.
  EXPECT_THAT(rig.logs, ::testing::Contains("info: retention removed 5 expired data files"));
  EXPECT_EQ(rig.e->RouteChanges(id, {}, {})->size(), 1u) << "changes older than the rollups go";
  auto first = rig.e->Trace(id, Focus{.All = true});
  ASSERT_TRUE(first);
  // The raw round of 20 days ago is gone, so the start moves up to the one 3 days back.
  EXPECT_EQ(first->From, FromUnixMillis(now - 3 * day)) << "the oldest raw round now";

  rig.e->Close();
  rig.e.reset();
  rig.Open(dir.path());
  // The second engine reads the file afresh, so the old change was removed on disk and not just in
  // memory.
  EXPECT_EQ(rig.e->RouteChanges(id, {}, {})->size(), 1u) << "changes.bin was rewritten";
}

TEST(EngineHistory, OrphanedFoldersAreEmptiedOutsideTheEngineLock) {
  TempDir dir;
  FaultFileEnv files;
  files.skip_sync = true;
  Rig rig;
  rig.files = &files;
  rig.Open(dir.path());
  const int64_t old = UnixMillis(kT0) - 30 * 86'400'000LL;  // past KeepRawDays
  const std::string targets = dir.path() + "/targets/";
  Plant(targets + "t0000000000aa", old, "raw");
  Plant(targets + "t0000000000bb", old, "raw");
  Plant(targets + "t0000000000bb", old, "h1");  // kept for ever: the folder stays
  int removals = 0;
  bool underLock = false;
  files.inject = [&](FileOp op, const std::string& path) -> std::optional<int> {
    if (op != FileOp::kRemove) return std::nullopt;
    ++removals;
    // Sampled at the moment of each removal; one removal with the lock held is enough to set the
    // flag for good.
    underLock = underLock || !EngineTestPeer::LockFree(*rig.e);
    // While its folder is emptied, a target with the same id is added and
    // makes its folder, empty at first.
    if (path.find("t0000000000aa/") != std::string::npos) {
      fs::create_directories(targets + "t0000000000aa");
    }
    return std::nullopt;
  };
  rig.e->Flush();  // the first persistence pass runs the retention
  // One raw file in each folder; the hourly rollup is not touched.
  EXPECT_EQ(removals, 2);
  EXPECT_FALSE(underLock);
  EXPECT_TRUE(fs::is_directory(targets + "t0000000000aa")) << "the new target keeps its folder";
  EXPECT_EQ(Names(targets + "t0000000000bb"), (std::set<std::string>{"h1-2025.bin"}));
  // Exactly these two names: emptying the folders leaves no working folder behind.
  EXPECT_EQ(Names(targets), (std::set<std::string>{"t0000000000aa", "t0000000000bb"}));
  EXPECT_THAT(rig.logs, ::testing::Contains("info: retention removed 2 expired data files"));
}

// Only rollups are planted, no raw rounds, so the count in the answer tells which of the two
// sources was read.
TEST(EngineHistory, LongTraceOfAPersistentTargetComesFromRollups) {
  TempDir dir;
  Rig rig;
  rig.Open(dir.path());
  std::string id = rig.Add();
  rig.e->Close();
  rig.e.reset();
  {
    auto st = openTStore(dir.path() + "/targets/" + id);
    ASSERT_TRUE(st);
    route r{.id = 1, .first = UnixMillis(kT0 - 8h), .dstTTL = 2, .dst = A(kDst), .ips = {A("10.66.0.1"), A(kDst)}};
    (*st)->appendRoute(r);
    // One record a minute for eight hours makes 480, more than the seven-hour window needs.
    for (int64_t s = UnixMillis(kT0 - 8h) / 1000; s < UnixMillis(kT0) / 1000; s += 60) {
      aggRecord rec{.level = 0, .start = s, .route = 1, .hops = {}};
      // 54 of 60 probes are answered, so the sum is 54 * 3000. The record for ttl 0 carries the
      // same figures as the destination at ttl 2.
      rec.hops.push_back(aggHopRec{.ttl = 0, .count = 60, .lost = 6, .min = 2000, .max = 4000,
                                   .sum = 54 * 3000, .p50 = 3000, .p95 = 3900});
      rec.hops.push_back(aggHopRec{.ttl = 1, .count = 60, .lost = 0, .min = 1000, .max = 1500,
                                   .sum = 60 * 1200, .p50 = 1200, .p95 = 1450});
      rec.hops.push_back(aggHopRec{.ttl = 2, .count = 60, .lost = 6, .min = 2000, .max = 4000,
                                   .sum = 54 * 3000, .p50 = 3000, .p95 = 3900});
      (*st)->appendAgg(rec);
    }
  }
  rig.Open(dir.path());
  auto tr = rig.e->Trace(id, Focus{.To = UnixMillis(kT0), .Seconds = 7 * 3600});
  ASSERT_TRUE(tr);
  // 420 minute records of 60 rounds each, 25,200 in all.
  EXPECT_EQ(tr->SampleCount, 7 * 60 * 60);
  EXPECT_EQ(tr->Routes, 1);
  ASSERT_EQ(tr->Route->size(), 2u);
  EXPECT_EQ((*tr->Route)[0].IP, "10.66.0.1");
  // Rollups hold no single latest value, so -1 marks it as absent.
  EXPECT_EQ((*tr->Route)[0].Cur, -1);
  EXPECT_EQ((*tr->Route)[1].IP, kDst);
  // 6 of 60 lost gives 10, and the mean of 3000 µs gives 3 ms below.
  EXPECT_EQ((*tr->Route)[1].PL, 10);
  EXPECT_EQ((*tr->Route)[1].Avg, 3);
  // Six hours is the longest span still read from raw rounds, so the planted rollups must not be
  // counted.
  auto raw = rig.e->Trace(id, Focus{.To = UnixMillis(kT0), .Seconds = 6 * 3600});
  ASSERT_TRUE(raw);
  EXPECT_EQ(raw->SampleCount, 0) << "six hours are read from raw rounds (there are none)";
}

}  // namespace
}  // namespace tarnd::core
