/*
 * Runs a real engine on a fake clock, resolver and job queue and checks how it starts, stops,
 * keeps its state on disk and works through its loop. The tests take their options from Fixture,
 * and some replace the prober factory, the event sink or the sleep before building the engine.
 * Some never start it and call Step, HandleResult or Tick themselves, on the test's thread. Others
 * call Start, poll in real time for what the engine's loop does, and finish with Cancel and then
 * Wait.
 */
#include "core/engine/engine.h"

#include <atomic>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "core/engine/engine_test_util.h"
#include "core/engine/errors.h"

namespace tarnd::core {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

const WallTime kT0 = WallTime(std::chrono::seconds(1'750'000'000));

// The log callback in Opts refers back to this object, so it has to outlive the engine: tests
// declare it first. The clock is shared with the engine, which lets a test move time after the
// engine is built.
struct Fixture {
  std::shared_ptr<FakeClock> clock = std::make_shared<FakeClock>(kT0);
  std::shared_ptr<FakeResolver> resolver = std::make_shared<FakeResolver>();
  JobQueue jobs;
  std::mutex log_mu;
  std::vector<std::string> logs;

  Options Opts(const std::string& dir = "") {
    Options o;
    o.Dir = dir;
    o.Clock = clock;
    o.Resolver = resolver;
    o.Async = jobs.Async();
    o.Log = [this](LogLevel l, std::string_view s) {
      std::lock_guard lock(log_mu);
      logs.push_back(std::string(LogLevelName(l)) + ": " + std::string(s));
    };
    return o;
  }
  std::unique_ptr<Engine> Make(const std::string& dir = "") {
    auto e = Engine::New(Opts(dir));
    EXPECT_TRUE(e) << e.error().message();
    return std::move(*e);
  }
};

// Waits (bounded) until `pred` holds.
bool Eventually(const std::function<bool()>& pred) {
  // 2000 tries 5 ms apart are at least 10 s of real time, since the fake clock stands still unless
  // a test moves it. One more check follows the last sleep.
  for (int i = 0; i < 2000; ++i) {
    if (pred()) return true;
    std::this_thread::sleep_for(5ms);
  }
  return pred();
}

TEST(EngineLifecycle, StartsWithoutProberAndStopsInOrder) {
  Fixture f;
  TempDir dir;
  auto e = f.Make(dir.path());
  EXPECT_TRUE(e->Wait(0ns)) << "never started";
  Context ctx = Context::Background().WithCancel();
  ASSERT_TRUE(e->Start(ctx));
  Expected<void> again = e->Start(ctx);
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().message(), "already running");
  // A missing prober does not prevent the start: the engine runs, and the reason is shown in the
  // status and as the last note of the capabilities.
  Status s = e->GetStatus();
  EXPECT_TRUE(s.Running);
  EXPECT_EQ(s.ProberError, "no prober in this build");
  ASSERT_FALSE(s.Caps.Notes.empty());
  EXPECT_EQ(s.Caps.Notes.back(), "Probing is unavailable: no prober in this build");
  EXPECT_EQ(s.Mode, "child");
  EXPECT_EQ(s.Version, "dev");

  ASSERT_TRUE(e->AddTarget(AddParams{.Address = "192.0.2.1"}));
  ASSERT_TRUE(fs::exists(dir.path() + "/state.json")) << "saved with the change";
  // The file is deleted so that its return shows who wrote it: Close must leave a running engine
  // alone, while the stop after Cancel has to save before Wait returns.
  fs::remove(dir.path() + "/state.json");
  e->Close();  // running: does nothing
  EXPECT_FALSE(fs::exists(dir.path() + "/state.json"));
  ctx.Cancel();
  ASSERT_TRUE(e->Wait(30s));
  EXPECT_FALSE(e->GetStatus().Running);
  std::ifstream in(dir.path() + "/state.json");
  std::string text((std::istreambuf_iterator<char>(in)), {});
  EXPECT_THAT(text, ::testing::HasSubstr("\"address\": \"192.0.2.1\""));
}

TEST(EngineLifecycle, FailingProberIsReportedAndLogged) {
  Fixture f;
  Options o = f.Opts();
  // Start succeeds even when the factory fails: the message goes unchanged to the status, and with
  // a prefix to the log.
  o.NewProber = [](bool, std::shared_ptr<probe::ResultQueue>, LogFunc, std::chrono::nanoseconds)
      -> Expected<std::unique_ptr<probe::Prober>> { return Fail("raw sockets need root"); };
  auto e = std::move(*Engine::New(o));
  Context ctx = Context::Background().WithCancel();
  ASSERT_TRUE(e->Start(ctx));
  EXPECT_EQ(e->GetStatus().ProberError, "raw sockets need root");
  ctx.Cancel();
  ASSERT_TRUE(e->Wait(30s));
  EXPECT_THAT(f.logs, ::testing::Contains("error: the prober could not start: raw sockets need root"));
}

TEST(EngineLifecycle, RestartRestoresEverything) {
  Fixture f;
  TempDir dir;
  std::vector<model::TargetState> before;
  std::vector<model::Config> configs;
  {
    // The block ends the first engine before a second one opens the same folder. The fake clock
    // does not move in between, so the target states can be compared whole.
    auto e = f.Make(dir.path());
    model::Config slow;
    slow.Name = "Slow";
    slow.TimeoutMs = 9000;
    Expected<model::Config> c = e->SaveConfig(slow);
    ASSERT_TRUE(c);
    ASSERT_TRUE(e->AddTarget(AddParams{.Address = "Example.COM. home", .ConfigID = c->ID,
                                       .FollowIP = true}));
    ASSERT_TRUE(e->AddTarget(AddParams{.Address = "ipv6:dual.example", .IntervalMs = 50}));
    Expected<model::Target> paused = e->AddTarget(AddParams{.Address = "[2001:db8::9]"});
    ASSERT_TRUE(paused);
    EXPECT_EQ(e->PauseTargets({paused->ID}, true), 1);
    ASSERT_TRUE(e->SetSettings(R"({"maxPps": 500, "smtp": {"host": "mail.example", "password": "pw"}})"));
    before = e->Targets();
    configs = e->Configs();
    e->Close();
  }
  auto e = f.Make(dir.path());
  EXPECT_EQ(e->Targets(), before);
  EXPECT_EQ(e->Configs(), configs);
  model::Settings s = e->Settings();
  EXPECT_EQ(s.MaxPPS, 500);
  EXPECT_EQ(s.Smtp.Password, "********");
  ASSERT_EQ(before.size(), 3u);
  // The text added was split at the space: the name is put in lower case without its final dot,
  // and the rest becomes the label.
  EXPECT_EQ(before[0].Address, "example.com");
  EXPECT_EQ(before[0].Label, "home");
  EXPECT_EQ(before[1].Address, "ipv6:dual.example");
  EXPECT_EQ(before[1].Family, "6");
  // An interval of 50 ms was asked for; it is raised to 100.
  EXPECT_EQ(before[1].IntervalMs, 100);
  EXPECT_EQ(before[2].State, "paused");
  // Phases keep spreading after a restart: the counter was saved.
  Expected<model::Target> more = e->AddTarget(AddParams{.Address = "192.0.2.50"});
  ASSERT_TRUE(more);
  EXPECT_NE(EngineTestPeer::Phase(*e, more->ID), EngineTestPeer::Phase(*e, before[0].ID));
}

TEST(EngineLifecycle, PurgingRemovesTheTargetsFolder) {
  Fixture f;
  TempDir dir;
  auto e = f.Make(dir.path());
  auto keep = e->AddTarget(AddParams{.Address = "192.0.2.1"});
  auto gone = e->AddTarget(AddParams{.Address = "192.0.2.2"});
  ASSERT_TRUE(keep && gone);
  for (const auto& id : {keep->ID, gone->ID}) {
    // Made by hand, at the path storeDirFor builds, so both folders hold something when the
    // targets go. The second argument of RemoveTargets decides whether the folder is deleted with
    // the target.
    fs::create_directories(dir.path() + "/targets/" + id);
    std::ofstream(dir.path() + "/targets/" + id + "/raw") << "x";
  }
  EXPECT_EQ(e->RemoveTargets({keep->ID}, false), 1);
  EXPECT_EQ(e->RemoveTargets({gone->ID}, true), 1);
  EXPECT_TRUE(fs::exists(dir.path() + "/targets/" + keep->ID + "/raw"));
  EXPECT_FALSE(fs::exists(dir.path() + "/targets/" + gone->ID));
}

TEST(EngineLifecycle, CorruptStateFileIsKeptAndEngineStarts) {
  Fixture f;
  TempDir dir;
  // Cut off after the opening bracket, so it cannot be parsed. The engine starts without targets
  // all the same.
  std::ofstream(dir.path() + "/state.json") << "{\"targets\": [";
  auto e = f.Make(dir.path());
  // The suffix is the clock's time in seconds, here kT0.
  std::string moved = dir.path() + "/state.corrupt-1750000000.json";
  EXPECT_TRUE(fs::exists(moved));
  ASSERT_EQ(f.logs.size(), 1u);
  // rfind with position 0 tests for a prefix; the rest of the message is left open.
  EXPECT_EQ(f.logs[0].rfind("error: state.json could not be read and was moved to " + moved + ": ", 0), 0u);
  EXPECT_EQ(e->Configs().size(), 1u);
  EXPECT_TRUE(e->Targets().empty());
}

// A flood of results is handled in batches of at most 512 under one lock
// each (so other callers get the lock in between), every result once.
TEST(EngineLoop, HandlesResultFloodInBoundedBatches) {
  Fixture f;
  std::shared_ptr<probe::ResultQueue> queue;
  // Declared before the engine because the prober keeps a reference to it, and atomic because the
  // prober may be closed on another thread. It must be set by the time Wait returns.
  std::atomic<bool> closed{false};
  class NullProber final : public probe::Prober {
   public:
    explicit NullProber(std::atomic<bool>& closed) : closed_(closed) {}
    probe::Caps Caps() const override { return {}; }
    Expected<void> Close() override {
      closed_ = true;
      return {};
    }
    Expected<void> Send(const probe::Request&) override { return {}; }

   private:
    std::atomic<bool>& closed_;
  };
  Options o = f.Opts();
  o.NewProber = [&](bool, std::shared_ptr<probe::ResultQueue> q, LogFunc, std::chrono::nanoseconds)
      -> Expected<std::unique_ptr<probe::Prober>> {
    // The factory runs within Start and is where the test gets hold of the engine's queue.
    queue = q;
    return std::unique_ptr<probe::Prober>(new NullProber(closed));
  };
  auto e = std::move(*Engine::New(o));
  Context ctx = Context::Background().WithCancel();
  ASSERT_TRUE(e->Start(ctx));
  ASSERT_TRUE(queue);
  constexpr uint64_t kResults = 50'000;
  // There are no targets, so the tags belong to no probe, yet each result counts. At 512 a batch,
  // 50,000 results need at least 98 batches (97 * 512 = 49,664).
  for (uint64_t i = 0; i < kResults; ++i) {
    probe::Result r;
    r.Tag = i + 1;
    r.Kind = "timeout";
    ASSERT_EQ(queue->Push(r), probe::PushStatus::kPushed);
  }
  ASSERT_TRUE(Eventually([&] { return EngineTestPeer::Results(*e) == kResults; }));
  EXPECT_LE(EngineTestPeer::MaxResultsInPass(*e), 512u);
  ctx.Cancel();
  ASSERT_TRUE(e->Wait(30s));
  EXPECT_TRUE(closed);
}

TEST(EngineLoop, TickEmitsOneEventPerTickInTargetOrder) {
  Fixture f;
  std::vector<std::pair<std::string, std::string>> events;
  Options o = f.Opts();
  o.Emit = [&](std::string_view name, const std::string& payload) {
    // The engine is not started, so Tick calls this on the test's thread and the list needs no
    // lock.
    events.emplace_back(std::string(name), payload);
  };
  auto e = std::move(*Engine::New(o));
  auto a = e->AddTarget(AddParams{.Address = "192.0.2.1"});
  // The name stays unresolved because the resolver was given no answer and the test does not run
  // the queued jobs. The payload below is compared as a whole, so the order of its fields and of
  // the targets counts.
  auto b = e->AddTarget(AddParams{.Address = "unresolved.example", .Paused = false});
  ASSERT_TRUE(a && b);
  e->Tick(kT0);
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].first, "tick");
  EXPECT_EQ(events[0].second,
            "{\"pps\":0,\"pending\":0,\"overscheduled\":0,\"targets\":["
            "{\"id\":\"" + a->ID + "\",\"cur\":0,\"pl\":0,\"avg\":0,\"state\":\"ok\"},"
            "{\"id\":\"" + b->ID + "\",\"cur\":0,\"pl\":0,\"avg\":0,\"state\":\"resolving\"}]}");
}

