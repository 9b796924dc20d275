// What reaches the disk and when: the state file after each acknowledged
// change, the errors of a state file that cannot be written, and the order
// of the comment file's writers.
#include <algorithm>
#include <atomic>
#include <filesystem>
#include <fstream>
#include <functional>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "core/engine/engine.h"
#include "core/engine/engine_test_util.h"
#include "core/history/tstore.h"
#include "core/state/state_file.h"

namespace tarnd::core {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

// The engine tests build a Rig over a temporary data folder, change the engine through its public
// calls, then read the state file back or count writes through EngineTestPeer. No test starts the
// engine, so a change reaches the disk through the call that made it or the end of its batch. The
// last test leaves the engine out and lets several threads race to write one store's comments.
const WallTime kT0 = WallTime(std::chrono::seconds(1'750'000'000));

// The engine is declared last and so destroyed first: its log callback holds this Rig and writes
// to logs under log_mu, which must outlive it.
struct Rig {
  TempDir dir;
  std::shared_ptr<FakeClock> clock = std::make_shared<FakeClock>(kT0);
  JobQueue jobs;
  std::mutex log_mu;
  std::vector<std::string> logs;
  std::unique_ptr<Engine> e;

  Rig() { Open(); }
  // Kept apart from the constructor because ASSERT_TRUE returns from its function, which works
  // only where the return type is void. A test also calls it again to open a new engine on the
  // same folder.
  void Open() {
    Options o;
    o.Dir = dir.path();
    o.Clock = clock;
    o.Resolver = std::make_shared<FakeResolver>();
    o.Async = jobs.Async();
    o.Log = [this](LogLevel l, std::string_view s) {
      std::lock_guard lock(log_mu);
      logs.push_back(std::string(LogLevelName(l)) + ": " + std::string(s));
    };
    auto made = Engine::New(o);
    ASSERT_TRUE(made) << made.error().message();
    e = std::move(*made);
  }
  // The state as the file holds it now.
  Persisted OnDisk() { return LoadStateFile(dir.path(), kT0, {}).st; }
  // Counts lines by the prefix the log callback builds: the level name, then the text
  // writeStateLocked logs, which starts with "state: ".
  size_t ErrorLines() {
    std::lock_guard lock(log_mu);
    return std::count_if(logs.begin(), logs.end(),
                         [](const std::string& l) { return l.starts_with("error: state: "); });
  }
};

// The pointer leads into st. With a temporary such as rig.OnDisk() it is good only until the end
// of that full expression.
const model::Target* FindTarget(const Persisted& st, const std::string& address) {
  for (const model::Target& t : st.Targets) {
    if (t.Address == address) return &t;
  }
  return nullptr;
}

TEST(EnginePersist, EachAcknowledgedChangeIsOnDiskWhenTheOperationReturns) {
  Rig rig;  // never started: no periodic save runs
  Engine& e = *rig.e;
  struct Case {
    const char* what;
    std::function<void()> change;
    std::function<bool(const Persisted&)> saved;
  };
  // Filled in by the "add" and "config" cases and read by later ones, so the cases depend on their
  // order and on running against the same engine.
  std::string id, config;
  const Case cases[] = {
      {"add",
       [&] { id = e.AddTarget(AddParams{.Address = "192.0.2.1"})->ID; },
       [&](const Persisted& st) { return FindTarget(st, "192.0.2.1") != nullptr; }},
      {"update",
       [&] {
         model::Target t = *e.GetTarget(id);
         t.Label = "edge";
         ASSERT_TRUE(e.UpdateTarget(t));
       },
       [&](const Persisted& st) { return FindTarget(st, "192.0.2.1")->Label == "edge"; }},
      {"pause",
       [&] { EXPECT_EQ(e.PauseTargets({id}, true), 1); },
       [&](const Persisted& st) { return FindTarget(st, "192.0.2.1")->Paused; }},
      {"settings", [&] { ASSERT_TRUE(e.SetSettings(R"({"maxPps": 321})")); },
       [&](const Persisted& st) { return st.Settings.MaxPPS == 321; }},
      {"config",
       [&] {
         // A new engine already has one configuration, so saving this one makes two and deleting
         // it leaves one. The summaries are counted the same way.
         model::Config slow;
         slow.Name = "slow";
         config = e.SaveConfig(slow)->ID;
       },
       [&](const Persisted& st) { return st.Configs.size() == 2; }},
      {"delete config", [&] { ASSERT_TRUE(e.DeleteConfig(config)); },
       [&](const Persisted& st) { return st.Configs.size() == 1; }},
      {"summary",
       [&] {
         model::Summary core;
         core.Name = "core";
         ASSERT_TRUE(e.SaveSummary(core));
       },
       [&](const Persisted& st) { return st.Summaries.size() == 2; }},
      {"import", [&] { EXPECT_EQ(e.ImportTargets("192.0.2.2\n192.0.2.3\n", {}).Added.size(), 2u); },
       [&](const Persisted& st) { return FindTarget(st, "192.0.2.3") != nullptr; }},
      {"remove", [&] { EXPECT_EQ(e.RemoveTargets({id}, false), 1); },
       [&](const Persisted& st) { return FindTarget(st, "192.0.2.1") == nullptr; }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    c.change();
    EXPECT_TRUE(c.saved(rig.OnDisk()));
    EXPECT_FALSE(EngineTestPeer::Dirty(e));
  }
}

TEST(EnginePersist, BulkChangesWriteOnceAndConcurrentOnesAreAllSaved) {
  Rig rig;
  Engine& e = *rig.e;
  std::string lines;
  for (int i = 1; i <= 50; ++i) lines += "192.0.2." + std::to_string(i) + "\n";
  // Later counts are relative to this one, so writes made while opening the engine do not matter.
  uint64_t before = EngineTestPeer::StateWrites(e);
  ASSERT_EQ(e.ImportTargets(lines, {}).Added.size(), 50u);
  EXPECT_EQ(EngineTestPeer::StateWrites(e), before + 1);
  {
    // The batch is bound to this thread: its adds raise changeSeq_ but skip the commit until the
    // batch is destroyed at the end of the block.
    Engine::SaveBatch batch = e.BatchSaves();
    for (int i = 1; i <= 5; ++i) ASSERT_TRUE(e.AddTarget(AddParams{.Address = "203.0.113." + std::to_string(i)}));
    EXPECT_EQ(EngineTestPeer::StateWrites(e), before + 1);
    // Another thread's change is saved as it returns, with what is pending.
    std::thread([&] { ASSERT_TRUE(e.SetSettings(R"({"maxPps": 321})")); }).join();
    // The other thread has no batch, so it commits at once. The whole state is encoded, so that
    // single write also carries the five adds pending here.
    EXPECT_EQ(EngineTestPeer::StateWrites(e), before + 2);
    // Gives the end of the batch something to save. Without this add savedSeq_ would already equal
    // changeSeq_, and the count would stay at before + 2.
    ASSERT_TRUE(e.AddTarget(AddParams{.Address = "203.0.113.6"}));
  }
  EXPECT_EQ(EngineTestPeer::StateWrites(e), before + 3);
  EXPECT_NE(FindTarget(rig.OnDisk(), "203.0.113.6"), nullptr);
  before = EngineTestPeer::StateWrites(e);

  // Every add of every thread is on disk once its call returned.
  constexpr int kThreads = 4, kEach = 12;
  std::vector<std::thread> threads;
  // Worker threads count their failures here, and the main thread checks the sum once all are
  // joined.
  std::atomic<int> missing{0};
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kEach; ++i) {
        // Gives each add its own address: the last numbers run from 0 to 3 * 12 + 11 = 47.
        std::string address = "198.51.100." + std::to_string(t * kEach + i);
        if (!e.AddTarget(AddParams{.Address = address})) ++missing;
        // Reads the file back for i = 0 and i = 8 only, while other threads may be saving, so a
        // reader has to find a complete file at those moments too.
        if (i % 8 == 0 && FindTarget(rig.OnDisk(), address) == nullptr) ++missing;
      }
    });
  }
  for (std::thread& t : threads) t.join();
  EXPECT_EQ(missing.load(), 0);
  // 50 imported, 6 added around the batch and 4 * 12 = 48 from the threads: 104 targets.
  EXPECT_EQ(rig.OnDisk().Targets.size(), 56u + kThreads * kEach);
  // Adds that overlap may share a write, so the number of writes has only an upper limit.
  EXPECT_LE(EngineTestPeer::StateWrites(e), before + 1 + kThreads * kEach);
}

