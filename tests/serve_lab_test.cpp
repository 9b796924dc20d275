// `tarnd serve` end to end: the real binary in the lab's client namespace,
// driven through its pipes like the app drives it, keeping its targets,
// configurations and history across runs and stopping cleanly on the end of
// its input and on SIGTERM. Also the network identity it reads there.
#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <memory>

#include "tests/support/piped_child.h"
#include "tests/support/lab.h"
#include "tests/support/lab_suite.h"
#include "tests/support/rpc_client.h"

namespace tarnd {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Json = test::RpcClient::Json;
using test::PipedChild;
using test::Lab;
using test::Node;
using test::RpcClient;

// Longer than the cleanup's own limit (10 s) plus the prober's close.
constexpr auto kExitLimit = 25s;

class TempDir {
 public:
  TempDir() {
    char tmpl[] = "/tmp/tarnd-serve-XXXXXX";
    path_ = mkdtemp(tmpl);
  }
  ~TempDir() { fs::remove_all(path_); }
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

// One run of `tarnd serve` with its data in `dir`, and the app's client.
struct Serve {
  std::unique_ptr<PipedChild> child;
  std::unique_ptr<RpcClient> rpc;

  Serve(const std::string& dir, const std::string& netns) {
    child = PipedChild::StartTarnd({"serve"}, {"ROZO_DATA=" + dir}, netns);
    if (child) rpc = std::make_unique<RpcClient>(child->stdout_fd(), child->stdin_fd(), false);
  }
  Json Result(std::string_view method, const Json& params = Json::object()) {
    Json r = rpc->Call(method, params);
    EXPECT_TRUE(r.is_object() && r.contains("result")) << method << ": " << r.dump();
    if (!r.is_object() || !r.contains("result")) return Json::object();
    return r["result"];
  }
  // Waits until `n` "sample" events of `target` arrived (counting those the
  // client kept while waiting for responses); false after `limit`.
  bool WaitSamples(const std::string& target, int n, std::chrono::seconds limit) {
    auto deadline = std::chrono::steady_clock::now() + limit;
    auto count = [&] {
      int c = 0;
      for (const Json& e : rpc->events()) {
        if (e.value("event", "") == "sample" && e["data"].value("target", "") == target) ++c;
      }
      return c;
    };
    while (count() < n) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) return false;
      auto line = rpc->ReadLine(left);
      if (!line) return false;
      Json msg = Json::parse(*line, nullptr, false);
      if (msg.is_object() && msg.contains("event")) rpc->events().push_back(std::move(msg));
    }
    return true;
  }
  size_t SampleCount(const std::string& target) {
    Json s = Result("samples.get", {{"target", target}});
    return s.is_array() ? s.size() : 0;
  }
};

class LabServe : public test::LabSuite {};

