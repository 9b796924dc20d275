/*
 * The load and save functions run here against real files in a temporary folder, because what
 * counts is what remains on disk: names, permissions and bytes. States are compared whole after a
 * round trip, bad input is checked through the log and the copy set aside, and a crash is played
 * by a forked child that kills itself just before the rename. The normalising rules are tested in
 * memory, without a folder.
 */
#include "core/state/state_file.h"

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include <gtest/gtest.h>

#include "core/state/atomic_write.h"

namespace tarnd::core {
namespace {

namespace fs = std::filesystem;

// Each test gets a folder of its own, so files left by one cannot change the names or results
// another sees.
class StateFileTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // `mkdtemp` writes the chosen name over the X characters, so this must be a writable array and
    // not a pointer to a literal.
    char tmpl[] = "/tmp/tarnd-state-XXXXXX";
    dir_ = ::mkdtemp(tmpl);
  }
  void TearDown() override { fs::remove_all(dir_); }
  std::string Read(const std::string& path) {
    std::ifstream f(path);
    std::stringstream ss;
    ss << f.rdbuf();
    return ss.str();
  }
  void Write(const std::string& path, const std::string& data) { std::ofstream(path) << data; }
  std::string dir_;
};

// Differs from the built-in state in targets, aliases and phase, so a round trip that lost one of
// them would fail the comparison. The alias also makes the "aliases" key appear, which an empty
// map would not.
Persisted SomeState() {
  Persisted st = BuiltinState();
  model::Target t;
  t.ID = "t0123456789ab";
  t.Address = "example.com";
  t.IntervalMs = 1000;
  t.Keep = "keep";
  t.ConfigID = "default";
  st.Targets.push_back(t);
  st.Aliases["t0123456789ab"]["192.0.2.1"] = "gw";
  st.Phase = 3;
  return st;
}

TEST_F(StateFileTest, RoundTripsWithIndentedKeysInOrder) {
  Persisted st = SomeState();
  ASSERT_TRUE(SaveStateFile(dir_, st));
  std::string text = Read(dir_ + "/state.json");
  // `rfind` with position 0 can match only at the start, so this is a prefix test.
  EXPECT_EQ(text.rfind("{\n  \"version\": 1,\n  \"settings\": {\n    \"smtp\": {", 0), 0u) << text;
  size_t prev = 0;
  for (const char* key : {"\"configs\"", "\"targets\"", "\"alerts\": []", "\"summaries\"",
                          "\"aliases\"", "\"phase\": 3"}) {
    // The line break and exactly two spaces before the quote match top-level keys only; a nested
    // key of the same name is indented deeper.
    size_t at = text.find(std::string("\n  ") + key);
    ASSERT_NE(at, std::string::npos) << key;
    EXPECT_GT(at, prev) << key;
    prev = at;
  }
  EXPECT_EQ(fs::status(dir_ + "/state.json").permissions() & fs::perms::all,
            fs::perms::owner_read | fs::perms::owner_write);
  LoadedState back = LoadStateFile(dir_, WallTime{}, {});
  EXPECT_EQ(back.st, st);
  EXPECT_TRUE(back.writable);
}

TEST_F(StateFileTest, BadFilesAreKeptAsideAndDefaultsUsed) {
  std::string good = EncodeState(SomeState());
  const std::string bad[] = {good.substr(0, good.size() / 2), "not json", "[1,2]",
                             R"({"targets": {"a": 1}})", R"({"version": "one"})",
                             R"({"settings": {"maxPps": "fast"}})", "",
                             // Numbers beyond int64, written as reals or as
                             // unsigned integers.
                             R"({"version": 111111111111111111111111111111111111})",
                             R"({"version": -1e300})", R"({"version": 18446744073709551615})"};
  // One fixed second for all ten inputs makes the names collide on purpose: the first copy gets
  // the plain name, the second "-2", and the last "-10".
  int64_t secs = 1'700'000'000;
  for (const std::string& data : bad) {
    Write(dir_ + "/state.json", data);
    std::vector<std::string> lines;
    LogFunc log = [&](LogLevel l, std::string_view s) {
      if (l == LogLevel::kError) lines.emplace_back(s);
    };
    LoadedState got = LoadStateFile(dir_, WallTime(std::chrono::seconds(secs)), log);
    EXPECT_EQ(got.st, BuiltinState()) << data;
    ASSERT_EQ(lines.size(), 1u) << data;
    std::string want_prefix = "state.json could not be read and was moved to " + got.corrupt + ": ";
    EXPECT_EQ(lines[0].rfind(want_prefix, 0), 0u) << lines[0];
    EXPECT_FALSE(fs::exists(dir_ + "/state.json"));
    EXPECT_EQ(Read(got.corrupt), data) << "the bad file is kept byte for byte";
  }
  // Same second: earlier copies are never replaced.
  EXPECT_TRUE(fs::exists(dir_ + "/state.corrupt-1700000000.json"));
  EXPECT_TRUE(fs::exists(dir_ + "/state.corrupt-1700000000-2.json"));
}

