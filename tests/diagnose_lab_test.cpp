// `tarnd diagnose` end to end in the namespace lab, whose routers answer
// from the kinds of addresses a real path has: a private home router
// (10.66.1.2), a carrier-grade NAT hop (100.64.0.2), a public-looking ISP
// router (198.51.100.3) and a public-looking destination (203.0.113.10).
// A clean path is judged clean; real loss on one link, switched on and off,
// is placed at the right hop while a router that drops most of its own
// answers is tagged and not blamed; --json gives one Diagnosis document;
// Ctrl-C during the wait still diagnoses what was collected.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <signal.h>

#include <atomic>
#include <chrono>
#include <future>
#include <thread>

#include "tests/support/child.h"
#include "tests/support/lab.h"
#include "tests/support/lab_suite.h"
#include "tests/support/process.h"

namespace tarnd {
namespace {

using namespace std::chrono_literals;
using test::Lab;
using test::Node;

constexpr const char* kDestination = "203.0.113.10";

class LabDiagnoseTest : public test::LabSuite {
 protected:
  // The routers' time-exceeded answers to the client take their source
  // from the return route, so giving that route another source address
  // makes the router answer from it.
  static void SetUpTestSuite() {
    LabSuite::SetUpTestSuite();
    if (!lab_->ok()) return;
    struct Step {
      Node n;
      std::vector<std::string> argv;
    } steps[] = {
        {Node::kR2, {"ip", "addr", "add", "100.64.0.2/32", "dev", "lo"}},
        {Node::kR2, {"ip", "route", "replace", "10.66.1.0/24", "via", "10.66.2.1", "dev", "west",
                     "src", "100.64.0.2"}},
        {Node::kR3, {"ip", "addr", "add", "198.51.100.3/32", "dev", "lo"}},
        {Node::kR3, {"ip", "route", "replace", "10.66.1.0/24", "via", "10.66.3.1", "dev", "west",
                     "src", "198.51.100.3"}},
        {Node::kServer, {"ip", "addr", "add", "203.0.113.10/32", "dev", "lo"}},
    };
    for (const Step& s : steps) {
      test::ProcessResult r = lab_->Exec(s.n, s.argv);
      if (r.code != 0) setupError_ += r.err;
    }
  }
  void SetUp() override {
    LabSuite::SetUp();
    ASSERT_EQ(setupError_, "");
  }
  void TearDown() override {
    ClearRouterRules();
    EXPECT_TRUE(lab_->ClearRules(Node::kClient));
  }

  static test::RunOptions InClient(int timeout_seconds) {
    test::RunOptions o;
    o.netns = lab_->Ns(Node::kClient);
    o.timeout_seconds = timeout_seconds;
    return o;
  }

