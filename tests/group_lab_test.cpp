// The group diagnosis end to end: `tarnd serve` in the lab's client
// namespace traces three destinations behind the lab's last router (AnyIP
// addresses of the server), and "diagnose.group" lines their verdicts up.
// Loss on an inner link is one shared problem with every target listed;
// loss towards one destination only is that destination's own problem,
// with the shared part of the path clean.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <future>
#include <memory>
#include <thread>

#include "tests/support/lab.h"
#include "tests/support/lab_suite.h"
#include "tests/support/process.h"
#include "tests/support/piped_child.h"
#include "tests/support/rpc_client.h"

namespace tarnd {
namespace {

using namespace std::chrono_literals;
using Json = test::RpcClient::Json;
using test::Node;

const char* const kDestinations[] = {"203.0.113.10", "203.0.113.11", "203.0.113.12"};

class LabGroupTest : public test::LabSuite {
 protected:
  // Public-looking answers from r3, as on a real path, and the three
  // destinations as addresses of the server.
  static void SetUpTestSuite() {
    LabSuite::SetUpTestSuite();
    if (!lab_->ok()) return;
    struct Step {
      Node n;
      std::vector<std::string> argv;
    } steps[] = {
        {Node::kR3, {"ip", "addr", "add", "198.51.100.3/32", "dev", "lo"}},
        {Node::kR3, {"ip", "route", "replace", "10.66.1.0/24", "via", "10.66.3.1", "dev", "west", "src",
                     "198.51.100.3"}},
        {Node::kServer, {"ip", "route", "add", "local", "203.0.113.8/29", "dev", "lo"}},
    };
    for (const Step& s : steps) {
      test::ProcessResult r = lab_->Exec(s.n, s.argv);
      if (r.code != 0) setupError_ += r.err;
    }
  }
  void SetUp() override {
    LabSuite::SetUp();
    ASSERT_EQ(setupError_, "");
    char tmpl[] = "/tmp/tarnd-group-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    child_ = test::PipedChild::StartTarnd({"serve"}, {"ROZO_DATA=" + dir_}, lab_->Ns(Node::kClient));
    ASSERT_TRUE(child_);
    rpc_ = std::make_unique<test::RpcClient>(child_->stdout_fd(), child_->stdin_fd(), false);
    for (const char* d : kDestinations) {
      Json r = rpc_->Call("targets.add", {{"address", d}, {"intervalMs", 200}});
      ASSERT_TRUE(r.contains("result")) << r.dump();
      ids_.push_back(r["result"]["id"]);
    }
  }
  void TearDown() override {
    ClearRouterRules();
    rpc_.reset();
    child_.reset();
    if (!dir_.empty()) std::filesystem::remove_all(dir_);
  }

  // `fault` on from 10 s to 30 s into a 45-second run, then the group's
  // diagnosis of the last minute.
  Json RunWithFault(const std::function<void(bool on)>& fault) {
    std::atomic<bool> stop = false;
    auto toggler = std::async(std::launch::async, [&] {
      for (int s = 0; s < 45 && !stop; ++s) {
        if (s == 10) fault(true);
        if (s == 30) fault(false);
        std::this_thread::sleep_for(1s);
      }
    });
    // Events pile up unread meanwhile; the call below reads past them.
    toggler.wait();
    stop = true;
    Json r = rpc_->Call("diagnose.group", {{"targets", ids_}, {"minutes", 1}}, 60s);
    EXPECT_TRUE(r.contains("result")) << r.dump();
    return r.value("result", Json::object());
  }

  static inline std::string setupError_;
  std::string dir_;
  std::unique_ptr<test::PipedChild> child_;
  std::unique_ptr<test::RpcClient> rpc_;
  std::vector<std::string> ids_;
};

TEST_F(LabGroupTest, LabGroupLossOnAnInnerLinkIsShared) {
  Json g = RunWithFault([&](bool on) {
    if (on) {
      EXPECT_TRUE(lab_->AddLoss(Node::kR2, 30)) << lab_->error();
    } else {
      EXPECT_TRUE(lab_->ClearRules(Node::kR2));
    }
  });
  EXPECT_EQ(g["verdict"], "shared") << g.dump(2);
  EXPECT_EQ(g["showing"], Json(ids_)) << g.dump(2);
  EXPECT_EQ(g["suspect"]["toTtl"], 3) << g.dump(2);
  EXPECT_EQ(g["suspect"]["toIp"], "198.51.100.3") << g.dump(2);
  EXPECT_TRUE(g["headline"].get<std::string>().starts_with("All 3 destinations lost packets from hop 3 (")) << g.dump(2);
  for (const Json& t : g["targets"]) EXPECT_TRUE(t["shared"].get<bool>()) << t.dump(2);
}

TEST_F(LabGroupTest, LabGroupLossTowardsOneDestinationIsSeparate) {
  Json g = RunWithFault([&](bool on) {
    if (on) {
      EXPECT_TRUE(lab_->AddRule(Node::kR3, "forward", "ip daddr 203.0.113.11 numgen random mod 100 < 30 drop"))
          << lab_->error();
    } else {
      EXPECT_TRUE(lab_->ClearRules(Node::kR3));
    }
  });
  EXPECT_EQ(g["verdict"], "separate") << g.dump(2);
  EXPECT_EQ(g["showing"], Json({ids_[1]})) << g.dump(2);
  EXPECT_EQ(g["notShowing"], Json({ids_[0], ids_[2]})) << g.dump(2);
  const std::string headline = g["headline"];
  EXPECT_TRUE(headline.starts_with("Only 203.0.113.11 lost packets; the 2 other destinations share hops 1\u20133 "
                                   "with it and stayed clean"))
      << headline;
}

// The terminal commands with several targets: the group verdict first,
// then each target's; the report opens with the group.
TEST_F(LabGroupTest, LabGroupFromTheTerminal) {
  test::RunOptions o;
  o.netns = lab_->Ns(Node::kClient);
  o.timeout_seconds = 60;
  test::ProcessResult r = test::RunTarnd(
      {"diagnose", kDestinations[0], kDestinations[1], "--minutes", "0.2", "--interval", "100ms"}, o);
  ASSERT_EQ(r.code, 0) << r.err;
  EXPECT_TRUE(r.out.starts_with("Verdict for all 2 destinations: clean (confidence ")) << r.out;
  EXPECT_NE(r.out.find("\nEach destination:\n  203.0.113.10: clean ("), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("\n  203.0.113.11: clean ("), std::string::npos) << r.out;

  const std::string out = dir_ + "/r.md";
  r = test::RunTarnd({"report", kDestinations[0], kDestinations[1], "--minutes", "0.2", "--interval",
                      "100ms", "--out", out},
                     o);
  ASSERT_EQ(r.code, 0) << r.err;
  std::ifstream in(out);
  std::string doc((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  EXPECT_TRUE(doc.starts_with("# Connection report: 2 destinations\n")) << doc.substr(0, 300);
  EXPECT_NE(doc.find("## All destinations together: No path problem on any destination"), std::string::npos);
  EXPECT_NE(doc.find("# Connection report: 203.0.113.11"), std::string::npos);
}

}  // namespace
}  // namespace tarnd