// The target order is kept between ticks: every add and removal must show
// in the next tick, the target list and the export alike.
TEST(EngineLoop, TargetOrderFollowsAddsAndRemovals) {
  Fixture f;
  std::string tick;
  Options o = f.Opts();
  o.Emit = [&](std::string_view name, const std::string& payload) {
    if (name == "tick") tick = payload;
  };
  auto e = std::move(*Engine::New(o));
  auto tickIDs = [&] {
    e->Tick(kT0);
    std::vector<std::string> ids;
    const std::string key = "\"id\":\"";
    // Each hit moves at past the key, to the first character of the id, which ends at the next
    // quote; the search goes on from there.
    for (size_t at = tick.find(key); at != std::string::npos; at = tick.find(key, at)) {
      at += key.size();
      ids.push_back(tick.substr(at, tick.find('"', at) - at));
    }
    return ids;
  };
  auto listIDs = [&] {
    std::vector<std::string> ids;
    for (const model::TargetState& s : e->Targets()) ids.push_back(s.ID);
    return ids;
  };
  std::vector<std::string> want;
  auto add = [&](const std::string& address) {
    auto t = e->AddTarget(AddParams{.Address = address});
    ASSERT_TRUE(t);
    want.push_back(t->ID);
  };
  EXPECT_THAT(tickIDs(), testing::IsEmpty());
  add("192.0.2.1");
  add("192.0.2.2");
  add("192.0.2.3");
  EXPECT_EQ(tickIDs(), want);
  // Taking out the middle one must keep the order of the others, and the next add goes to the end
  // instead of filling the gap.
  EXPECT_EQ(e->RemoveTargets({want[1]}, false), 1);
  want.erase(want.begin() + 1);
  EXPECT_EQ(tickIDs(), want);
  add("192.0.2.4");
  EXPECT_EQ(tickIDs(), want);
  EXPECT_EQ(listIDs(), want);
  EXPECT_EQ(e->ExportTargets(), "192.0.2.1\n192.0.2.3\n192.0.2.4\n");
  EXPECT_EQ(e->RemoveTargets(want, false), 3);
  EXPECT_THAT(tickIDs(), testing::IsEmpty());
  EXPECT_THAT(listIDs(), testing::IsEmpty());
}

