// The service subcommands of the built binary, into a temporary root (where
// systemd does not run): their outputs, exit codes and files.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include <nlohmann/json.hpp>

#include "tests/support/process.h"

namespace tarnd {
namespace {

namespace fs = std::filesystem;
using Json = nlohmann::ordered_json;

// Each test drives the built binary against its own throwaway directory, passed as TARND_ROOT, so
// installs and removals act on files below it. Commands within one test share that directory, and
// a later command sees what an earlier one left there.
class ServiceCli : public ::testing::Test {
 protected:
  void SetUp() override {
    // A skip leaves SetUp at once but TearDown still runs. root_ is then empty, which is why
    // TearDown checks it before removing anything.
    if (geteuid() != 0) GTEST_SKIP() << "needs root";
    char tmpl[] = "/tmp/tarnd-svccli-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    root_ = tmpl;
    // mkdtemp creates the directory with mode 0700. The commands run as nobody need to be able to
    // pass through it, so it is opened for reading and traversal but not for writing.
    chmod(root_.c_str(), 0755);
    data_ = root_ + "/var/lib/com.vexmoor.rozo";
  }
  void TearDown() override {
    if (!root_.empty()) fs::remove_all(root_);
  }
  test::ProcessResult Tarnd(const std::vector<std::string>& args, bool as_nobody = false) {
    test::RunOptions o;
    o.env = {"TARND_ROOT=" + root_};
    o.as_nobody = as_nobody;
    return test::RunTarnd(args, o);
  }
  std::string root_, data_;
};

// The order of the steps matters: calls that need a token fail before the install creates one, and
// the later checks rely on the install that succeeded in the table.
TEST_F(ServiceCli, SubcommandsSayWhatHappened) {
  auto st = Tarnd({"service", "status"});
  EXPECT_EQ(st.code, 0);
  Json s = Json::parse(st.out);
  // ordered_json keeps the keys in the order they were printed, so this comparison pins the order
  // of the status fields as well as their names.
  std::vector<std::string> keys;
  for (auto& [k, v] : s.items()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"binary", "installed", "running", "socket", "token",
                                            "manager"}));
  EXPECT_EQ(s["installed"], false);
  EXPECT_EQ(s["running"], false);
  EXPECT_EQ(s["token"], data_ + "/token");
  EXPECT_EQ(s["manager"], "systemd is not running");

