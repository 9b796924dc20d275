// Alert actions through a real engine: each type tested once through the
// test operation, the rules that keep files inside the output folders, and
// queued actions running as tasks of their own and reporting as alert
// events.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <sstream>

#include <fmt/format.h>
#include <fmt/ranges.h>
#include <nlohmann/json.hpp>

#include "core/engine/engine.h"
#include "core/engine/engine_test_util.h"
#include "core/engine/errors.h"
#include "core/testing/tls_peer.h"

// The cases name only the action fields they use.
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

namespace tarnd::core {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// The fake clock starts here and moves only when a test calls Advance, so timers fire on demand
// and not with real time.
const WallTime kT0 = WallTime(std::chrono::seconds(1'750'000'000));

// A file that cannot be opened yields an empty string and no error. Checks for expected text then
// fail by themselves, but a check that some text is absent would pass, so it needs other proof
// that the file exists.
std::string Slurp(const fs::path& p) {
  std::ifstream in(p);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Each test gets an engine on a data folder of its own, with one target. Emitted events and log
// lines are collected under mu_, because queued actions report from their own threads while the
// test reads.
class Actions : public ::testing::Test {
 protected:
  void SetUp() override { Make(false); }
  // The engine's callbacks use mu_, events_ and logs_. mu_ and events_ are declared after engine_
  // and so would be destroyed before it; ending the engine here keeps them alive for its last
  // calls.
  void TearDown() override { engine_.reset(); }
  // Replaces the engine but keeps the data folder and the clock, so files left by the earlier
  // engine are still there. The old engine ends first, so two of them never work on one folder.
  // target_ then names the newly added target.
  void Make(bool privileged) {
    engine_.reset();
    Options o;
    o.Dir = dir_.path() + "/data";
    o.Clock = clock_;
    // Actions start as tasks on threads of their own, as in the product.
    o.Privileged = privileged;
    // LinksOf refuses symbolic links when either Privileged or the service mode is set; the two
    // are switched together here.
    o.Mode = privileged ? "service" : "child";
    // Runs on whichever thread emits. Alert events leave with the engine lock held, so this may
    // only record and must not call back into the engine. Parsing here also means that a payload
    // that is not JSON cannot go unnoticed.
    o.Emit = [this](std::string_view name, const std::string& payload) {
      std::lock_guard lock(mu_);
      events_.emplace_back(std::string(name), nlohmann::json::parse(payload));
    };
    // The functions are handed over at this moment: a test that sets exec_ or sleep_ has to call
    // Make again for the engine to use them.
    o.Exec = exec_;
    o.Sleep = sleep_;
    o.Log = [this](LogLevel, std::string_view text) {
      std::lock_guard lock(mu_);
      logs_.emplace_back(text);
    };
    engine_ = std::move(*Engine::New(o));
    // The label holds blanks, a semicolon and a command substitution on purpose: it has to come
    // through messages and program arguments unchanged and unsplit. The address belongs to a block
    // reserved for documentation.
    Expected<model::Target> t =
        engine_->AddTarget({.Address = "192.0.2.1", .Label = "Office gw; rm -rf / $(id)"});
    ASSERT_TRUE(t);
    target_ = t->ID;
  }
  // Tests action `a` of an unsaved alert named "Draft".
  Expected<TestResult> Test(model::Action a) {
    // The alert has no ID, so testAlert finds no target it is attached to and takes the first of
    // the sorted ones. A draft that validateAction rejects comes back as an error; an action that
    // runs and fails comes back as a result with ok false.
    model::Alert al;
    al.Name = "Draft";
    al.Condition = "unreachable";
    al.Actions = std::vector<model::Action>{std::move(a)};
    return engine_->TestAlertDraft(0, al);
  }
  // Returns copies made under mu_, so the caller can walk them while actions go on recording. It
  // must not be called with mu_ held, since the mutex is not recursive.
  std::vector<nlohmann::json> Events(std::string_view name) {
    std::lock_guard lock(mu_);
    std::vector<nlohmann::json> out;
    for (const auto& [n, p] : events_) {
      if (n == name) out.push_back(p);
    }
    return out;
  }
  std::string Data() const { return dir_.path() + "/data"; }

  TempDir dir_;
  std::shared_ptr<FakeClock> clock_ = std::make_shared<FakeClock>(kT0);
  ExecFunc exec_;
  SleepFunc sleep_;
  std::vector<std::string> logs_;  // guarded by mu_
  std::unique_ptr<Engine> engine_;
  std::string target_;
  std::mutex mu_;
  std::vector<std::pair<std::string, nlohmann::json>> events_;
};

// All rows run on one engine, so later rows see what earlier ones did; the checks after the loop
// count the traces left by the whole table.
TEST_F(Actions, EachTypeThroughTheTest) {
  // Saved first because the summary rows below need its ID.
  Expected<model::Summary> sum = engine_->SaveSummary({.Name = "Watched"});
  ASSERT_TRUE(sum);
  struct Case {
    model::Action action;
    bool ok;
    // Only the start is compared, since comment IDs, paths and file names follow it.
    const char* message;  // a prefix
  };
  // The order matters for the route rows: the first sets FinalHopOnly, the second finds it already
  // set and changes nothing, the third leaves FinalOnly false and so switches back. The paths with
  // ".." are accepted but end up inside the output folders, as the checks on logs/alerts.log and
  // exports/up show.
  const Case cases[] = {
      {{.Type = "sound", .Sound = "bell"}, true, "sound bell"},
      {{.Type = "sound"}, true, "sound buzzer"},
      {{.Type = "notify", .Body = "{{Target}} is {{State}}"}, true, "notification"},
      {{.Type = "comment"}, true, "comment m"},
      {{.Type = "log", .File = "x/../../alerts.log"}, true, "logged to "},
      {{.Type = "route", .FinalOnly = true}, true, "switched to final hop only"},
      {{.Type = "route", .FinalOnly = true}, true, "route mode unchanged"},
      {{.Type = "route"}, true, "switched to the full route"},
      {{.Type = "summary", .Summary = sum->ID}, true, "added to summary"},
      {{.Type = "summary", .Summary = sum->ID}, true, "added to summary"},  // already there
      {{.Type = "summary", .Summary = "all"}, false, "the All Targets summary always lists every target"},
      {{.Type = "export", .Format = "CSV", .Folder = "out"}, true, "exported "},
      {{.Type = "export", .Format = "ndjson", .Folder = "out"}, true, "exported "},
      {{.Type = "export", .Format = "xml", .Folder = "out"}, false, "unknown export format \"xml\""},
      {{.Type = "report", .Folder = "../up"}, true, "report written to "},
      {{.Type = "report", .Folder = "up/"}, false, "\"up/\" does not end in a file or folder name"},
      {{.Type = "launch", .Command = "/bin/true"}, false,
       "launching programs is turned off (Settings → Allow launch)"},
      {{.Type = "email", .To = "a@example.org"}, false, "no mail server is set (Settings → Email)"},
  };
  for (const Case& c : cases) {
    Expected<TestResult> r = Test(c.action);
    // An error here would mean that the request itself was refused. The failing rows, such as the
    // xml format, therefore get past validateAction and fail only while the action runs, which
    // shows in ok.
    ASSERT_TRUE(r) << c.action.Type << ": " << r.error().message();
    EXPECT_EQ(r->ok, c.ok) << c.action.Type << ": " << r->message;
    EXPECT_TRUE(r->message.starts_with(c.message)) << c.action.Type << ": " << r->message;
  }
  // What they did.
  size_t exports = 0;
  // The iterator throws if the folder is missing, so this also proves that the export created it.
  for (const auto& e : std::filesystem::directory_iterator(Data() + "/exports/out")) {
    std::string name = e.path().filename().string();
    EXPECT_TRUE(name.starts_with("alert-")) << name;
    std::string body = Slurp(e.path().string());
    // The three leading bytes are the UTF-8 byte order mark, which tells spreadsheet programs the
    // encoding.
    if (name.ends_with(".csv")) EXPECT_TRUE(body.starts_with("\xEF\xBB\xBF# Tarnlight export,")) << body;
    if (name.ends_with(".ndjson")) EXPECT_TRUE(body.starts_with("{\"type\":\"header\"")) << body;
    ++exports;
  }
  // Of the three export rows only the CSV and ndjson ones leave a file; fileAction turns down xml
  // before it opens the folder.
  EXPECT_EQ(exports, 2u);
  std::vector<nlohmann::json> sounds = Events("sound");
  // No waiting is needed: a tested action runs on the calling thread, so its event is recorded
  // before the call returns.
  ASSERT_EQ(sounds.size(), 2u);
  EXPECT_EQ(sounds[0]["name"], "bell");
  EXPECT_EQ(sounds[0]["alert"], "Draft");
  EXPECT_EQ(sounds[0]["target"], "Office gw; rm -rf / $(id)");
  EXPECT_EQ(sounds[0]["targetId"], target_);
  std::vector<nlohmann::json> notes = Events("notify");
  ASSERT_EQ(notes.size(), 1u);
  // testAlert overwrites State with "test" after the other variables are filled, so a test can be
  // told from a real alert, whose State would be "firing".
  EXPECT_EQ(notes[0]["title"], "Draft: test");
  EXPECT_EQ(notes[0]["body"], "Office gw; rm -rf / $(id) is test");
  EXPECT_EQ(notes[0]["state"], "test");
  Expected<std::vector<model::Comment>> comments = engine_->Comments(target_, {}, {});
  ASSERT_TRUE(comments);
  ASSERT_EQ(comments->size(), 1u);
  // This is the default text of commentAction, "{{AlertName}} {{State}}: {{Condition}}", with the
  // condition replaced by the fixed description of a test.
  EXPECT_EQ((*comments)[0].Text, "Draft test: test of the alert action");
  EXPECT_TRUE((*comments)[0].Auto);
  const std::string log = Slurp(Data() + "/logs/alerts.log");
  // The search starts after the time stamp, so its format does not matter. Latency and PacketLoss
  // expand to nothing here, which leaves two blanks in "latency  ms" and a bare percent sign.
  EXPECT_TRUE(log.find("\tDraft\ttest\tOffice gw; rm -rf / $(id) (192.0.2.1)\tlatency  ms\tloss %\t"
                       "test of the alert action\n") != std::string::npos)
      << log;
  EXPECT_TRUE(fs::is_directory(Data() + "/exports/out"));
  size_t reports = 0;
  for (const auto& e : std::filesystem::directory_iterator(Data() + "/exports/up")) {
    const std::string name = e.path().filename().string();
    EXPECT_TRUE(name.starts_with("alert-report-") && name.ends_with(".html")) << name;
    EXPECT_TRUE(Slurp(e.path().string()).starts_with("<!DOCTYPE html>"));
    ++reports;
  }
  // One file from the "../up" row; the row ending in a slash fails on its path and writes nothing.
  EXPECT_EQ(reports, 1u);
  std::vector<model::Summary> sums = engine_->Summaries();
  auto it = std::find_if(sums.begin(), sums.end(), [&](const model::Summary& s) { return s.ID == sum->ID; });
  ASSERT_NE(it, sums.end());
  ASSERT_TRUE(it->Members);
  // Both summary rows reported success, yet the target is listed once: adding it again is
  // harmless.
  EXPECT_EQ(it->Members->size(), 1u);

  // The index is checked before the action is looked at, so an empty list with index 3 gives this
  // error and no read past the end.
  Expected<TestResult> none = engine_->TestAlertDraft(3, model::Alert{.Actions = std::vector<model::Action>{}});
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().message(), "the alert has no action 3");
  EXPECT_FALSE(engine_->TestAlertAction("anope", 0));
}

// A value with line breaks cannot add lines of its own to a log file.
TEST_F(Actions, LogLinesCannotBeForged) {
  // The label gets a lone line feed, a tab and a carriage return with line feed, to tell apart
  // which characters are replaced and how many blanks each leaves.
  ASSERT_TRUE(engine_->UpdateTarget([&] {
    model::Target t = *engine_->GetTarget(target_);
    t.Label = "gw\nFORGED\tline\r\nmore";
    return t;
  }()));
  // Both brace forms are used, since the values are made one-line before Expand sees them and
  // neither form may bring the breaks back. The two line feeds at the end belong to the body
  // itself.
  Expected<TestResult> r = Test({.Type = "log", .Body = "{{Target}} {{{Target}}}\n\n", .File = "f.log"});
  ASSERT_TRUE(r && r->ok);
  // Each break character becomes one blank, so "\r\n" leaves two, while the tab stays. logAction
  // strips the body's trailing line feeds and adds a single one.
  EXPECT_EQ(Slurp(Data() + "/logs/f.log"), "gw FORGED\tline  more gw FORGED\tline  more\n");
}

// Two ways out are tried: paths that point outside by themselves, and symbolic links planted below
// the data folder, one in place of a log file and one in place of the whole exports folder.
TEST_F(Actions, FilesStayInsideTheFoldersOfAPrivilegedEngine) {
  Make(true);
  const fs::path outside = dir_.path() + "/outside";
  fs::create_directories(outside);
  // The logs folder is made as a real one so that only the file inside it is a link; exports is
  // left out so that the link below can take its name.
  fs::create_directories(Data() + "/logs");
  fs::create_symlink(outside / "victim.log", Data() + "/logs/victim.log");
  fs::create_symlink(outside, Data() + "/exports");
  struct Case {
    model::Action action;
    const char* message;
  };
  // A full path or one with ".." is not refused but brought back under the logs folder, so these
  // log rows succeed. The export row has an empty prefix, which matches whatever message comes;
  // what counts for it is that the outside folder stays empty.
  const Case cases[] = {
      {{.Type = "log", .File = (outside / "a.log").string()}, "logged to "},  // lands in the logs folder
      {{.Type = "log", .File = "../../../../outside/b.log"}, "logged to "},
      {{.Type = "log", .File = "/x/victim.log"}, "open victim.log: "},
      {{.Type = "log", .File = "/x/"}, "\"/x/\" does not end in a file or folder name"},
      {{.Type = "log", .File = "LPT1.log"}, "\"LPT1.log\" does not end in a file or folder name"},
      {{.Type = "export", .Folder = outside.string()}, ""},
      {{.Type = "report", .Folder = ".."}, "\"..\" does not end in a file or folder name"},
  };
  for (const Case& c : cases) {
    Expected<TestResult> r = Test(c.action);
    ASSERT_TRUE(r);
    EXPECT_TRUE(r->message.starts_with(c.message)) << c.action.File << c.action.Folder << ": " << r->message;
  }
  EXPECT_TRUE(fs::exists(Data() + "/logs/a.log"));
  EXPECT_TRUE(fs::exists(Data() + "/logs/b.log"));
  // This covers every row at once: neither a path nor a planted link let a file through.
  EXPECT_TRUE(fs::is_empty(outside));
  EXPECT_EQ(engine_->OutputDirs().Logs, Data() + "/logs");
  EXPECT_EQ(engine_->OutputDirs().Exports, Data() + "/exports");
}

// The engine as the app's child takes a full path as it is, also through a
// symbolic link (on macOS /tmp, /var and /etc are links).
TEST_F(Actions, FullPathsThroughLinksInTheChildMode) {
  const fs::path real = dir_.path() + "/real";
  fs::create_directories(real);
  fs::create_symlink(real, dir_.path() + "/link");
  // SetUp made an engine that is not privileged and runs in child mode, so LinksOf chooses to
  // follow links. The logs folder below the link does not exist yet and is created on the way.
  Expected<TestResult> r = Test({.Type = "log", .Body = "x", .File = dir_.path() + "/link/logs/a.log"});
  ASSERT_TRUE(r);
  EXPECT_TRUE(r->ok) << r->message;
  // Reading through the real folder, not the link, shows where the line went. The body has no line
  // feed, so the one here is added by logAction.
  EXPECT_EQ(Slurp(real / "logs" / "a.log"), "x\n");
  r = Test({.Type = "report", .Folder = dir_.path() + "/link/reports"});
  ASSERT_TRUE(r);
  EXPECT_TRUE(r->ok) << r->message;
  EXPECT_FALSE(fs::is_empty(real / "reports"));
}

// A route action changes only the route mode: an edit made while it runs
// is never undone. Only this test edits the label; the router thread
// switches the mode back and forth meanwhile, and a label that goes back
// to an older edit was written back from a stale copy.
TEST_F(Actions, RouteChangesOnlyTheRouteMode) {
  std::atomic<bool> stop{false};
  std::thread router([&] {
    // The value alternates, true for even i, because routeAction returns early when the mode is
    // already the wanted one and would then write nothing that could clash with the edits.
    for (int i = 0; !stop; ++i) (void)Test({.Type = "route", .FinalOnly = i % 2 == 0});
  });
  int undone = 0;
  for (int i = 0; i < 300 && undone == 0; ++i) {
    // The edit is a read, a change and a write back, so it may itself undo a route switch made in
    // between. That is why only the label is compared and not the mode.
    model::Target t = *engine_->GetTarget(target_);
    t.Label = fmt::format("edit {}", i);
    ASSERT_TRUE(engine_->UpdateTarget(t));
    // No other thread writes labels, so a label other than the one just stored can only come from
    // a route action that put back an older copy of the target.
    if (engine_->GetTarget(target_)->Label != t.Label) ++undone;
  }
  // Has to come before the join, or the router loop would never end.
  stop = true;
  router.join();
  EXPECT_EQ(undone, 0);
}

TEST_F(Actions, LaunchArgumentsAndPermission) {
  std::vector<std::string> got;
  // A tested action calls this on the test's own thread, so got needs no lock. The program is put
  // in front of the arguments to compare both at once, and the empty result gives a message
  // without program output.
  exec_ = [&](const Context&, const std::string& program,
               const std::vector<std::string>& args) -> Expected<std::string> {
    got = args;
    got.insert(got.begin(), program);
    return std::string();
  };
  Make(false);
  // Launching is off until the setting allows it, as the launch row of the table test shows.
  ASSERT_TRUE(engine_->SetSettings(R"({"allowLaunch": true})"));
  Expected<TestResult> r =
      Test({.Type = "launch", .Command = "/usr/bin/{{Target}}", .Args = "\"a quoted phrase\" {{Target}} '{{State}}' \\{{x}}"});
  ASSERT_TRUE(r && r->ok) << (r ? r->message : r.error().message());
  EXPECT_EQ(r->message, "launched /usr/bin/{{Target}}");
  // The command keeps its braces because it is never expanded. The arguments are split first and
  // expanded afterwards, so the label stays one argument despite its blanks, the quotes only
  // group, and the backslash turns "{{x}}" into plain text.
  EXPECT_EQ(got, (std::vector<std::string>{"/usr/bin/{{Target}}", "a quoted phrase", "Office gw; rm -rf / $(id)",
                                           "test", "{{x}}"}));

  // A privileged engine needs the administrator's permission file too.
  exec_ = nullptr;
  Make(true);
  // launchAllowed looks at this setting before the permission file; with it off, the call below
  // would fail with the other message.
  ASSERT_TRUE(engine_->SetSettings(R"({"allowLaunch": true})"));
  const std::string perm = Data() + "/allow-launch";
  r = Test({.Type = "launch", .Command = "/bin/true"});
  ASSERT_TRUE(r);
  EXPECT_FALSE(r->ok);
  EXPECT_EQ(r->message, "the background service launches programs only after an administrator creates " + perm);
  // The checks up to here hold for any user; the rest depends on a file owned by root.
  if (::geteuid() != 0) GTEST_SKIP() << "a root-owned permission file needs root";
  // The file is empty: its presence, owner and mode decide, not its content.
  std::ofstream(perm) << "";
  ::chmod(perm.c_str(), 0644);
  r = Test({.Type = "launch", .Command = "/bin/true"});
  ASSERT_TRUE(r);
  EXPECT_TRUE(r->ok) << r->message;
  ::chmod(perm.c_str(), 0666);
  // Now that everyone may write the file, it no longer counts as permission. The engine stays the
  // same, so this also shows that the file is checked at each launch and not remembered.
  r = Test({.Type = "launch", .Command = "/bin/true"});
  EXPECT_FALSE(r->ok);
}

// The variables of a whole-target run: the watched host is the destination.
TEST_F(Actions, VariablesOfATargetWithoutLabel) {
  // The target from SetUp exists as well, so the test can tell whether the attached target is
  // chosen or merely the first one.
  Expected<model::Target> t = engine_->AddTarget({.Address = "192.0.2.7"});
  ASSERT_TRUE(t);
  model::Alert a;
  a.Name = "Vars";
  a.Condition = "unreachable";
  a.Actions = std::vector<model::Action>{{.Type = "notify",
                                          .Body = "[{{Hop}}] {{Target}}|{{Target.Label}}|{{Target.Address}}|"
                                                  "{{Host.PreferredName}}|{{Host.HostID}}|{{ConfigName}}|"
                                                  "{{ConditionFailedCount}}|{{Message}}|{{AlertName}}|{{nope}}"}};
  // TestAlertAction looks the alert up by ID, so unlike a draft it has to be saved.
  Expected<model::Alert> saved = engine_->SaveAlert(a);
  ASSERT_TRUE(saved);
  const std::string id = saved->ID;
  ASSERT_TRUE(engine_->AttachAlert(id, {t->ID}, true));
  Expected<TestResult> r = engine_->TestAlertAction(id, 0);
  ASSERT_TRUE(r && r->ok);
  std::vector<nlohmann::json> notes = Events("notify");
  ASSERT_EQ(notes.size(), 1u);
  // Hop is empty as the instance stands for the whole target, and without a label the address
  // serves as the name. The failed count is 0 because testAlert builds a fresh instance, and an
  // unknown variable expands to nothing.
  EXPECT_EQ(notes[0]["body"], "[] 192.0.2.7||192.0.2.7|192.0.2.7|" + t->ID +
                                  "|Default Settings|0|192.0.2.7: test of the alert action|Vars|");
  EXPECT_EQ(notes[0]["targetId"], t->ID);  // the target the alert is attached to
}

// Waits until `done` holds, at most about 10 s.
template <typename F>
bool Eventually(F done) {
  // Waits in real time, since the actions run on real threads that the fake clock does not drive.
  // The condition is tried once more after the last pause.
  for (int i = 0; i < 1000; ++i) {
    if (done()) return true;
    std::this_thread::sleep_for(10ms);
  }
  return done();
}

// Programs that hang run at most eight at once and hold up nothing else:
// the sound, notification and log line of the same round come at once,
// nothing is dropped, and every program runs once room is free.
TEST_F(Actions, SlowProgramsHoldUpNoOtherAction) {
  // Serves as a gate: programs hang until the test cancels it, which lets all of them go at once.
  Context release = Context::Background().WithCancel();
  std::atomic<int> running{0}, most{0}, ran{0};
  // Up to eight threads run this at the same time, hence the atomic counters.
  exec_ = [&](const Context& ctx, const std::string&, const std::vector<std::string>&) -> Expected<std::string> {
    int now = ++running;
    // Raises the maximum to now. When another thread changed it first, the failed exchange reloads
    // m and the comparison is made again, so a larger value is never overwritten by a smaller one.
    for (int m = most; now > m && !most.compare_exchange_weak(m, now);) {
    }
    while (!release.Done() && !ctx.Done()) release.WaitFor(10ms);
    --running;
    ++ran;
    return std::string();
  };
  Make(false);
  ASSERT_TRUE(engine_->SetSettings(R"({"allowLaunch": true})"));
  model::Alert a;
  a.Name = "Slow";
  a.Enabled = true;
  a.Condition = "timer";
  a.Seconds = 1;
  // Twenty is well above the limit of eight, so twelve have to wait. Runs for a transition have an
  // empty WaitKey, so none of them replaces another.
  a.Actions = std::vector<model::Action>(20, model::Action{.Type = "launch", .Command = "/bin/true"});
  a.Actions->push_back({.Type = "sound"});
  a.Actions->push_back({.Type = "notify"});
  a.Actions->push_back({.Type = "log", .File = "slow.log"});
  Expected<model::Alert> saved = engine_->SaveAlert(a);
  ASSERT_TRUE(saved);
  ASSERT_TRUE(engine_->AttachAlert(saved->ID, {target_}, true));
  // The first tick starts the timer; the second, two seconds later, is past its one second and
  // fires the alert.
  engine_->Tick(clock_->Now());
  clock_->Advance(2s);
  engine_->Tick(clock_->Now());
  EXPECT_TRUE(Eventually([&] {
    return Events("sound").size() == 1 && Events("notify").size() == 1 && fs::exists(Data() + "/logs/slow.log");
  }));
  EXPECT_TRUE(Eventually([&] { return running == 8; }));
  // Shows that the sound, the notification and the log line arrived while the programs were still
  // blocked, not after them.
  EXPECT_EQ(ran, 0);  // every program still hangs
  release.Cancel();
  EXPECT_TRUE(Eventually([&] { return ran == 20; })) << ran;
  // Checked after all twenty ran, so it covers the waiting ones too: the limit was reached and
  // never passed.
  EXPECT_EQ(most, 8);
  for (const nlohmann::json& e : Events("alert")) EXPECT_NE(e["state"], "error") << e;
}

// A webhook to an endpoint that never answers holds up no sound or
// notification, nor a program.
TEST_F(Actions, HangingWebhooksHoldUpNoOtherAction) {
  // A listener that never accepts: connections wait in its backlog.
  int srv = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(srv, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  // The port is zero, so the system picks a free one; getsockname below reads it back for the URL.
  ASSERT_EQ(::bind(srv, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  // The backlog of 64 has room for the sixteen deliveries that may run at once, so they connect
  // and then hang waiting for an answer.
  ASSERT_EQ(::listen(srv, 64), 0);
  ASSERT_EQ(::getsockname(srv, reinterpret_cast<sockaddr*>(&addr), &len), 0);
  std::atomic<int> launched{0};
  exec_ = [&](const Context&, const std::string&, const std::vector<std::string>&) -> Expected<std::string> {
    ++launched;
    return std::string();
  };
  Make(false);
  ASSERT_TRUE(engine_->SetSettings(R"({"allowLaunch": true})"));
  model::Alert a;
  a.Name = "Hooks";
  a.Enabled = true;
  a.Condition = "timer";
  a.Seconds = 1;
  // Forty deliveries against a limit of sixteen fill the network lane and leave more waiting
  // behind it.
  a.Actions = std::vector<model::Action>(
      40, model::Action{.Type = "webhook", .URL = fmt::format("http://127.0.0.1:{}/hook", ntohs(addr.sin_port))});
  a.Actions->push_back({.Type = "sound"});
  a.Actions->push_back({.Type = "notify"});
  a.Actions->push_back({.Type = "launch", .Command = "/bin/true"});
  Expected<model::Alert> saved = engine_->SaveAlert(a);
  ASSERT_TRUE(saved);
  ASSERT_TRUE(engine_->AttachAlert(saved->ID, {target_}, true));
  engine_->Tick(clock_->Now());
  clock_->Advance(2s);
  engine_->Tick(clock_->Now());
  // The launch has to come through as well, which shows that network deliveries and programs do
  // not share one limit.
  EXPECT_TRUE(Eventually([&] { return Events("sound").size() == 1 && Events("notify").size() == 1 && launched == 1; }));
  // Done before the listener closes, so the deliveries end by being cancelled and not by a lost
  // connection, and while launched, which exec_ refers to, still exists.
  engine_.reset();  // cancels the waiting deliveries
  ::close(srv);
}

// An action due on every evaluation keeps at most one run waiting behind
// slow ones, with the newest values; nothing is dropped for lack of room.
TEST_F(Actions, RepeatedRunsWaitOncePerInstance) {
  Context release = Context::Background().WithCancel();
  std::mutex seenMu;
  std::vector<std::string> seen;
  exec_ = [&](const Context& ctx, const std::string&, const std::vector<std::string>& args) -> Expected<std::string> {
    while (!release.Done() && !ctx.Done()) release.WaitFor(10ms);
    std::lock_guard lock(seenMu);
    seen.push_back(args.empty() ? "" : args[0]);
    return std::string();
  };
  Make(false);
  ASSERT_TRUE(engine_->SetSettings(R"({"allowLaunch": true})"));
  model::Alert a;
  a.Name = "Each";
  a.Enabled = true;
  a.Condition = "timer";
  a.Seconds = 1;
  // With "each-firing" every evaluation gives a run with the same WaitKey, so a newer one takes
  // the place of the one still waiting. The argument records which evaluation a run came from.
  a.Actions = std::vector<model::Action>{
      {.Type = "launch", .When = "each-firing", .Command = "/bin/true", .Args = "{{ConditionFailedCount}}"}};
  Expected<model::Alert> saved = engine_->SaveAlert(a);
  ASSERT_TRUE(saved);
  ASSERT_TRUE(engine_->AttachAlert(saved->ID, {target_}, true));
  engine_->Tick(clock_->Now());
  // Every round is due, as two seconds exceed the timer's one. Runs 1 to 8 take the program slots,
  // run 9 waits, and runs 10 to 30 each replace the waiting one.
  for (int i = 0; i < 30; ++i) {
    clock_->Advance(2s);
    engine_->Tick(clock_->Now());
  }
  release.Cancel();
  EXPECT_TRUE(Eventually([&] {
    std::lock_guard lock(seenMu);
    return seen.size() == 9;
  }));
  // Eventually returns as soon as nine are seen; the pause gives a tenth run, if there were one,
  // time to show up.
  std::this_thread::sleep_for(100ms);
  std::lock_guard lock(seenMu);
  ASSERT_EQ(seen.size(), 9u);  // eight ran at once, one waited
  // The run that waited must carry the values of the last evaluation, not those of the ninth. The
  // order in seen is left open, since the released threads finish in any order.
  EXPECT_NE(std::find(seen.begin(), seen.end(), "30"), seen.end()) << fmt::format("{}", fmt::join(seen, " "));
  for (const nlohmann::json& e : Events("alert")) EXPECT_NE(e["state"], "error") << e;
}

// Queued actions run and report as alert events: successes of
// the quiet types stay silent, failures say what failed.
TEST_F(Actions, QueuedActionsReportAsEvents) {
  model::Alert a;
  a.Name = "Every second";
  a.Enabled = true;
  a.Condition = "timer";
  a.Seconds = 1;
  a.Actions = std::vector<model::Action>{
      {.Type = "log", .Body = "{{AlertName}} {{State}} {{Target}}", .File = "timer.log"},
      {.Type = "route", .FinalOnly = true},
      {.Type = "export", .Folder = "x"},
  };
  Expected<model::Alert> saved = engine_->SaveAlert(a);
  ASSERT_TRUE(saved);
  ASSERT_TRUE(engine_->AttachAlert(saved->ID, {target_}, true));
  engine_->Tick(clock_->Now());  // the timer starts
  clock_->Advance(2s);
  engine_->Tick(clock_->Now());  // and fires
  std::vector<nlohmann::json> alerts;
  // Two of the awaited events are the reports of the route and the export; the log action succeeds
  // without one.
  for (int i = 0; i < 500; ++i) {
    alerts = Events("alert");
    if (alerts.size() >= 3) break;
    std::this_thread::sleep_for(10ms);
  }
  // The actions end in any order, so the events are compared as a set.
  std::set<std::string> seen;
  for (const nlohmann::json& e : alerts) seen.insert(e["state"].get<std::string>() + ": " + e["message"].get<std::string>());
  EXPECT_TRUE(seen.contains("action: switched to final hop only")) << alerts.size();
  EXPECT_TRUE(std::any_of(seen.begin(), seen.end(), [](const std::string& s) {
    return s.starts_with("action: exported ") && s.find("/x/alert-") != std::string::npos;
  })) << alerts.size();
  // State is "firing" in a real run, where a test would have written "test".
  EXPECT_EQ(Slurp(Data() + "/logs/timer.log"), "Every second firing Office gw; rm -rf / $(id)\n");
  for (const nlohmann::json& e : alerts) {
    EXPECT_EQ(e["alertId"], saved->ID);
    EXPECT_EQ(e["target"], target_);
  }
}

// A webhook that cannot be delivered: three attempts, then an error event
// that names only the scheme and host; the URL's path and query and the
// secret appear in no event, no log line and no file of the data folder
// other than the saved state.
TEST_F(Actions, WebhookFailureHidesUrlTokensAndSecrets) {
  // Both strings are distinctive, so finding one anywhere can only mean that it leaked from the
  // webhook's settings.
  const std::string token = "tok-8c1f0e";
  const std::string secret = "hush-4b2a";
  std::vector<std::chrono::nanoseconds> waits;
  // Stands in for the pause between attempts: it records the length and returns at once, so the
  // retries take no real time.
  sleep_ = [&](const Context&, std::chrono::nanoseconds d) -> Expected<void> {
    std::lock_guard lock(mu_);
    waits.push_back(d);
    return {};
  };
  Make(false);
  model::Alert a;
  a.Name = "Hook";
  a.Enabled = true;
  a.Condition = "timer";
  a.Seconds = 1;
  a.Actions = std::vector<model::Action>{{.Type = "webhook",
                                          .URL = "http://127.0.0.1:1/hook/" + token + "?key=" + token,
                                          .Headers = {{"Authorization", "Bearer " + secret}},
                                          .Secret = secret}};
  Expected<model::Alert> saved = engine_->SaveAlert(a);
  ASSERT_TRUE(saved);
  ASSERT_TRUE(engine_->AttachAlert(saved->ID, {target_}, true));
  engine_->Tick(clock_->Now());
  clock_->Advance(2s);
  engine_->Tick(clock_->Now());
  std::vector<nlohmann::json> errors;
  for (int i = 0; i < 500 && errors.empty(); ++i) {
    for (const nlohmann::json& e : Events("alert")) {
      if (e["state"] == "error") errors.push_back(e);
    }
    if (errors.empty()) std::this_thread::sleep_for(10ms);
  }
  ASSERT_EQ(errors.size(), 1u);
  EXPECT_TRUE(errors[0]["message"].get<std::string>().starts_with("webhook action failed: POST http://127.0.0.1:1: "))
      << errors[0]["message"];
  {
    // The lock ends with this block, before the engine is reset; Emit and Log take mu_ too and
    // could otherwise block the shutdown.
    std::lock_guard lock(mu_);
    // Two waits lie between three attempts; there is none after the last.
    EXPECT_EQ(waits, (std::vector<std::chrono::nanoseconds>{2s, 10s}));
    for (const auto& [name, payload] : events_) {
      EXPECT_EQ(payload.dump().find(token), std::string::npos) << name;
      EXPECT_EQ(payload.dump().find(secret), std::string::npos) << name;
    }
    for (const std::string& line : logs_) {
      EXPECT_EQ(line.find(token), std::string::npos) << line;
      EXPECT_EQ(line.find(secret), std::string::npos) << line;
    }
  }
  // Ends the engine before its files are read, so that nothing changes them during the walk.
  engine_.reset();
  for (const fs::directory_entry& f : fs::recursive_directory_iterator(Data())) {
    // The saved state has to hold the URL and the secret for the alert to work later, so it is
    // exempt, along with files whose names only begin the same way.
    if (!f.is_regular_file() || f.path().filename().string().starts_with("state.json")) continue;
    const std::string data = Slurp(f.path());
    EXPECT_EQ(data.find(token), std::string::npos) << f.path();
    EXPECT_EQ(data.find(secret), std::string::npos) << f.path();
  }
}

// Testing an e-mail action sends one message to the configured server with
// "[Test] " before the subject and, for a plain template, only a text part.
TEST_F(Actions, EmailTestReachesTheServer) {
  // The server takes a free port and tells it through a file that is written under another name
  // and then renamed, so a reader never finds it half written. Each message is appended to the log
  // as received.
  constexpr const char* kServer = R"PY(
import asyncio, os, sys
from aiosmtpd.smtp import SMTP
port_file, log = sys.argv[1:3]
class Handler:
    async def handle_DATA(self, server, session, envelope):
        with open(log, "ab") as f: f.write(envelope.original_content)
        return "250 OK"
async def main():
    srv = await asyncio.get_running_loop().create_server(lambda: SMTP(Handler()), "127.0.0.1", 0)
    with open(port_file + ".tmp", "w") as f: f.write("%d\n" % srv.sockets[0].getsockname()[1])
    os.rename(port_file + ".tmp", port_file)
    await asyncio.Event().wait()
asyncio.run(main())
)PY";
  const std::string log = dir_.path() + "/received.eml";
  testing::PythonPeer server(kServer, {log}, dir_.path());
  ASSERT_NE(server.port(), 0) << "the SMTP server did not start";
  // The doubled braces are fmt's way to write single ones. STARTTLS is off because the server is
  // set up without a certificate.
  ASSERT_TRUE(engine_->SetSettings(fmt::format(R"({{"smtp":{{"from":"mon@example.org","host":"localhost","port":{},"startTls":false}}}})",
                                               server.port())));
  Expected<TestResult> r =
      Test({.Type = "email", .To = "a@example.org; Bee<b@example.org>", .Subject = "{{AlertName}} {{State}}"});
  ASSERT_TRUE(r);
  EXPECT_TRUE(r->ok) << r->message;
  EXPECT_EQ(r->message, "email sent to a@example.org, Bee<b@example.org>");
  // The server writes the message before it answers 250, so after a successful send it can be read
  // without waiting.
  const std::string got = Slurp(log);
  EXPECT_NE(got.find("Subject: [Test] Draft test\r\n"), std::string::npos) << got;
  EXPECT_NE(got.find("Content-Type: text/plain; charset=utf-8\r\n"), std::string::npos) << got;
  EXPECT_EQ(got.find("multipart"), std::string::npos) << got;
}

}  // namespace
}  // namespace tarnd::core
