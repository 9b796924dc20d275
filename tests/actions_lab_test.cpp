// Alert actions end to end: `tarnd serve` in the lab's client namespace
// watches the lab server with an "unreachable" alert that writes a log line
// and a comment; a drop rule on the last router cuts the server off, and
// both appear.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <thread>

#include "tests/support/lab_suite.h"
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

// Gives a test its own data folder and `tarnd` child, and talks to the child over its standard
// input and output.
class LabActions : public test::LabSuite {
 protected:
  void SetUp() override {
    LabSuite::SetUp();
    // A fatal failure in the base SetUp only returns from that function, so it has to be checked
    // here. TearDown still runs afterwards, with `dir_` empty and `child_` null.
    if (HasFatalFailure()) return;
    char tmpl[] = "/tmp/tarnd-actions-XXXXXX";
    dir_ = mkdtemp(tmpl);
  }
  void TearDown() override {
    // The lab is shared by the tests of the suite, so a rule left on a router would reach the next
    // one.
    ClearRouterRules();
    if (child_) {
      // The end of input has to come before the wait for the child's exit, and the folder goes
      // last, once the child has had time to stop using it.
      child_->CloseStdin();
      child_->Wait(25s);
    }
    if (!dir_.empty()) fs::remove_all(dir_);
  }
  // On an error reply the test is marked failed but goes on with an empty object, so `.value("id",
  // "")` gives an empty id, which the test body then asserts against.
  Json Result(std::string_view method, const Json& params) {
    Json r = rpc_->Call(method, params);
    EXPECT_TRUE(r.is_object() && r.contains("result")) << method << ": " << r.dump();
    return r.is_object() && r.contains("result") ? r["result"] : Json::object();
  }
  // A missing file reads as empty text.
  static std::string Slurp(const fs::path& p) {
    std::ifstream in(p);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
  }

  std::string dir_;
  std::unique_ptr<PipedChild> child_;
  // Uses the descriptors of `child_`; declared after it and therefore destroyed first.
  std::unique_ptr<RpcClient> rpc_;
};

TEST_F(LabActions, LogLineAndCommentWhenTheServerIsCutOff) {
  child_ = PipedChild::StartTarnd({"serve"}, {"ROZO_DATA=" + dir_ + "/data"}, lab_->Ns(Node::kClient));
  ASSERT_TRUE(child_);
  rpc_ = std::make_unique<RpcClient>(child_->stdout_fd(), child_->stdin_fd(), false);
  const std::string server = Lab::Addr(Node::kServer, false).ToString();
  const std::string config =
      Result("configs.save", {{"name", "Lab"}, {"maxHops", 8}, {"timeoutMs", 800}}).value("id", "");
  const std::string target = Result("targets.add", {{"address", server},
                                                    {"label", "lab server"},
                                                    {"intervalMs", 500},
                                                    {"configId", config}})
                                 .value("id", "");
  // The placeholders of the log body are filled in order, giving "server down|firing|lab server|"
  // and the server's address. The log action is at index 0, which `alerts.test` refers to below.
  Json actions = Json::array(
      {{{"type", "log"}, {"file", "lab.log"}, {"body", "{{AlertName}}|{{State}}|{{Target}}|{{Host.IPAddress}}"}},
       {{"type", "comment"}, {"body", "cut off: {{Condition}}"}}});
  const std::string alert = Result("alerts.save", {{"name", "server down"},
                                                   {"condition", "unreachable"},
                                                   {"seconds", 2},
                                                   {"enabled", true},
                                                   {"actions", actions}})
                                .value("id", "");
  ASSERT_FALSE(target.empty() || alert.empty());
  ASSERT_EQ(Result("alerts.attach", {{"alert", alert}, {"targets", {target}}})["changed"], 1);
  // Pins the number of template variables: adding or removing one means changing it here.
  EXPECT_EQ(Result("templates.variables", Json::object()).size(), 51u);

  // The forward chain sees packets passing through the router, so probes to the server are lost
  // here while the routers before it can still answer.
  ASSERT_TRUE(lab_->AddRule(Node::kR3, "forward", "ip daddr " + server + " drop")) << lab_->error();
  const fs::path log = fs::path(dir_) / "data" / "logs" / "lab.log";
  Json comments = Json::array();
  // Bounded wait: the alert fires after 2 s without answers; polling ends
  // after 40 s at most.
  for (int i = 0; i < 200; ++i) {
    comments = Result("comments.list", {{"target", target}});
    // The two actions need not finish together, so the loop waits for both.
    if (fs::exists(log) && !comments.empty()) break;
    std::this_thread::sleep_for(200ms);
  }
  // The whole file is compared, so a second firing would fail here as well.
  EXPECT_EQ(Slurp(log), "server down|firing|lab server|" + server + "\n") << child_->Stderr();
  ASSERT_EQ(comments.size(), 1u) << comments.dump();
  // rfind with position 0 tests for a prefix; the duration that follows varies from run to run.
  EXPECT_EQ(comments[0]["text"].get<std::string>().rfind("cut off: no answer from the destination for ", 0), 0u)
      << comments.dump();
  EXPECT_TRUE(comments[0].value("auto", false)) << comments.dump();
  // The test of a saved alert's action runs it once more, as "test".
  Json tested = Result("alerts.test", {{"alert", alert}, {"index", 0}});
  EXPECT_EQ(tested["ok"], true) << tested.dump();
  EXPECT_EQ(tested["message"], "logged to " + log.string());
  // The trial run adds a line after the first instead of replacing it, with "test" as its state.
  EXPECT_EQ(Slurp(log), "server down|firing|lab server|" + server + "\nserver down|test|lab server|" + server + "\n");
}

}  // namespace
}  // namespace tarnd