TEST(EngineLoop, RunningLoopTicksWithTheClock) {
  Fixture f;
  std::mutex mu;
  int ticks = 0;
  Options o = f.Opts();
  o.Emit = [&](std::string_view name, const std::string&) {
    std::lock_guard lock(mu);
    if (name == "tick") ++ticks;
  };
  auto e = std::move(*Engine::New(o));
  Context ctx = Context::Background().WithCancel();
  ASSERT_TRUE(e->Start(ctx));
  auto count = [&] {
    std::lock_guard lock(mu);
    return ticks;
  };
  // The first tick comes without the clock moving; after that, one second of fake time gives one
  // tick.
  ASSERT_TRUE(Eventually([&] { return count() == 1; }));
  for (int want = 2; want <= 3; ++want) {
    f.clock->Advance(1s);
    ASSERT_TRUE(Eventually([&] { return count() == want; })) << want;
  }
  // If the loop waited for the old time to come round again, it would need ten more seconds of
  // fake time, which the test does not supply.
  f.clock->Advance(-10s);  // the clock went back: ticks go on
  ASSERT_TRUE(Eventually([&] { return count() == 4; }));
  ctx.Cancel();
  ASSERT_TRUE(e->Wait(30s));
}

TEST(EngineLoop, SampleEventsComeAtMostOncePerSecond) {
  // Answers arrive late (a slow path), so every round is recorded well after
  // its planned start; the ticks announce the rounds held back meanwhile.
  struct Sent {
    probe::Request req;
    WallTime at;
  };
  class SlowPathProber final : public probe::Prober {
   public:
    SlowPathProber(std::vector<Sent>& sent, FakeClock& clock) : sent_(sent), clock_(clock) {}
    probe::Caps Caps() const override { return {}; }
    Expected<void> Close() override { return {}; }
    Expected<void> Send(const probe::Request& r) override {
      sent_.push_back({r, clock_.Now()});
      return {};
    }

   private:
    std::vector<Sent>& sent_;
    FakeClock& clock_;
  };
  // At 300 ms a probe sent in step 4 is answered in step 7; at 900 ms the answers span several
  // rounds, as one is due each 100 ms.
  for (auto delay : {0ms, 300ms, 900ms}) {
    SCOPED_TRACE(delay.count());
    Fixture f;
    std::vector<WallTime> emitted;
    Options o = f.Opts();
    o.Emit = [&](std::string_view name, const std::string&) {
      if (name == "sample") emitted.push_back(f.clock->Now());
    };
    auto e = std::move(*Engine::New(o));
    std::vector<Sent> sent;
    EngineTestPeer::SetProber(*e, std::make_unique<SlowPathProber>(sent, *f.clock));
    const IpAddr router = *IpAddr::Parse("10.66.0.1");
    ASSERT_TRUE(e->AddTarget(AddParams{.Address = "192.0.2.1", .IntervalMs = 100}));
    for (int step = 0; step < 100; ++step, f.clock->Advance(100ms)) {
      const WallTime now = f.clock->Now();
      e->Step(now);
      // The predicate does the answering: it is applied once to each waiting probe, and returning
      // true drops that probe, so none is answered twice.
      std::erase_if(sent, [&](const Sent& s) {
        if (now - s.at < delay) return false;
        probe::Result r;
        r.Tag = s.req.Tag;
        r.TTL = s.req.TTL;
        r.Sent = s.at;
        r.RTT = now - s.at;
        r.Kind = std::string(s.req.TTL == 1 ? probe::kKindTTL : probe::kKindReply);
        r.From = s.req.TTL == 1 ? router : s.req.Dst;
        e->HandleResult(r);
        return true;
      });
      if (step % 10 == 0) e->Tick(now);
    }
    // Without a minimum, the check of the gaps would pass on an empty list.
    ASSERT_GE(emitted.size(), 8u) << "rounds were recorded and announced";
    for (size_t i = 1; i < emitted.size(); ++i) {
      EXPECT_GE(emitted[i] - emitted[i - 1], 1s) << "events " << i - 1 << " and " << i;
    }
  }
}