  // The rows run top to bottom against one root. "call hello" and "web --no-open" must stay above
  // the successful install, and the last "stop" below it, where it fails for want of systemd and
  // not of rights.
  struct Case {
    std::vector<std::string> args;
    bool as_nobody;
    int code;
    std::string out_starts, err_starts;
  } cases[] = {
      // No user: the usage, not the parser's complaint about an empty uid.
      {{"service", "install", "--user"}, false, 2, "",
       "error: install needs the user the service is for (--user <uid>)\n\nusage: tarnd "
       "service install --user <uid> [--app <path>]\n"},
      {{"service", "install"}, false, 2, "", "error: install needs the user"},
      {{"service", "bogus"}, false, 2, "",
       "unknown service subcommand \"bogus\" (run, install, uninstall, stop, status)\n\nusage: "
       "tarnd service install"},
      {{"service", "install", "--user", "x1"}, false, 1, "", "install failed: --user must be"},
      {{"service", "install", "--user=0"}, true, 77, "",
       "install failed: administrator rights are required\n"},
      {{"service", "stop"}, true, 77, "", "stop failed: administrator rights are required\n"},
      {{"service", "uninstall"}, true, 77, "",
       "uninstall failed: administrator rights are required\n"},
      {{"call", "hello"}, false, 1, "", "call: cannot read the service token"},
      {{"call"}, false, 2, "", "usage: tarnd call"},
      {{"web", "--no-open"}, false, 1, "", "web: cannot read the service token"},
      {{"web", "--open-later"}, false, 2, "", "usage: tarnd web"},
      {{"service", "install", "--user=0", "--app", "/opt/Tarnlight"}, false, 0,
       "installed, not started: the service manager (systemd) is not running", ""},
      {{"service", "stop"}, false, 1, "", "stop failed: the service manager (systemd) is not"},
  };
  std::string installed;  // what the install that worked printed
  for (const auto& c : cases) {
    auto r = Tarnd(c.args, c.as_nobody);
    std::string what = c.args.back();
    EXPECT_EQ(r.code, c.code) << what << ": " << r.err;
    // rfind with position 0 can match only at the start, so this is a prefix test. An empty prefix
    // matches any text: a row with "" leaves that stream unchecked.
    EXPECT_EQ(r.out.rfind(c.out_starts, 0), 0u) << what << ": " << r.out;
    EXPECT_EQ(r.err.rfind(c.err_starts, 0), 0u) << what << ": " << r.err;
    // One row expects exit code 0, the install with --app, so its output is what remains here. A
    // second succeeding row further down would overwrite it.
    if (c.code == 0) installed = r.out;
  }
  // The hint, copied as printed, starts the copy under the same root.
  EXPECT_NE(installed.find("start it by hand as root with: TARND_ROOT=" + root_ + " " + root_ +
                           "/usr/local/libexec/com.vexmoor.rozo/tarnd service run\n"),
            std::string::npos)
      << installed;
  // The install recorded the app and made the token; a user install without
  // a known app says the service stays.
  std::ifstream app(data_ + "/app.json");
  std::stringstream text;
  text << app.rdbuf();
  EXPECT_EQ(Json::parse(text.str())["path"], "/opt/Tarnlight");
  // Installing over an existing installation succeeds. Without --app it warns on standard error
  // and drops the app.json written by the earlier install.
  auto again = Tarnd({"service", "install", "--user", "0"});
  EXPECT_EQ(again.code, 0);
  EXPECT_NE(again.err.find("the app's location is unknown"), std::string::npos) << again.err;
  EXPECT_FALSE(fs::exists(data_ + "/app.json"));
  EXPECT_EQ(Json::parse(Tarnd({"service", "status"}).out)["installed"], true);

  auto rm = Tarnd({"service", "uninstall"});
  EXPECT_EQ(rm.code, 0);
  EXPECT_EQ(rm.out, "removed\n");
  EXPECT_TRUE(fs::exists(data_));
  // A plain uninstall keeps the data folder. Purging still works after the service is already
  // gone, and exits with 0.
  EXPECT_EQ(Tarnd({"service", "uninstall", "--purge"}).code, 0);
  EXPECT_FALSE(fs::exists(data_));
  EXPECT_EQ(Json::parse(Tarnd({"service", "status"}).out)["installed"], false);
}

// Opens one folder at a time to everyone and expects the service to exit with 1, naming both the
// folder it needs and the one that is writable. In the last case these differ: run itself is
// closed, but its parent root_ is open.
TEST_F(ServiceCli, RunRefusesFoldersOthersCanWrite) {
  const std::string run = root_ + "/run";
  struct Case {
    std::string open;  // the folder anyone may write
    std::string want;
  } cases[] = {
      {data_, "data folder " + data_ + " cannot be secured, not starting: " + data_ +
                  " can be written by users other than root"},
      {run, "socket folder " + run + " cannot be secured, not starting: " + run +
                " can be written by users other than root"},
      {root_, "socket folder " + run + " cannot be secured, not starting: " + root_ +
                  " can be written by users other than root"},
  };
  // Both folders must exist before the loop, since chmod cannot act on a missing path.
  fs::create_directories(data_);
  fs::create_directories(run);
  for (const Case& c : cases) {
    chmod(c.open.c_str(), 0777);
    auto r = Tarnd({"service", "run"});
    // Closed again before the next case, so that exactly one folder is open per run and the
    // message can be tied to it.
    chmod(c.open.c_str(), 0755);
    EXPECT_EQ(r.code, 1) << c.open;
    EXPECT_NE(r.err.find(c.want), std::string::npos) << r.err;
    // A refused start must leave no socket behind that a client could try to reach.
    EXPECT_FALSE(fs::exists(run + "/com.vexmoor.rozo.sock"));
  }
}

}  // namespace
}  // namespace tarnd