  static inline std::string setupError_;
};

// One diagnosis as its JSON document; null after a failed run.
nlohmann::json DiagnoseJson(const std::vector<std::string>& args, const test::RunOptions& o) {
  std::vector<std::string> argv = {"diagnose"};
  argv.insert(argv.end(), args.begin(), args.end());
  argv.push_back("--json");
  test::ProcessResult r = test::RunTarnd(argv, o);
  EXPECT_EQ(r.code, 0) << r.err;
  nlohmann::json dg = nlohmann::json::parse(r.out, nullptr, false);
  EXPECT_TRUE(dg.is_object()) << r.out;
  return dg.is_object() ? dg : nlohmann::json();
}

bool HasOutage(const nlohmann::json& dg) {
  for (const nlohmann::json& i : dg.value("incidents", nlohmann::json::array())) {
    if (i.value("kind", "") == "outage") return true;
  }
  return false;
}

TEST_F(LabDiagnoseTest, LabDiagnoseCleanPath) {
  test::ProcessResult r = test::RunTarnd(
      {"diagnose", kDestination, "--minutes", "0.5", "--interval", "100ms"}, InClient(90));
  ASSERT_EQ(r.code, 0) << r.err;
  EXPECT_TRUE(r.out.starts_with("Verdict: clean (confidence ")) << r.out;
  EXPECT_NE(r.out.find("No path problem "), std::string::npos) << r.out;
  EXPECT_EQ(r.out.find("\nWhere:"), std::string::npos) << r.out;
  // Standard error is no terminal here: no progress line at all.
  EXPECT_EQ(r.err, "");
}

// 30 % loss on the link from r2 to r3 in two periods of 30 s, and r1
// dropping 70 % of its own time-exceeded answers all along.
TEST_F(LabDiagnoseTest, LabDiagnoseLossyLinkJson) {
  ASSERT_TRUE(lab_->AddRule(Node::kR1, "output", "icmp type time-exceeded numgen random mod 100 < 70 drop"))
      << lab_->error();
  std::atomic<bool> stop = false;
  auto toggler = std::async(std::launch::async, [&] {
    for (int cycle = 0; cycle < 2 && !stop; ++cycle) {
      EXPECT_TRUE(lab_->AddLoss(Node::kR2, 30)) << lab_->error();
      for (int s = 0; s < 30 && !stop; ++s) std::this_thread::sleep_for(1s);
      EXPECT_TRUE(lab_->ClearRules(Node::kR2));
      for (int s = 0; s < 30 && !stop; ++s) std::this_thread::sleep_for(1s);
    }
  });
  test::ProcessResult r = test::RunTarnd(
      {"diagnose", kDestination, "--minutes", "2", "--interval", "200ms", "--json"}, InClient(200));
  stop = true;
  toggler.wait();
  ASSERT_EQ(r.code, 0) << r.err;
  nlohmann::json dg = nlohmann::json::parse(r.out, nullptr, false);
  ASSERT_TRUE(dg.is_object()) << r.out;
  EXPECT_EQ(dg["verdict"], "isp") << dg.dump(2);
  EXPECT_EQ(dg["suspect"]["fromTtl"], 2) << dg.dump(2);
  EXPECT_EQ(dg["suspect"]["toTtl"], 3) << dg.dump(2);
  EXPECT_EQ(dg["suspect"]["toIp"], "198.51.100.3") << dg.dump(2);
  EXPECT_EQ(dg["hopTags"]["1"], "rate-limited") << dg.dump(2);
  EXPECT_EQ(dg["hopTags"]["2"], "ok") << dg.dump(2);
  EXPECT_EQ(dg["hopTags"]["3"], "suspect") << dg.dump(2);
}

// 8 % loss each way between this computer and its router loses about 15 %
// at every hop; which hop shows the least is chance, and the verdict must
// not follow it. Three runs in a row, one of them a minute long.
TEST_F(LabDiagnoseTest, LabDiagnoseSteadyLossOnTheFirstLink) {
  ASSERT_TRUE(lab_->AddRule(Node::kClient, "output", "numgen random mod 100 < 8 drop"))
      << lab_->error();
  ASSERT_TRUE(lab_->AddRule(Node::kClient, "input", "numgen random mod 100 < 8 drop"))
      << lab_->error();
  for (const char* minutes : {"0.5", "1", "0.5"}) {
    std::string interval = std::string(minutes) == "1" ? "200ms" : "100ms";
    nlohmann::json dg = DiagnoseJson(
        {kDestination, "--minutes", minutes, "--interval", interval}, InClient(150));
    EXPECT_EQ(dg["verdict"], "local") << minutes << " min: " << dg.dump(2);
    EXPECT_EQ(dg["suspect"]["fromTtl"], 0) << dg.dump(2);
    EXPECT_EQ(dg["suspect"]["toTtl"], 1) << dg.dump(2);
    EXPECT_FALSE(HasOutage(dg)) << dg.dump(2);
  }
}

// 25 % loss each way past the second router: about one round in five
// loses everything from hop 3 on, so at 2.5 s pairs of such rounds (5 s)
// come by chance. They are loss, not outages.
TEST_F(LabDiagnoseTest, LabDiagnoseRandomLossIsNoOutage) {
  ASSERT_TRUE(lab_->AddLoss(Node::kR2, 25)) << lab_->error();
  nlohmann::json dg =
      DiagnoseJson({kDestination, "--minutes", "2", "--interval", "2500ms"}, InClient(200));
  EXPECT_FALSE(HasOutage(dg)) << dg.dump(2);
  EXPECT_EQ(dg["verdict"], "isp") << dg.dump(2);
  EXPECT_EQ(dg["suspect"]["toTtl"], 3) << dg.dump(2);
}

// The link past the second router down for 30 s: an outage beyond hop 2.
TEST_F(LabDiagnoseTest, LabDiagnoseRealOutage) {
  std::atomic<bool> stop = false;
  auto cut = std::async(std::launch::async, [&] {
    for (int s = 0; s < 15 && !stop; ++s) std::this_thread::sleep_for(1s);
    EXPECT_TRUE(lab_->AddLoss(Node::kR2, 100)) << lab_->error();
    for (int s = 0; s < 30 && !stop; ++s) std::this_thread::sleep_for(1s);
    EXPECT_TRUE(lab_->ClearRules(Node::kR2));
  });
  nlohmann::json dg =
      DiagnoseJson({kDestination, "--minutes", "1", "--interval", "500ms"}, InClient(150));
  stop = true;
  cut.wait();
  EXPECT_TRUE(HasOutage(dg)) << dg.dump(2);
  EXPECT_EQ(dg["verdict"], "outage-upstream") << dg.dump(2);
  EXPECT_EQ(dg["suspect"]["fromTtl"], 2) << dg.dump(2);
  EXPECT_EQ(dg["suspect"]["toTtl"], 3) << dg.dump(2);
}

TEST_F(LabDiagnoseTest, LabDiagnoseInterruptStillDiagnoses) {
  test::Child child({TARND_BINARY, "diagnose", kDestination, "--minutes", "5", "--interval",
                     "100ms"},
                    InClient(60));
  ASSERT_TRUE(child.started());
  std::this_thread::sleep_for(5s);  // about 50 rounds
  child.Signal(SIGINT);
  test::ProcessResult r = child.Wait();
  EXPECT_EQ(r.code, 0) << r.err;
  EXPECT_TRUE(r.out.starts_with("Verdict: clean")) << r.out;
}

// A reader that went away before the diagnosis was written: exit 1.
TEST_F(LabDiagnoseTest, LabDiagnoseClosedPipe) {
  test::ProcessResult r = test::RunProgram(
      {"bash", "-c",
       std::string(TARND_BINARY) + " diagnose " + kDestination +
           " --minutes 0.1 --interval 100ms | true; echo ${PIPESTATUS[0]}"},
      InClient(60));
  EXPECT_EQ(r.out, "1\n") << r.err;
}

// Every router answers from 10.66.x: past the computer's own subnet and
// its gateway (hop 1) they are the ISP's, and the advice does not send the
// user to cables and routers that were shown clean.
class LabDiagnosePrivateTest : public test::LabSuite {
 protected:
  void TearDown() override { ClearRouterRules(); }
};

TEST_F(LabDiagnosePrivateTest, LabDiagnosePrivateRoutersBelongToTheISP) {
  ASSERT_TRUE(lab_->AddLoss(Node::kR2, 20)) << lab_->error();
  test::RunOptions o;
  o.netns = lab_->Ns(Node::kClient);
  o.timeout_seconds = 120;
  nlohmann::json dg = DiagnoseJson({"10.66.4.2", "--minutes", "0.5", "--interval", "100ms"}, o);
  EXPECT_EQ(dg["verdict"], "isp") << dg.dump(2);
  EXPECT_EQ(dg["suspect"]["fromTtl"], 2) << dg.dump(2);
  EXPECT_EQ(dg["suspect"]["toTtl"], 3) << dg.dump(2);
  EXPECT_EQ(dg["suspect"]["owner"], "Your ISP, which uses private addresses there") << dg.dump(2);
  EXPECT_NE(dg.value("headline", "").find("inside my ISP's network"), std::string::npos)
      << dg.dump(2);
  for (const nlohmann::json& step : dg.value("nextSteps", nlohmann::json::array())) {
    std::string text = step.get<std::string>();
    EXPECT_EQ(text.find("cable"), std::string::npos) << text;
    EXPECT_EQ(text.find("Restart your"), std::string::npos) << text;
  }
}

}  // namespace
}  // namespace tarnd