TEST(EngineLoop, ReadsTheAnswersItselfWhenTheProberHandsThemOver) {
  // A prober whose answers wait behind a descriptor, as a socket's would:
  // the loop polls it, reads them on its own thread, and results that
  // another thread pushes (a timeout, say) still wake it.
  class HandOverProber final : public probe::Prober {
   public:
    explicit HandOverProber(std::shared_ptr<probe::ResultQueue> q) : q_(std::move(q)) {
      wake_ = std::move(*WakeFd::Open());
    }
    probe::Caps Caps() const override { return {}; }
    Expected<void> Close() override { return {}; }
    Expected<void> Send(const probe::Request& r) override {
      std::lock_guard lock(mu);
      // The thread copies the queue pointer and the request, so it uses nothing of the prober,
      // which may be gone before the detached thread ends.
      if (r.TTL == 2) {
        // Lost: its timeout comes from another thread.
        std::thread([q = q_, r] {
          probe::Result res;
          res.Tag = r.Tag;
          res.TTL = r.TTL;
          res.Kind = std::string(probe::kKindTimeout);
          q->TryPush(res);
        }).detach();
        return {};
      }
      waiting.push_back(r);
      wake_.Wake();
      return {};
    }
    // Handing over the descriptor asks the engine to poll it and to call ReadAnswers when it is
    // readable.
    int TakeAnswerReading() override { return wake_.fd(); }
    void ReadAnswers() override {
      std::lock_guard lock(mu);
      // Cleared under the lock that Send holds while it queues and wakes, so a request added later
      // raises the descriptor again and is not left waiting.
      wake_.Clear();
      readers.push_back(std::this_thread::get_id());
      for (const probe::Request& r : waiting) {
        probe::Result res;
        res.Tag = r.Tag;
        res.TTL = r.TTL;
        res.RTT = 2ms;
        res.Kind = std::string(r.TTL == 1 ? probe::kKindTTL : probe::kKindReply);
        res.From = r.TTL == 1 ? *IpAddr::Parse("10.66.0.1") : r.Dst;
        q_->TryPush(res);
      }
      waiting.clear();
    }
    std::mutex mu;
    std::vector<probe::Request> waiting;
    std::vector<std::thread::id> readers;

   private:
    std::shared_ptr<probe::ResultQueue> q_;
    WakeFd wake_;
  };
  Fixture f;
  Options o = f.Opts();
  HandOverProber* prober = nullptr;
  o.NewProber = [&](bool, std::shared_ptr<probe::ResultQueue> q, LogFunc,
                    std::chrono::nanoseconds) -> Expected<std::unique_ptr<probe::Prober>> {
    auto p = std::make_unique<HandOverProber>(std::move(q));
    // Ownership goes to the engine; this plain pointer is for looking in while the prober lives,
    // so it is not used after Cancel.
    prober = p.get();
    return std::unique_ptr<probe::Prober>(std::move(p));
  };
  auto e = std::move(*Engine::New(o));
  Context ctx = Context::Background().WithCancel();
  ASSERT_TRUE(e->Start(ctx));
  ASSERT_NE(prober, nullptr);
  auto added = e->AddTarget(AddParams{.Address = "192.0.2.1", .IntervalMs = 100});
  ASSERT_TRUE(added);
  // Every round sends TTLs 1 to 3 (the destination answers at 3 after the
  // first round); their results come through both paths.
  ASSERT_TRUE(Eventually([&] {
    // The condition moves the clock itself: each poll adds 50 ms, so a round falls due every
    // second poll, and the sleep between polls gives the loop real time to run.
    f.clock->Advance(50ms);
    return EngineTestPeer::RingLen(*e, added->ID) >= 5;
  }));
  {
    std::lock_guard lock(prober->mu);
    ASSERT_FALSE(prober->readers.empty());
    for (std::thread::id id : prober->readers) {
      EXPECT_EQ(id, prober->readers.front()) << "one thread reads the answers";
      EXPECT_NE(id, std::this_thread::get_id());
    }
  }
  ctx.Cancel();
  ASSERT_TRUE(e->Wait(30s));
}

