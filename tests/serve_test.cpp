// `tarnd serve`: the child mode on standard input and output.
#include <gtest/gtest.h>

#include <signal.h>
#include <stdlib.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <nlohmann/json.hpp>
#include <thread>

#include "tests/support/piped_child.h"
#include "tests/support/process.h"
#include "tests/support/rpc_client.h"

namespace tarnd {
namespace {

// The engine's data folder for one test, removed afterwards: a serving
// engine never writes into the home folder of whoever runs the tests.
class DataFolder {
 public:
  DataFolder() {
    char tmpl[] = "/tmp/tarnd-serve-XXXXXX";
    path_ = mkdtemp(tmpl);
  }
  ~DataFolder() { std::filesystem::remove_all(path_); }
  std::string Env() const { return "ROZO_DATA=" + path_; }
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

TEST(Serve, AnswersHelloAndExitsWhenInputEnds) {
  DataFolder data;
  test::RunOptions opts;
  opts.env = {data.Env()};
  opts.stdin_text =
      "{\"id\":1,\"method\":\"hello\"}\r\n{\"id\":\"x\",\"method\":\"nope\"}\n";
  opts.timeout_seconds = 30;
  for (const std::vector<std::string>& args :
       {std::vector<std::string>{"serve"}, std::vector<std::string>{"serve", "--stdio"}}) {
    auto r = test::RunTarnd(args, opts);
    EXPECT_EQ(r.code, 0) << r.err;
    std::vector<nlohmann::json> lines;
    size_t start = 0;
    while (start < r.out.size()) {
      size_t nl = r.out.find('\n', start);
      auto line = nlohmann::json::parse(r.out.substr(start, nl - start));
      // The engine's "tick" events may come in between; only answers count.
      if (!line.contains("event")) lines.push_back(std::move(line));
      start = nl + 1;
    }
    ASSERT_EQ(lines.size(), 2u) << r.out;
    for (const auto& l : lines) {
      if (l["id"] == 1) {
        const auto& info = l["result"];
        EXPECT_EQ(info["name"], "Tarnlight engine");
        EXPECT_EQ(info["version"], "1.0.0");
        EXPECT_EQ(info["os"], "linux");
        EXPECT_EQ(info["mode"], "child");
        EXPECT_TRUE(info["pid"].is_number_integer());
        EXPECT_TRUE(info["privileged"].is_boolean());
      } else {
        EXPECT_EQ(l["id"], "x");
        EXPECT_EQ(l["error"]["code"], "UNKNOWN_METHOD");
      }
    }
  }
}

TEST(Serve, ShutdownRequestStopsTheProcess) {
  DataFolder data;
  test::RunOptions opts;
  opts.env = {data.Env()};
  // "shutdown" ends the process although standard input stays open: the
  // test keeps writing nothing more and waits for the exit.
  opts.stdin_text = "{\"id\":7,\"method\":\"shutdown\"}\n";
  opts.keep_stdin_open = true;
  opts.timeout_seconds = 30;
  auto r = test::RunTarnd({"serve"}, opts);
  EXPECT_EQ(r.code, 0) << r.err;
}

// An unsaved alert whose one action launches /bin/sh with `args`.
test::RpcClient::Json LaunchAlert(const std::string& args) {
  using Json = test::RpcClient::Json;
  return {{"name", "Launch"},
          {"condition", "timer"},
          {"actions", Json::array({{{"type", "launch"}, {"command", "/bin/sh"}, {"args", args}}})}};
}

bool Alive(int pid) {
  std::ifstream st("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  if (!std::getline(st, line)) return false;
  size_t p = line.rfind(')');
  return p != std::string::npos && p + 2 < line.size() && line[p + 2] != 'Z';
}

// A program that a launch action starts never shares the RPC streams of
// the child mode: it reads /dev/null instead of the app's requests, and
// what it writes (output and error) ends up in the action's result, not
// among the responses. At its time limit it is killed with what it started.
TEST(Serve, LaunchedProgramsStayOffTheRpcStreams) {
  using Json = test::RpcClient::Json;
  DataFolder data;
  // A short limit in place of the minute a program may run.
  auto child = test::PipedChild::StartTarnd({"serve"}, {data.Env(), "TARND_LAUNCH_LIMIT_MS=2000"});
  ASSERT_TRUE(child);
  test::RpcClient rpc(child->stdout_fd(), child->stdin_fd(), false);
  Json set = rpc.Call("settings.set", {{"allowLaunch", true}});
  ASSERT_TRUE(set.contains("result")) << set.dump();

  // The program waits for a line; a request sent meanwhile is the app's.
  Json request = {{"id", "launch"},
                  {"method", "alerts.test"},
                  {"params", {{"alert", LaunchAlert("-c 'read -r x; echo \"got[$x] in=$(readlink /proc/$$/fd/0)\"; "
                                                    "echo oops >&2'")}}}};
  ASSERT_TRUE(rpc.SendLine(request.dump()));
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  ASSERT_TRUE(rpc.SendLine(R"({"id":"after","method":"hello"})"));
  Json launched, after;
  for (int i = 0; i < 100 && (launched.is_null() || after.is_null()); ++i) {
    std::optional<std::string> line = rpc.ReadLine(std::chrono::seconds(10));
    ASSERT_TRUE(line) << "the engine stopped answering";
    Json msg = Json::parse(*line, nullptr, false);
    ASSERT_FALSE(msg.is_discarded()) << "not a protocol line: " << *line;
    if (msg.contains("event")) continue;
    if (msg["id"] == "launch") launched = msg;
    if (msg["id"] == "after") after = msg;
  }
  ASSERT_TRUE(after.contains("result")) << after.dump();
  ASSERT_TRUE(launched.contains("result")) << launched.dump();
  EXPECT_EQ(launched["result"]["ok"], true) << launched.dump();
  EXPECT_EQ(launched["result"]["message"], "launched /bin/sh: got[] in=/dev/null\noops") << launched.dump();

  const std::string pidFile = data.path() + "/left-behind.pid";
  auto start = std::chrono::steady_clock::now();
  Json overrun = rpc.Call("alerts.test",
                          {{"alert", LaunchAlert("-c 'echo started; sleep 30 & echo $! > " + pidFile + "; wait'")}},
                          std::chrono::seconds(20));
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(15));
  ASSERT_TRUE(overrun.contains("result")) << overrun.dump();
  EXPECT_EQ(overrun["result"]["ok"], false);
  EXPECT_EQ(overrun["result"]["message"], "/bin/sh did not finish within 2 s: started") << overrun.dump();
  int left = 0;
  if (std::ifstream in(pidFile); in >> left) {
    for (int i = 0; i < 100 && Alive(left); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_FALSE(Alive(left));
    if (Alive(left)) ::kill(left, SIGKILL);
  } else {
    ADD_FAILURE() << "the program wrote no pid";
  }
  child->CloseStdin();
  EXPECT_EQ(child->Wait(std::chrono::seconds(30)), 0) << child->Stderr();
}

}  // namespace
}  // namespace tarnd
