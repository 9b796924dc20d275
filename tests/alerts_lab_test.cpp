// Alerts end to end: `tarnd serve` in the lab's client namespace watches the
// lab server with an "unreachable" alert; a drop rule on the last router
// cuts the server off and removing it brings it back, and the app hears
// both through "alert" events.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <memory>

#include "tests/support/lab.h"
#include "tests/support/piped_child.h"
#include "tests/support/rpc_client.h"

namespace tarnd {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Json = test::RpcClient::Json;
using test::Lab;
using test::Node;
using test::PipedChild;
using test::RpcClient;

// Starts `tarnd serve` per test and follows its events. Replies and events share one stream, so
// WaitAlert keeps the events it reads in the client's list and remembers how far it has looked.
class LabAlerts : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(lab_.ok()) << "the namespace lab could not be built (root needed): " << lab_.error();
    char tmpl[] = "/tmp/tarnd-alerts-XXXXXX";
    dir_ = mkdtemp(tmpl);
  }
  void TearDown() override {
    if (child_) {
      child_->CloseStdin();
      child_->Wait(25s);
    }
    fs::remove_all(dir_);
  }
  Json Result(std::string_view method, const Json& params) {
    Json r = rpc_->Call(method, params);
    EXPECT_TRUE(r.is_object() && r.contains("result")) << method << ": " << r.dump();
    return r.is_object() && r.contains("result") ? r["result"] : Json::object();
  }
  // The first "alert" event with this state not seen before; null after `limit`.
  Json WaitAlert(const std::string& state, std::chrono::seconds limit) {
    auto deadline = std::chrono::steady_clock::now() + limit;
    for (;;) {
      // A reference, so an event added below lands in the same list and is examined on the next
      // pass.
      auto& evs = rpc_->events();
      for (; seen_ < evs.size(); ++seen_) {
        if (evs[seen_].value("event", "") == "alert" && evs[seen_]["data"].value("state", "") == state) {
          // Moving `seen_` on makes the next call start after this event. Events with another
          // state are passed for good too, so states must be awaited in the order they occur.
          return evs[seen_++]["data"];
        }
      }
      // Measured against a fixed deadline, so unrelated lines do not lengthen the wait.
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) return Json();
      auto line = rpc_->ReadLine(left);
      if (!line) return Json();
      // With exceptions off, a line that is not JSON gives a discarded value, which is no object
      // and is ignored.
      Json msg = Json::parse(*line, nullptr, false);
      if (msg.is_object() && msg.contains("event")) evs.push_back(std::move(msg));
    }
  }

  // Held by value, so each test builds its own lab and no router rules carry over. Declared first,
  // it is destroyed after the client and the child.
  Lab lab_;
  std::string dir_;
  std::unique_ptr<PipedChild> child_;
  std::unique_ptr<RpcClient> rpc_;
  size_t seen_ = 0;
};

TEST_F(LabAlerts, UnreachableFiresWhenTheServerIsCutOffAndClearsWhenItIsBack) {
  child_ = PipedChild::StartTarnd({"serve"}, {"ROZO_DATA=" + dir_ + "/data"}, lab_.Ns(Node::kClient));
  ASSERT_TRUE(child_);
  rpc_ = std::make_unique<RpcClient>(child_->stdout_fd(), child_->stdin_fd(), false);
  const std::string server = Lab::Addr(Node::kServer, false).ToString();
  const std::string config =
      Result("configs.save", {{"name", "Lab"}, {"maxHops", 8}, {"timeoutMs", 800}}).value("id", "");
  const std::string target =
      Result("targets.add", {{"address", server}, {"intervalMs", 500}, {"configId", config}})
          .value("id", "");
  // The alert needs 2 s without answers, less than the 3 s of the quiet wait below, so a false
  // firing has time to show up there.
  const std::string alert =
      Result("alerts.save", {{"name", "server down"}, {"condition", "unreachable"}, {"seconds", 2},
                             {"enabled", true}})
          .value("id", "");
  ASSERT_FALSE(target.empty() || alert.empty());
  ASSERT_EQ(Result("alerts.attach", {{"alert", alert}, {"targets", {target}}})["changed"], 1);

  // Answering: no firing within a few rounds.
  EXPECT_TRUE(WaitAlert("firing", 3s).is_null());
  ASSERT_TRUE(lab_.AddRule(Node::kR3, "forward", "ip daddr " + server + " drop")) << lab_.error();
  Json fired = WaitAlert("firing", 30s);
  // Stops here on a timeout, since the checks below read fields of the event.
  ASSERT_FALSE(fired.is_null()) << child_->Stderr();
  EXPECT_EQ(fired["alertId"], alert);
  EXPECT_EQ(fired["target"], target);
  EXPECT_EQ(fired["alert"], "server down");
  // The target was added without a label and the message opens with its address. Only the start is
  // compared, because the duration varies.
  EXPECT_EQ(fired["message"].get<std::string>().rfind(server + ": no answer from the destination for ", 0), 0u)
      << fired.dump();
  // The state asked for must agree with the event: one alert attached to one target gives one
  // entry.
  Json states = Result("alerts.state", Json::object());
  ASSERT_EQ(states.size(), 1u) << states.dump();
  EXPECT_TRUE(states[0]["firing"].get<bool>());

  ASSERT_TRUE(lab_.ClearRules(Node::kR3)) << lab_.error();
  // The search goes on after the firing event already returned.
  Json cleared = WaitAlert("cleared", 30s);
  ASSERT_FALSE(cleared.is_null()) << child_->Stderr();
  EXPECT_NE(cleared["message"].get<std::string>().find("cleared after"), std::string::npos);
  // The entry stays in the list after clearing; only its flag turns false.
  EXPECT_FALSE(Result("alerts.state", Json::object())[0]["firing"].get<bool>());
}

}  // namespace
}  // namespace tarnd