TEST(EngineLoop, PersistenceTaskSavesOnlyWhatChanged) {
  Fixture f;
  TempDir dir;
  std::mutex mu;
  std::condition_variable cv;
  int sleeps = 0;
  int released = 0;
  Options o = f.Opts(dir.path());
  // Each period of the persistence task ends when the test says so.
  o.Sleep = [&](const Context& ctx, std::chrono::nanoseconds d) -> Expected<void> {
    EXPECT_EQ(d, 5s);
    std::unique_lock lock(mu);
    // Call number my returns once released has reached it, so a release given early is not lost.
    // The wait is cut into pieces of 10 ms because neither Cancel nor a release signals the
    // condition variable.
    int my = ++sleeps;
    cv.notify_all();
    while (released < my) {
      if (ctx.Done()) return Fail("context canceled");
      cv.wait_for(lock, 10ms);
    }
    return {};
  };
  auto e = std::move(*Engine::New(o));
  Context ctx = Context::Background().WithCancel();
  ASSERT_TRUE(e->Start(ctx));
  auto release_and_wait = [&] {
    std::unique_lock lock(mu);
    // Ends one period, then waits until the task sleeps again, which shows that its work for the
    // period is done. In the first call released becomes 1, sleep 1 returns, the task saves, and
    // sleep 2 makes 2 > 1.
    ++released;
    return cv.wait_for(lock, 30s, [&] { return sleeps > released; });
  };
  ASSERT_TRUE(e->AddTarget(AddParams{.Address = "192.0.2.1"}));
  ASSERT_TRUE(release_and_wait());
  std::string path = dir.path() + "/state.json";
  ASSERT_TRUE(fs::exists(path));
  // With the file gone, a save in the second period would bring it back.
  fs::remove(path);
  ASSERT_TRUE(release_and_wait());
  EXPECT_FALSE(fs::exists(path)) << "nothing changed, nothing written";
  ctx.Cancel();
  ASSERT_TRUE(e->Wait(30s));
}

}  // namespace
}  // namespace tarnd::core