TEST(EnginePersist, StateFileThatCannotBeWrittenIsReported) {
  struct Case {
    const char* what;
    const char* obstacle;  // a folder at this name inside the data folder
    bool at_start;         // reported from the start on
  };
  const Case cases[] = {
      {"unreadable at start", "state.json", true},
      {"write fails", "state.json.tmp", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Rig rig;
    // The state is read when an engine opens, so the first engine goes before the obstacle is
    // placed, and a second one then meets it.
    rig.e.reset();
    fs::create_directory(rig.dir.path() + "/" + c.obstacle);
    rig.Open();
    Engine& e = *rig.e;
    EXPECT_EQ(e.GetStatus().StateError.empty(), !c.at_start);

    size_t errors = rig.ErrorLines();
    // A failed save does not fail the operation: the change stays in memory, and the failure shows
    // in the log and in StateError.
    ASSERT_TRUE(e.AddTarget(AddParams{.Address = "192.0.2.1"}));
    ASSERT_TRUE(e.SetSettings(R"({"maxPps": 321})"));
    // One line per change, because writeStateLocked advances savedSeq_ even on failure. The commit
    // loop ends there instead of retrying until the write succeeds.
    EXPECT_EQ(rig.ErrorLines(), errors + 2) << "every failed save is logged";
    Status s = e.GetStatus();
    EXPECT_FALSE(s.StateError.empty());
    EXPECT_THAT(ToJson(s), ::testing::HasSubstr("\"stateError\":"));
    EXPECT_TRUE(fs::is_directory(rig.dir.path() + "/" + c.obstacle)) << "left as it is";
    if (!c.at_start) {
      // Once the obstacle is gone the next change saves everything.
      fs::remove(rig.dir.path() + "/" + c.obstacle);
      ASSERT_TRUE(e.SetSettings(R"({"maxPps": 322})"));
      EXPECT_EQ(e.GetStatus().StateError, "");
      // This target was added while writes failed. It is on disk now because a save encodes the
      // whole state, not just the latest change.
      EXPECT_NE(FindTarget(rig.OnDisk(), "192.0.2.1"), nullptr);
    }
  }
}

TEST(CommentsFile, NewestListWinsWhateverTheOrderOfTheWriters) {
  TempDir dir;
  auto store = openTStore(dir.path() + "/t");
  ASSERT_TRUE(store);
  // The ID carries the version, so comparing lists shows which write won.
  auto list = [](uint64_t v) {
    return std::vector<model::Comment>{{.ID = "m" + std::to_string(v), .Target = "t", .T = kT0, .Text = "v"}};
  };
  // Versions handed out in one order, written in another, from many threads.
  constexpr int kThreads = 4, kEach = 8;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = kEach - 1; i >= 0; --i) {
        // Versions are distinct, from 1 to 32, and each thread writes its highest first: thread 3
        // starts with 7 * 4 + 3 + 1 = 32 and ends with 4. Most writes therefore arrive after a
        // newer one.
        uint64_t v = static_cast<uint64_t>(i * kThreads + t + 1);
        (*store)->saveComments(list(v), v);
      }
    });
  }
  for (std::thread& t : threads) t.join();
  EXPECT_EQ((*store)->loadComments(), list(kThreads * kEach));
  (*store)->saveComments(list(3), 3);
  EXPECT_EQ((*store)->loadComments(), list(kThreads * kEach)) << "an older copy never lands";
  for (const auto& entry : fs::directory_iterator(dir.path() + "/t")) {
    EXPECT_EQ(entry.path().filename(), "comments.json") << "no temporary file is left";
  }
}

}  // namespace
}  // namespace tarnd::core