TEST_F(LabServe, KeepsTargetsConfigurationsAndHistoryAcrossRuns) {
  TempDir tmp;
  const std::string dir = tmp.path() + "/data";  // made by the engine
  const std::string ns = lab_->Ns(Node::kClient);
  const std::string server_ip = Lab::Addr(Node::kServer, false).ToString();
  std::string target, config;
  size_t recorded = 0;
  {
    Serve s(dir, ns);
    ASSERT_TRUE(s.child);
    EXPECT_EQ(s.Result("hello")["mode"], "child");
    EXPECT_EQ(s.Result("data.location")["dir"], dir);
    config = s.Result("configs.save", {{"name", "Lab ICMP"}, {"protocol", "icmp"},
                                       {"maxHops", 8}, {"timeoutMs", 1000}})
                 .value("id", "");
    ASSERT_FALSE(config.empty());
    target = s.Result("targets.add", {{"address", server_ip}, {"label", "lab server"},
                                      {"intervalMs", 500}, {"configId", config}})
                 .value("id", "");
    ASSERT_FALSE(target.empty());
    ASSERT_TRUE(s.WaitSamples(target, 3, 20s)) << s.child->Stderr();

    Json trace = s.Result("trace.get", {{"target", target}});
    ASSERT_TRUE(trace["route"].is_array()) << trace.dump();
    bool reached = false;
    for (const Json& hop : trace["route"]) {
      if (hop.value("ip", "") == server_ip) reached = hop.value("ttl", 0) == 4;
    }
    EXPECT_TRUE(reached) << trace.dump();
    EXPECT_GE(trace.value("sampleCount", 0), 3);

    // The network watcher told the engine where it is.
    Json net = s.Result("status.get")["network"];
    EXPECT_EQ(net.value("interface", ""), "east") << net.dump();
    EXPECT_EQ(net.value("gateway", ""), Lab::Addr(Node::kR1, false).ToString());
    EXPECT_FALSE(net.value("vpn", false));  // omitted when false

    recorded = s.SampleCount(target);
    EXPECT_GE(recorded, 3u);
    s.child->CloseStdin();
    EXPECT_EQ(s.child->Wait(kExitLimit), 0) << s.child->Stderr();
  }
  EXPECT_TRUE(fs::exists(dir + "/state.json"));

  size_t before_term = 0;
  {
    Serve s(dir, ns);
    ASSERT_TRUE(s.child);
    Json targets = s.Result("targets.list");
    ASSERT_EQ(targets.size(), 1u) << targets.dump();
    EXPECT_EQ(targets[0]["id"], target);
    EXPECT_EQ(targets[0]["configId"], config);
    EXPECT_EQ(targets[0]["label"], "lab server");
    bool has_config = false;
    for (const Json& c : s.Result("configs.list")) {
      if (c["id"] == config) has_config = c["name"] == "Lab ICMP" && c["maxHops"] == 8;
    }
    EXPECT_TRUE(has_config);
    EXPECT_GE(s.SampleCount(target), recorded);  // the history of the first run

    ASSERT_TRUE(s.WaitSamples(target, 2, 20s)) << s.child->Stderr();
    before_term = s.SampleCount(target);
    EXPECT_GT(before_term, recorded);
    ASSERT_TRUE(s.child->Signal(SIGTERM));
    EXPECT_EQ(s.child->Wait(kExitLimit), 0) << s.child->Stderr();
    EXPECT_NE(s.child->Stderr().find("terminated: stopping (releasing everything the engine holds)"),
              std::string::npos)
        << s.child->Stderr();
  }
  {
    Serve s(dir, ns);
    ASSERT_TRUE(s.child);
    // What was recorded before the signal was saved.
    EXPECT_GE(s.SampleCount(target), before_term);
    s.Result("targets.pause", {{"id", target}, {"paused", true}});
    s.child->CloseStdin();
    EXPECT_EQ(s.child->Wait(kExitLimit), 0) << s.child->Stderr();
  }
}

// A cleanup held up on purpose: the state file's temporary twin is a FIFO,
// so the engine's last save waits until the test reads it.
TEST(ServeSignals, SecondSignalDuringCleanup) {
  struct Case {
    int second;
    int want_code;
    std::string want_log;
  } cases[] = {
      {SIGHUP, 0,
       "hangup after terminated: a hang-up never cuts the cleanup short (a closing terminal "
       "sends two); the cleanup goes on"},
      {SIGTERM, 1, "terminated again: exiting without finishing the cleanup"},
  };
  for (const auto& c : cases) {
    TempDir tmp;  // a fresh folder: the FIFO may end up renamed to state.json
    const std::string dir = tmp.path();
    const std::string fifo = dir + "/state.json.tmp";
    // No target: nothing is probed, and nothing changes the state before
    // the last save.
    auto child = PipedChild::StartTarnd({"serve"}, {"ROZO_DATA=" + dir});
    ASSERT_TRUE(child);
    RpcClient rpc(child->stdout_fd(), child->stdin_fd(), false);
    ASSERT_TRUE(rpc.Call("hello").contains("result"));
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    ASSERT_TRUE(child->Signal(SIGTERM));
    ASSERT_TRUE(child->WaitStderr("terminated: stopping", 10s)) << child->Stderr();
    ASSERT_TRUE(child->Signal(c.second));
    ASSERT_TRUE(child->WaitStderr(c.want_log, 10s)) << child->Stderr();
    if (c.want_code == 0) {
      // The hang-up left the cleanup waiting; let the save finish.
      EXPECT_FALSE(child->Wait(200ms).has_value());
      std::ifstream drain(fifo);
      std::string state((std::istreambuf_iterator<char>(drain)), std::istreambuf_iterator<char>());
      EXPECT_NE(state.find("\"version\": 1"), std::string::npos) << state;
    }
    EXPECT_EQ(child->Wait(kExitLimit), c.want_code) << child->Stderr();
  }
}

}  // namespace
}  // namespace tarnd