TEST_F(StateFileTest, UnreadableFileIsNeverOverwritten) {
  // Opening a folder read-only succeeds and the `read` then fails, so the error comes from the
  // read loop. Unlike removed permissions, this also works when the tests run as root.
  fs::create_directory(dir_ + "/state.json");  // exists but cannot be read as a file
  LoadedState got = LoadStateFile(dir_, WallTime{}, {});
  EXPECT_FALSE(got.writable);
  EXPECT_TRUE(fs::is_directory(dir_ + "/state.json"));
}

TEST_F(StateFileTest, CrashBeforeRenameLeavesOldStateIntact) {
  Persisted old_state = SomeState();
  ASSERT_TRUE(SaveStateFile(dir_, old_state));
  std::string before = Read(dir_ + "/state.json");
  Persisted next = old_state;
  next.Phase = 99;
  pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  // The hook kills the child once the temporary file is written but before it is renamed. SIGKILL
  // cannot be caught, so no cleanup code runs. `_exit` is reached only if the hook did not fire,
  // and the parent's WIFSIGNALED check then fails.
  if (pid == 0) {
    (void)SaveStateFile(dir_, next, [](const std::string&) { ::raise(SIGKILL); });
    ::_exit(0);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFSIGNALED(status));
  EXPECT_EQ(Read(dir_ + "/state.json"), before);
  EXPECT_TRUE(fs::exists(dir_ + "/state.json.tmp"));  // the complete new data, never renamed
  // Loading ignores the leftover temporary file, so the state before the crash comes back.
  EXPECT_EQ(LoadStateFile(dir_, WallTime{}, {}).st, old_state);
  // The next save replaces the stale temporary file and wins.
  ASSERT_TRUE(SaveStateFile(dir_, next));
  EXPECT_EQ(LoadStateFile(dir_, WallTime{}, {}).st, next);
  EXPECT_FALSE(fs::exists(dir_ + "/state.json.tmp"));
}

TEST_F(StateFileTest, AtomicWriteFailureRemovesTemporaryAndKeepsOld) {
  // No later write in this test names `f`; reading it at the end shows that they left it alone.
  Write(dir_ + "/f", "old");
  // A folder where the temporary file should go makes the open fail.
  fs::create_directory(dir_ + "/g.tmp");
  EXPECT_FALSE(writeFileAtomic(dir_ + "/g", "new", 0644));
  EXPECT_FALSE(fs::exists(dir_ + "/g"));
  // Neither `sub` nor `deeper` exists yet, so the writer has to create both.
  ASSERT_TRUE(writeFileAtomic(dir_ + "/sub/deeper/f", "x", 0640));
  EXPECT_EQ(Read(dir_ + "/sub/deeper/f"), "x");
  EXPECT_EQ(Read(dir_ + "/f"), "old");
}

TEST(StateNormalize, RestoresBuiltinsAndClampsValues) {
  // A bare `Persisted` instead of `BuiltinState()`, so that the "default" configuration and the
  // "all" summary are really absent and must be put in.
  Persisted st;
  st.Version = 7;
  model::Config other;
  other.ID = "c1";
  other.Name = "Other";
  st.Configs.push_back(other);
  model::Target t;
  t.ID = "t1";
  t.Address = "192.0.2.1";
  t.IntervalMs = 50;
  st.Targets.push_back(t);
  model::Alert jitter;
  jitter.Name = "j";
  jitter.Condition = "jitter";
  // 10000 s is 2 h 46 min 40 s, above the 7200 s limit; the warning expected below leaves out the
  // odd seconds.
  jitter.Seconds = 10000;
  model::Alert count = jitter;
  // Same window, but a condition the limit does not apply to: it keeps its 10000 s and adds no
  // second warning.
  count.Condition = "latency-count";
  st.Alerts = {jitter, count};
  std::vector<std::string> warns;
  NormalizeState(st, [&](LogLevel l, std::string_view s) {
    if (l == LogLevel::kWarn) warns.emplace_back(s);
  });
  EXPECT_EQ(st.Version, 1);
  ASSERT_EQ(st.Configs.size(), 2u);
  // The restored "default" goes in front of "c1" and not behind it.
  EXPECT_EQ(st.Configs[0].ID, "default");
  ASSERT_EQ(st.Summaries.size(), 1u);
  EXPECT_EQ(st.Summaries[0].ID, "all");
  EXPECT_EQ(st.Targets[0].IntervalMs, 100);
  EXPECT_EQ(st.Targets[0].Keep, "keep");
  EXPECT_EQ(st.Targets[0].ConfigID, "default");
  EXPECT_EQ(st.Alerts[0].Seconds, 7200);
  EXPECT_EQ(st.Alerts[1].Seconds, 10000);
  ASSERT_EQ(warns.size(), 1u);
  EXPECT_EQ(warns[0], "alert \"j\": window shortened from 2 h 46 min to 2 h (the most an alert can measure)");
  EXPECT_EQ(st.Settings.MaxPPS, 200);

  // An "all" summary that is already there keeps its edited name: normalising adds what is missing
  // and does not reset what exists.
  Persisted with_all = BuiltinState();
  with_all.Summaries[0].Name = "Mine";
  NormalizeState(with_all, {});
  ASSERT_EQ(with_all.Summaries.size(), 1u);
  EXPECT_EQ(with_all.Summaries[0].Name, "Mine");
}

}  // namespace
}  // namespace tarnd::core
