// `tarnd trace` on a real terminal: a tmux session of the test's own (a
// private server socket, killed at the end also when the test fails) runs
// the built binary in the lab's client namespace. What a person sees is
// read back with capture-pane; keys are typed with send-keys.
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "core/names/dns_testing.h"
#include "core/resolve/cares_resolver.h"
#include "tests/support/lab.h"
#include "tests/support/lab_suite.h"
#include "tests/support/process.h"

namespace tarnd {
namespace {

using namespace std::chrono_literals;
using test::Lab;
using test::Node;

std::string Addr(Node n) { return Lab::Addr(n, false).ToString(); }

// One detached tmux session of 120 × 40 running `command` under sh.
class Tmux {
 public:
  explicit Tmux(const std::string& command) {
    static std::atomic<int> made{0};
    socket_ = "tarnd-test-" + std::to_string(::getpid()) + "-" + std::to_string(made++);
    test::ProcessResult r = Run({"new-session", "-d", "-x", "120", "-y", "40", "-s", "t", command});
    ok_ = r.code == 0;
    error_ = r.err;
  }
  ~Tmux() { Run({"kill-server"}); }
  bool ok() const { return ok_; }
  const std::string& error() const { return error_; }

  std::string Screen() { return Run({"capture-pane", "-p", "-t", "t"}).out; }
  // "1" or "0": whether the alternate screen is shown; the cursor's visibility.
  std::string Format(const std::string& f) {
    std::string out = Run({"display-message", "-p", "-t", "t", f}).out;
    while (!out.empty() && out.back() == '\n') out.pop_back();
    return out;
  }
  void Keys(const std::string& keys) { Run({"send-keys", "-t", "t", keys}); }

  // Polls the screen (bounded) until `ready` holds; the last screen is kept.
  bool WaitFor(const std::function<bool(const std::string&)>& ready,
               std::chrono::milliseconds limit = 20s) {
    auto end = std::chrono::steady_clock::now() + limit;
    for (;;) {
      last = Screen();
      if (ready(last)) return true;
      if (std::chrono::steady_clock::now() >= end) return false;
      std::this_thread::sleep_for(50ms);
    }
  }
  bool WaitForText(const std::string& text, std::chrono::milliseconds limit = 20s) {
    return WaitFor([&](const std::string& s) { return s.find(text) != std::string::npos; }, limit);
  }

  std::string last;

