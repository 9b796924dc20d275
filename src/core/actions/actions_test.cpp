#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <fstream>
#include <latch>
#include <sstream>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "core/actions/launch.h"
#include "core/actions/paths.h"
#include "core/actions/tasks.h"

namespace tarnd::core {
namespace {

namespace fs = std::filesystem;

// A fresh folder under the temporary folder, removed with everything in it.
struct tempDir {
  fs::path path;
  tempDir() {
    // mkdtemp replaces the X's in place, so it needs a writable buffer that outlives the call.
    std::string tmpl = (fs::temp_directory_path() / "tarnd-actions-XXXXXX").string();
    path = ::mkdtemp(tmpl.data());
  }
  ~tempDir() {
    // The error_code overload reports a failed removal without throwing, which would end the
    // process from a destructor. Links inside the folder are removed, not their targets.
    std::error_code ec;
    fs::remove_all(path, ec);
  }
};

std::string Slurp(const fs::path& p) {
  std::ifstream in(p);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// A given output folder takes the exports directly and the logs one level down; otherwise the
// first folder gets a subfolder for each.
TEST(OutputDirs, FromTheOptions) {
  EXPECT_EQ(outputDirs("/d", "/o").Logs, "/o/logs");
  EXPECT_EQ(outputDirs("/d", "/o").Exports, "/o");
  EXPECT_EQ(outputDirs("/d", "").Logs, "/d/logs");
  EXPECT_EQ(outputDirs("/d", "").Exports, "/d/exports");
  EXPECT_EQ(outputDirs("", "").Logs, "");
}

// A full path stays as it is unless the caller is privileged and a base exists. In the other cases
// only the last element survives under the base, so "../../etc/passwd" becomes "/d/logs/passwd".
// The rows com10.log and console.log check that names which merely begin like a device name still
// pass.
TEST(ActionPath, NamesAndFolders) {
  struct Case {
    const char* path;
    const char* base;
    bool privileged;
    const char* want;  // "!" + message on failure
  };
  const Case cases[] = {
      {"/var/tmp/a.log", "/d/logs", false, "/var/tmp/a.log"},
      {"/var/tmp/a.log", "/d/logs", true, "/d/logs/a.log"},
      {"/var/tmp/a.log", "", true, "/var/tmp/a.log"},
      {"a.log", "/d/logs", false, "/d/logs/a.log"},
      {"../../etc/passwd", "/d/logs", false, "/d/logs/passwd"},
      {"x/../../y.log", "/d/logs", true, "/d/logs/y.log"},
      {"a.log", "", false, "!the log file needs a full path"},
      {"x/", "/d/logs", false, "!\"x/\" does not end in a file or folder name"},
      {"/etc/..", "/d/logs", true, "!\"/etc/..\" does not end in a file or folder name"},
      {"..", "/d/logs", false, "!\"..\" does not end in a file or folder name"},
      {".", "/d/logs", false, "!\".\" does not end in a file or folder name"},
      {"a\\b", "/d/logs", false, "!\"a\\\\b\" does not end in a file or folder name"},
      {"c:x", "/d/logs", false, "!\"c:x\" does not end in a file or folder name"},
      {"name.", "/d/logs", false, "!\"name.\" does not end in a file or folder name"},
      {"name ", "/d/logs", false, "!\"name \" does not end in a file or folder name"},
      {"nul.txt", "/d/logs", false, "!\"nul.txt\" does not end in a file or folder name"},
      {"Com1.log", "/d/logs", false, "!\"Com1.log\" does not end in a file or folder name"},
      {"CONOUT$", "/d/logs", false, "!\"CONOUT$\" does not end in a file or folder name"},
      {"com10.log", "/d/logs", false, "/d/logs/com10.log"},
      {"console.log", "/d/logs", false, "/d/logs/console.log"},
  };
  for (const Case& c : cases) {
    Expected<std::string> got = actionPath(c.path, c.base, c.privileged, "log file");
    EXPECT_EQ(got ? *got : "!" + got.error().message(), c.want) << c.path;
  }
}

TEST(SafeName, Table) {
  // The "ü" is two UTF-8 bytes; each turns into an underscore and both are then stripped from the
  // front, which leaves "-x". In the last pair the blank and slash at the end become underscores
  // and go the same way.
  for (auto [in, want] : {std::pair{"my host/01", "my_host_01"}, {"..hidden..", "hidden"}, {"__", "target"},
                          {"", "target"}, {"ü-x", "-x"}, {"a;rm -rf /", "a_rm_-rf"}}) {
    EXPECT_EQ(safeName(in), want) << in;
  }
  EXPECT_EQ(safeName(std::string(100, 'a')).size(), 60u);
}

// Every way a name or a link might lead out of the folder: nothing is
// written outside it.
TEST(FileWrites, NeverLeaveTheFolder) {
  tempDir base, outside;
  const fs::path logs = base.path / "logs";
  fs::create_directories(logs);
  fs::create_symlink(outside.path / "victim.log", logs / "link.log");
  fs::create_symlink(outside.path, logs / "linkdir");
  fs::create_symlink(outside.path, base.path / "exports");  // the folder itself a link

  // A link named like the log file.
  Expected<int> fd = openFolder(logs.string(), base.path.string(), linkRule::kRefuse);
  ASSERT_TRUE(fd) << fd.error().message();
  EXPECT_FALSE(appendLine(*fd, "link.log", "x\n"));
  Expected<std::string> w = writeNewFile(*fd, "link.log", "x");
  ASSERT_TRUE(w);  // the link is not replaced or followed: a new name is taken
  EXPECT_EQ(*w, "link-2.log");
  EXPECT_TRUE(fs::is_symlink(logs / "link.log"));
  ::close(*fd);
  // Folders through links: below the engine's folder and in a full path.
  for (fs::path folder : {base.path / "exports", logs / "linkdir", logs / "linkdir" / "deeper"}) {
    Expected<int> f = openFolder(folder.string(), base.path.string(), linkRule::kRefuse);
    EXPECT_FALSE(f) << folder;
    if (f) ::close(*f);
  }
  Expected<int> up = openFolder((logs / ".." / ".." / "x").string(), "", linkRule::kRefuse);
  EXPECT_FALSE(up);
  EXPECT_TRUE(fs::is_empty(outside.path));
}

// An engine that runs as the person using it takes a full path as it is,
// links in it included (on macOS /tmp is one); ".." is still refused.
TEST(FileWrites, FollowsLinksWhenAsked) {
  tempDir base, real;
  fs::create_symlink(real.path, base.path / "link");
  Expected<int> fd = openFolder((base.path / "link" / "logs").string(), "", linkRule::kFollow);
  ASSERT_TRUE(fd) << fd.error().message();
  ASSERT_TRUE(appendLine(*fd, "x.log", "one\n"));
  ::close(*fd);
  EXPECT_EQ(Slurp(real.path / "logs" / "x.log"), "one\n");
  Expected<int> refused = openFolder((base.path / "link" / "logs").string(), "", linkRule::kRefuse);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(),
            (base.path / "link").string() + " is not a folder (symbolic links are not followed)");
  EXPECT_FALSE(openFolder((base.path / "link" / ".." / "x").string(), "", linkRule::kFollow));
}

TEST(FileWrites, AppendsAndDistinctNames) {
  tempDir base;
  Expected<int> fd = openFolder((base.path / "a" / "b").string(), base.path.string(), linkRule::kFollow);
  ASSERT_TRUE(fd) << fd.error().message();
  ASSERT_TRUE(appendLine(*fd, "x.log", "one\n"));
  ASSERT_TRUE(appendLine(*fd, "x.log", "two\n"));
  EXPECT_EQ(Slurp(base.path / "a" / "b" / "x.log"), "one\ntwo\n");
  EXPECT_EQ(fs::status(base.path / "a" / "b" / "x.log").permissions() & fs::perms::all,
            fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read | fs::perms::others_read);
  // Two writers of one name in the same round.
  EXPECT_EQ(writeNewFile(*fd, "r.html", "1").value_or(""), "r.html");
  EXPECT_EQ(writeNewFile(*fd, "r.html", "2").value_or(""), "r-2.html");
  EXPECT_EQ(writeNewFile(*fd, "r.html", "3").value_or(""), "r-3.html");
  EXPECT_EQ(Slurp(base.path / "a" / "b" / "r-2.html"), "2");
  ::close(*fd);
  size_t files = 0;
  for ([[maybe_unused]] auto& e : fs::directory_iterator(base.path / "a" / "b")) ++files;
  EXPECT_EQ(files, 4u);  // no temporary file left
}

TEST(SplitArgs, Table) {
  using V = std::vector<std::string>;
  struct Case {
    const char* text;
    V want;
  };
  const Case cases[] = {
      {"a b\tc\nd", {"a", "b", "c", "d"}},
      {"  ", {}},
      {"\"a b\" 'c d'", {"a b", "c d"}},
      {"'' \"\"", {"", ""}},
      {"\"it's\" 'say \"hi\"'", {"it's", "say \"hi\""}},
      {"a\\ b \\\"q", {"a b", "\"q"}},
      {"'a\\b'", {"a\\b"}},
      {"\"a \\\"b\\\" c\\\\\"", {"a \"b\" c\\"}},
      {"\\{{Name}} x\\{", {"\\{{Name}}", "x\\{"}},
      {"pre\"mid dle\"post", {"premid dlepost"}},
      {"$(rm -rf /); echo `id` | x", {"$(rm", "-rf", "/);", "echo", "`id`", "|", "x"}},
      {"\"unclosed arg", {"unclosed arg"}},
  };
  for (const Case& c : cases) EXPECT_EQ(splitArgs(c.text), c.want) << c.text;
}

// Arguments reach the program exactly as given, never through a shell.
TEST(RunProgram, HostileArgumentsStayWhole) {
  // printf applies its format again for each further argument, so every argument prints as its own
  // line ending in a bar. An argument that had been split or expanded would change the lines, and
  // the empty one shows as a lone bar. The last line feed is missing from the result because the
  // output is trimmed.
  const std::vector<std::string> args = {"%s|\n", "a b", "$(touch /tmp/tarnd-pwned)", "x; id", "'\"",
                                         "`id`", "", "*"};
  Expected<std::string> out = runProgram(Context::Background(), "/usr/bin/printf", args,
                                         std::chrono::seconds(10));
  ASSERT_TRUE(out) << out.error().message();
  EXPECT_EQ(*out, "a b|\n$(touch /tmp/tarnd-pwned)|\nx; id|\n'\"|\n`id`|\n|\n*|");
  EXPECT_FALSE(fs::exists("/tmp/tarnd-pwned"));
}

TEST(RunProgram, FailuresCarryTheOutputTail) {
  // The program prints 400 zeros and then "tail" on standard error, 404 bytes once trimmed. The
  // last 300 are kept, 296 zeros and "tail", which also shows that both streams share one pipe.
  Expected<std::string> r = runProgram(Context::Background(), "/bin/sh",
                                       {"-c", "printf '%0400d' 0; echo tail >&2; exit 3"},
                                       std::chrono::seconds(10));
  ASSERT_FALSE(r);
  const std::string& m = r.error().message();
  EXPECT_TRUE(m.starts_with("exit status 3: 000")) << m;
  EXPECT_TRUE(m.ends_with("0tail")) << m;
  EXPECT_EQ(m.size(), std::string("exit status 3: ").size() + kLaunchOutputKept);
  // Here the start itself fails, so there is no output and the message has to name the program.
  r = runProgram(Context::Background(), "/nonexistent/program", {}, std::chrono::seconds(1));
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().message().find("/nonexistent/program"), std::string::npos);
}

// Only standard input, output and error reach the program; SIGPIPE is at
// its default and nothing is blocked.
TEST(RunProgram, NoDescriptorLeaks) {
  int leak = ::open("/dev/null", O_RDONLY);  // not close-on-exec
  ASSERT_GE(leak, 3);
  sigset_t block, old;
  sigemptyset(&block);
  sigaddset(&block, SIGUSR1);
  pthread_sigmask(SIG_BLOCK, &block, &old);
  Expected<std::string> r = runProgram(
      Context::Background(), "/bin/sh",
      // No pipelines: while a pipeline runs, the shell itself briefly holds
      // the pipe's descriptors, which would show up as a leak. The masks are
      // read with builtins first: while the shell waits for a child it may
      // block signals of its own.
      {"-c", "while read -r k v; do case $k in SigBlk:|SigIgn:) m=\"$m$k $v \";; esac; done < /proc/$$/status; "
             "ls /proc/$$/fd; echo \"$m\""},
      std::chrono::seconds(10));
  pthread_sigmask(SIG_SETMASK, &old, nullptr);
  ::close(leak);
  ASSERT_TRUE(r) << r.error().message();
  std::replace(r->begin(), r->end(), '\n', ' ');
  std::replace(r->begin(), r->end(), '\t', ' ');
  EXPECT_TRUE(r->starts_with("0 1 2 SigBlk: 0000000000000000")) << *r;
  // dash ignores nothing of its own for -c; SIGPIPE (bit 13) must be clear.
  size_t ign = r->find("SigIgn:");
  ASSERT_NE(ign, std::string::npos);
  unsigned long long mask = std::stoull(r->substr(ign + 8, 16), nullptr, 16);
  EXPECT_EQ(mask & (1ull << (SIGPIPE - 1)), 0u) << *r;
}

// The program's standard input is /dev/null and its output and error are
// one pipe, also when the engine itself has some of 0, 1 and 2 closed (a
// service started without them): the pipe's own descriptors may then be
// among 0 to 2.
TEST(RunProgram, StandardDescriptors) {
  const std::vector<std::string> args = {
      "-c", "readlink /proc/$$/fd/0; readlink /proc/$$/fd/1; readlink /proc/$$/fd/2 >&2"};
  auto check = [&](const Expected<std::string>& r, const char* how) {
    ASSERT_TRUE(r) << how << ": " << r.error().message();
    std::istringstream in(*r);
    std::string fd0, fd1, fd2;
    std::getline(in, fd0);
    std::getline(in, fd1);
    std::getline(in, fd2);
    EXPECT_EQ(fd0, "/dev/null") << how << ": " << *r;
    EXPECT_TRUE(fd1.starts_with("pipe:")) << how << ": " << *r;
    EXPECT_EQ(fd2, fd1) << how << ": " << *r;
  };
  check(runProgram(Context::Background(), "/bin/sh", args, std::chrono::seconds(10)), "as is");
  for (const std::vector<int>& closed : {std::vector<int>{0}, {0, 1}, {0, 1, 2}, {2}, {1}}) {
    std::vector<std::pair<int, int>> saved;
    for (int fd : closed) {
      saved.emplace_back(fd, ::fcntl(fd, F_DUPFD_CLOEXEC, 10));
      ::close(fd);
    }
    Expected<std::string> r = runProgram(Context::Background(), "/bin/sh", args, std::chrono::seconds(10));
    for (auto [fd, copy] : saved) {
      ::dup2(copy, fd);
      ::close(copy);
    }
    check(r, fmt::format("closed {}", fmt::join(closed, ",")).c_str());
  }
}

// The state letter comes two places after the parenthesis that closes the command name; the search
// runs from the end because the name may hold parentheses itself. A zombie counts as dead, since a
// killed orphan keeps its entry until its new parent reaps it.
bool Alive(pid_t pid) {
  std::ifstream st("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  if (!std::getline(st, line)) return false;
  size_t p = line.rfind(')');
  return p != std::string::npos && p + 2 < line.size() && line[p + 2] != 'Z';
}

TEST(RunProgram, OverrunKillsTheWholeGroup) {
  tempDir dir;
  const std::string pidFile = (dir.path / "child.pid").string();
  auto start = std::chrono::steady_clock::now();
  // The program leaves a child behind and both outlive the limit.
  Expected<std::string> r = runProgram(
      Context::Background(), "/bin/sh",
      {"-c", "sleep 30 & echo $! > " + pidFile + "; echo started; sleep 30"}, std::chrono::milliseconds(500));
  auto took = std::chrono::steady_clock::now() - start;
  ASSERT_FALSE(r);
  // The limit is shown in whole seconds, so 500 ms divides down to 0.
  EXPECT_EQ(r.error().message(), "/bin/sh did not finish within 0 s: started");
  // Far below the 30 s sleeps, so a pass means that the runner did not wait for them to end.
  EXPECT_LT(took, std::chrono::seconds(10));
  pid_t child = std::stoi(Slurp(pidFile));
  // The runner reaps only the shell. The background sleep is a grandchild that cannot be waited
  // for here, so its end is polled for up to 100 times 20 ms, or 2 s.
  for (int i = 0; i < 100 && Alive(child); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_FALSE(Alive(child));
  // Cleans up after a failed check, so the sleep does not outlive the test run.
  if (Alive(child)) ::kill(child, SIGKILL);
}

TEST(RunProgram, TheContextStopsIt) {
  Context ctx = Context::Background().WithCancel();
  // The lambda holds a copy of the context, and cancelling that copy must reach the one the runner
  // watches. It happens after 200 ms, long before the 30 s limit, so the message is the one for a
  // stop and not for an overrun.
  std::thread stopper([ctx] {
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    ctx.Cancel();
  });
  Expected<std::string> r = runProgram(ctx, "/bin/sleep", {"30"}, std::chrono::seconds(30));
  stopper.join();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "/bin/sleep was stopped");
}

TEST(PermissionFile, OnlyARootOwnedRegularFile) {
  tempDir dir;
  const fs::path f = dir.path / "allow-launch";
  std::ofstream(f) << "";
  fs::permissions(f, fs::perms::owner_read | fs::perms::owner_write);
  // A new file belongs to the effective user, so the first check can succeed only when root runs
  // the test. For other users the owner alone already causes each refusal of the plain file, and
  // the write-bit step tells something new only under root.
  const bool root = ::geteuid() == 0;
  EXPECT_EQ(checkPermissionFile(f.string()).has_value(), root);
  fs::permissions(f, fs::perms::others_write, fs::perm_options::add);
  EXPECT_FALSE(checkPermissionFile(f.string()));
  fs::permissions(f, fs::perms::others_write, fs::perm_options::remove);
  if (root) {
    ASSERT_EQ(::chown(f.c_str(), 1, 1), 0);
    EXPECT_FALSE(checkPermissionFile(f.string()));
    // Ownership goes back to root so that the link below points to an acceptable file and is
    // refused for being a link.
    ASSERT_EQ(::chown(f.c_str(), 0, 0), 0);
  }
  fs::create_symlink(f, dir.path / "link");
  EXPECT_FALSE(checkPermissionFile((dir.path / "link").string()));
  EXPECT_FALSE(checkPermissionFile((dir.path / "missing").string()));
  fs::create_directory(dir.path / "folder");
  EXPECT_FALSE(checkPermissionFile((dir.path / "folder").string()));
}

// A starter that keeps the tasks until the test runs them on threads of its
// own or drops them.
class heldTasks {
 public:
  actionTasks::Starter Starter() {
    return [this](std::function<void()> task) {
      std::lock_guard lock(mu_);
      held_.push_back(std::move(task));
    };
  }
  size_t Held() {
    std::lock_guard lock(mu_);
    return held_.size();
  }
  // Runs every task held now, each on a thread of its own, and waits.
  void RunAll() {
    std::vector<std::function<void()>> tasks;
    {
      std::lock_guard lock(mu_);
      tasks.swap(held_);
    }
    std::vector<std::thread> threads;
    for (auto& t : tasks) threads.emplace_back(std::move(t));
    for (auto& t : threads) t.join();
  }
  void DropAll() {
    std::vector<std::function<void()>> tasks;
    std::lock_guard lock(mu_);
    tasks.swap(held_);
  }

 private:
  std::mutex mu_;
  std::vector<std::function<void()>> held_;
};

// Lane 0 has no bound; lane 1 runs two at once; the others wait, a waiting
// job with the key of a newer one is replaced, and a dropped task gives its
// room back.
TEST(ActionTasks, LanesBoundsAndKeys) {
  heldTasks held;
  std::shared_ptr<actionTasks> tasks = actionTasks::New(held.Starter(), {0, 2});
  std::mutex mu;
  std::vector<std::string> ran;
  auto job = [&](std::string name) {
    return [&, name](const Context&) {
      std::lock_guard lock(mu);
      ran.push_back(name);
    };
  };
  for (std::string name : {"a", "b", "c"}) ASSERT_TRUE(tasks->Submit(0, "", job(name), std::chrono::minutes(1)));
  EXPECT_EQ(held.Held(), 3u);  // all started at once
  for (std::string name : {"n1", "n2", "n3"}) ASSERT_TRUE(tasks->Submit(1, "", job(name), std::chrono::minutes(1)));
  ASSERT_TRUE(tasks->Submit(1, "k", job("old"), std::chrono::minutes(1)));
  ASSERT_TRUE(tasks->Submit(1, "k", job("new"), std::chrono::minutes(1)));
  EXPECT_EQ(held.Held(), 5u);  // two of lane 1
  EXPECT_EQ(tasks->Waiting(1), 2u);  // n3 and the newest "k"
  held.RunAll();                     // the slots come back and the next two start
  EXPECT_EQ(held.Held(), 2u);
  held.DropAll();  // dropped unrun: their slots come back too
  EXPECT_EQ(tasks->Waiting(1), 0u);
  EXPECT_EQ(held.Held(), 0u);
  std::sort(ran.begin(), ran.end());
  EXPECT_EQ(ran, (std::vector<std::string>{"a", "b", "c", "n1", "n2"}));
  tasks->Stop();
  EXPECT_FALSE(tasks->Submit(0, "", job("late"), std::chrono::minutes(1)));
}

// A job sees its context end at its time limit, and at Stop, which waits
// for it; a task that starts after Stop does nothing.
TEST(ActionTasks, LimitAndStop) {
  actionTasks::Starter threads = [](std::function<void()> task) { std::thread(std::move(task)).detach(); };
  std::shared_ptr<actionTasks> tasks = actionTasks::New(threads, {0});
  Context done = Context::Background().WithCancel();
  std::atomic<bool> cancelled{false};
  ASSERT_TRUE(tasks->Submit(
      0, "",
      [&](const Context& ctx) {
        cancelled = ctx.WaitFor(std::chrono::seconds(20));
        done.Cancel();
      },
      std::chrono::milliseconds(100)));
  EXPECT_TRUE(done.WaitFor(std::chrono::seconds(20)));
  EXPECT_TRUE(cancelled);

  std::latch started(1);
  std::atomic<bool> returned{false};
  ASSERT_TRUE(tasks->Submit(
      0, "",
      [&](const Context& ctx) {
        started.count_down();
        ctx.WaitFor(std::chrono::seconds(20));
        returned = true;
      },
      std::chrono::minutes(1)));
  heldTasks held;
  std::shared_ptr<actionTasks> other = actionTasks::New(held.Starter(), {1});
  std::atomic<bool> late{false};
  ASSERT_TRUE(other->Submit(0, "", [&](const Context&) { late = true; }, std::chrono::minutes(1)));
  started.wait();
  tasks->Stop();
  EXPECT_TRUE(returned);
  other->Stop();
  held.RunAll();
  EXPECT_FALSE(late);
}

}  // namespace
}  // namespace tarnd::core