 private:
  test::ProcessResult Run(std::vector<std::string> args) {
    args.insert(args.begin(), {"tmux", "-L", socket_, "-f", "/dev/null"});
    test::RunOptions o;
    o.timeout_seconds = 10;
    return test::RunProgram(args, o);
  }
  std::string socket_;
  bool ok_ = false;
  std::string error_;
};

size_t Count(const std::string& text, const std::string& what) {
  size_t n = 0;
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

// The "rounds N" of the first title on the screen; -1 when there is none.
long Rounds(const std::string& screen) {
  std::smatch m;
  if (!std::regex_search(screen, m, std::regex(R"(  rounds ([0-9]+))"))) return -1;
  return std::stol(m[1]);
}

// The screen's row of hop `hop` ("1", "dst"), split into words.
std::vector<std::string> Row(const std::string& screen, const std::string& hop) {
  std::istringstream in(screen);
  for (std::string line; std::getline(in, line);) {
    std::istringstream words(line);
    std::vector<std::string> w;
    for (std::string x; words >> x;) w.push_back(x);
    if (!w.empty() && w[0] == hop) return w;
  }
  return {};
}

class LabTraceTerminalTest : public test::LabSuite {
 protected:
  void SetUp() override {
    test::LabSuite::SetUp();
    if (HasFatalFailure()) return;
    char tmpl[] = "/tmp/tarnd-term-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
  }
  void TearDown() override {
    dns_.reset();
    ClearRouterRules();
    if (!dir_.empty()) std::filesystem::remove_all(dir_);
  }

  // dnsmasq in the client namespace naming the lab's hosts.
  void ServeNames() {
    ASSERT_EQ(lab_->Exec(Node::kClient, {"ip", "link", "set", "lo", "up"}).code, 0);
    std::vector<std::string> records;
    for (auto [node, name] : {std::pair{Node::kR1, "r1.lab.test"},
                              {Node::kR2, "r2.lab.test"},
                              {Node::kR3, "r3.lab.test"},
                              {Node::kServer, "server.lab.test"}}) {
      auto b = Lab::Addr(node, false).bytes();
      records.push_back(
          fmt::format("--ptr-record={}.{}.{}.{}.in-addr.arpa,{}", b[3], b[2], b[1], b[0], name));
    }
    dns_ = std::make_unique<core::dnstest::TestDnsmasq>(dir_, records, lab_->Ns(Node::kClient));
    bool up = false;
    for (int i = 0; i < 100 && !up; ++i) {
      lab_->RunIn(Node::kClient, [&] {
        core::CaresResolver res(core::CaresOptions{.servers = {dns_->server()}});
        up = res.LookupAddr(Context::Background(), Lab::Addr(Node::kR1, false), 200ms).has_value();
      });
      if (!up) std::this_thread::sleep_for(50ms);
    }
    ASSERT_TRUE(up) << "dnsmasq did not answer in the client namespace";
  }

  // The shell line of a session: tarnd in the client namespace, then its
  // exit code and the terminal's line settings once it has ended.
  std::string Command(const std::string& args) const {
    std::string dns = dns_ ? dns_->server() : "127.0.0.1:9";
    return fmt::format(
        "ip netns exec {} env TARND_DNS_SERVERS={} {} trace {}; echo \"exit $?\"; "
        "stty -a | grep -Eo -- '(^| )-?(icanon|echo)( |$)' | tr -d ' ' | tr '\\n' ' '; "
        "echo; sleep 60",
        lab_->Ns(Node::kClient), dns, TARND_BINARY, args);
  }

  std::string dir_;
  std::unique_ptr<core::dnstest::TestDnsmasq> dns_;
};

// Given back as it was: the normal screen, the cursor shown, line editing
// and echo on.
void ExpectTerminalRestored(Tmux& tmux) {
  EXPECT_TRUE(tmux.WaitForText("icanon echo")) << tmux.last;
  EXPECT_EQ(tmux.Format("#{alternate_on}"), "0");
  EXPECT_EQ(tmux.Format("#{cursor_flag}"), "1");
}

TEST_F(LabTraceTerminalTest, LabLiveGridRedrawsInPlaceWithKeys) {
  ServeNames();
  if (HasFatalFailure()) return;
  Tmux tmux(Command(Addr(Node::kServer) + " --interval 100ms"));
  ASSERT_TRUE(tmux.ok()) << tmux.error();

  // One frame, redrawn: after several rounds still one title and one header.
  ASSERT_TRUE(tmux.WaitFor([](const std::string& s) {
    return Rounds(s) >= 5 && s.find("server.lab.test") != std::string::npos;
  })) << tmux.last;
  std::string s = tmux.last;
  EXPECT_EQ(tmux.Format("#{alternate_on}"), "1");
  EXPECT_EQ(tmux.Format("#{cursor_flag}"), "0");
  EXPECT_EQ(Count(s, "keys: q quit  p pause  r reset figures  n addresses"), 1u) << s;
  EXPECT_EQ(Count(s, "rounds "), 1u) << s;
  EXPECT_EQ(Count(s, "Hop  Host"), 1u) << s;
  EXPECT_NE(s.find("Loss %  Sent  Last ms  Avg ms  Best ms  Worst ms  Jitter ms"),
            std::string::npos)
      << s;
  std::vector<std::string> r1 = Row(s, "1");
  ASSERT_EQ(r1.size(), 9u) << s;
  EXPECT_EQ(r1[1], "r1.lab.test");
  // A LAN hop's times keep their microseconds instead of reading 0.0.
  for (size_t i = 4; i < 8; ++i) {
    EXPECT_TRUE(std::regex_match(r1[i], std::regex(R"(0\.[0-9]{3}|[1-9][0-9]*\.[0-9])"))) << r1[i];
  }
  EXPECT_NE(r1[5], "0.000") << "an average of answered probes is above 0";

  // n: addresses instead of names, and back.
  tmux.Keys("n");
  ASSERT_TRUE(tmux.WaitFor([](const std::string& x) {
    return x.find("r1.lab.test") == std::string::npos && x.find("n names") != std::string::npos;
  })) << tmux.last;
  EXPECT_EQ(Row(tmux.last, "1")[1], Addr(Node::kR1));
  EXPECT_EQ(Row(tmux.last, "dst")[1], Addr(Node::kServer));
  tmux.Keys("n");
  ASSERT_TRUE(tmux.WaitForText("r1.lab.test")) << tmux.last;

  // p: no more rounds until p again.
  tmux.Keys("p");
  ASSERT_TRUE(tmux.WaitForText("(paused)")) << tmux.last;
  EXPECT_NE(tmux.last.find("p resume"), std::string::npos);
  std::this_thread::sleep_for(300ms);  // a round already sent may still land
  long paused = Rounds(tmux.Screen());
  std::this_thread::sleep_for(700ms);
  EXPECT_EQ(Rounds(tmux.Screen()), paused) << "rounds went on while paused";
  tmux.Keys("p");
  ASSERT_TRUE(tmux.WaitFor([&](const std::string& x) { return Rounds(x) > paused; })) << tmux.last;
  EXPECT_EQ(tmux.last.find("(paused)"), std::string::npos);

  // r: the figures start again from nothing.
  ASSERT_TRUE(tmux.WaitFor([&](const std::string& x) { return Rounds(x) >= paused + 5; }));
  long before = Rounds(tmux.last);
  tmux.Keys("r");
  ASSERT_TRUE(tmux.WaitFor([&](const std::string& x) { return Rounds(x) < before - 2; }))
      << tmux.last;
  ASSERT_TRUE(tmux.WaitFor([&](const std::string& x) {
    return Rounds(x) >= 2 && x.find("server.lab.test") != std::string::npos;
  })) << tmux.last;

  // q: the run ends with 0; the last frame stays on the normal screen.
  tmux.Keys("q");
  ASSERT_TRUE(tmux.WaitForText("exit 0")) << tmux.last;
  ExpectTerminalRestored(tmux);
  EXPECT_NE(tmux.last.find("server.lab.test"), std::string::npos) << tmux.last;
  EXPECT_EQ(Count(tmux.last, "Hop  Host"), 1u) << tmux.last;
}

// Every way out gives the terminal back: --count, Ctrl-C, SIGTERM (through
// a kill from outside), a second Ctrl-C during the cleanup, a failure at
// start that never opens the screen, and a name that does not resolve.
TEST_F(LabTraceTerminalTest, LabLiveGridRestoresTheTerminalOnEveryWayOut) {
  struct Case {
    std::string name, args, key;
    int code;
  } cases[] = {
      {"count", Addr(Node::kServer) + " --interval 100ms --count 3", "", 0},
      {"ctrl-c", Addr(Node::kServer) + " --interval 100ms", "C-c", 0},
      {"sigterm", Addr(Node::kServer) + " --interval 100ms", "TERM", 0},
      // The second may cut the cleanup short (exit 1) or come after it.
      {"ctrl-c twice", Addr(Node::kServer) + " --interval 100ms", "C-c C-c", -1},
      {"bad target", "999.1.1.1", "", 1},
      // The screen is open while the name is looked up (no DNS server
      // answers here); the error follows once it is given back.
      {"unresolvable", "nosuchhost.invalid", "", 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Tmux tmux(Command(c.args));
    ASSERT_TRUE(tmux.ok()) << tmux.error();
    if (c.code != 1) {
      ASSERT_TRUE(tmux.WaitFor([](const std::string& s) { return Rounds(s) >= 1; })) << tmux.last;
    }
    if (c.key == "TERM") {
      // The pane's shell has one child, tarnd (`ip netns exec` became it).
      std::string shell = tmux.Format("#{pane_pid}");
      std::ifstream children("/proc/" + shell + "/task/" + shell + "/children");
      pid_t pid = 0;
      ASSERT_TRUE(children >> pid) << "no child of the pane's shell";
      ASSERT_EQ(::kill(pid, SIGTERM), 0);
    } else if (c.key == "C-c C-c") {
      tmux.Keys("C-c");
      tmux.Keys("C-c");
    } else if (!c.key.empty()) {
      tmux.Keys(c.key);
    }
    ASSERT_TRUE(tmux.WaitForText(c.code < 0 ? "exit " : "exit " + std::to_string(c.code)))
        << tmux.last;
    ExpectTerminalRestored(tmux);
    if (c.code == 0) {
      EXPECT_NE(tmux.last.find("Hop  Host"), std::string::npos) << "the last frame stays";
    } else if (c.code == 1) {
      EXPECT_NE(tmux.last.find("error: " + c.args + ": "), std::string::npos) << tmux.last;
    }
  }
}

// A hop that never answers shows "*" and "-" for every time, not 0.0; a
// path that ends in an unreachable answer is marked as it is in a pipe.
TEST_F(LabTraceTerminalTest, LabLiveGridShowsMissingFiguresAndTheEnd) {
  ASSERT_TRUE(lab_->AddRule(Node::kR2, "output", "icmp type time-exceeded drop")) << lab_->error();
  ASSERT_TRUE(
      lab_->AddRule(Node::kR3, "forward",
                    "ip daddr " + Addr(Node::kServer) + " reject with icmp type host-unreachable"))
      << lab_->error();
  Tmux tmux(Command(Addr(Node::kServer) + " --interval 100ms --timeout 300ms --max-hops 8"));
  ASSERT_TRUE(tmux.ok()) << tmux.error();
  ASSERT_TRUE(tmux.WaitFor([](const std::string& s) { return Rounds(s) >= 2; })) << tmux.last;
  std::vector<std::string> silent = Row(tmux.last, "2");
  EXPECT_EQ(silent, (std::vector<std::string>{"2", "*", "100.0", silent.size() > 3 ? silent[3] : "",
                                              "-", "-", "-", "-", "-"}))
      << tmux.last;
  std::vector<std::string> end = Row(tmux.last, "4");
  ASSERT_EQ(end.size(), 10u) << tmux.last;
  EXPECT_EQ(end[1], Addr(Node::kR3));
  EXPECT_EQ(end[9], "!H");
  EXPECT_TRUE(Row(tmux.last, "5").empty()) << tmux.last;
  tmux.Keys("q");
  ASSERT_TRUE(tmux.WaitForText("exit 0")) << tmux.last;
}

}  // namespace
}  // namespace tarnd
