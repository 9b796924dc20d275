// The terminal commands as an ordinary user on a machine that gives it no
// ping sockets: inside a network namespace of the test's own, where
// net.ipv4.ping_group_range is "1 0" (no group), so the host's setting is
// never touched. Echo probes cannot be sent there; the commands must say so
// at once instead of printing a path of lost probes.
#include <gtest/gtest.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "tests/support/process.h"

namespace tarnd {
namespace {

class Unprivileged : public ::testing::Test {
 protected:
  void SetUp() override {
    if (geteuid() != 0) GTEST_SKIP() << "needs root to make a network namespace";
    ns_ = "tarnd-noping-" + std::to_string(::getpid());
    ASSERT_EQ(test::RunProgram({"ip", "netns", "add", ns_}).code, 0);
    made_ = true;
    ASSERT_EQ(In({"ip", "link", "set", "lo", "up"}).code, 0);
    ASSERT_EQ(In({"sysctl", "-qw", "net.ipv4.ping_group_range=1 0"}).code, 0);
  }
  void TearDown() override {
    if (made_) EXPECT_EQ(test::RunProgram({"ip", "netns", "del", ns_}).code, 0);
  }
  test::ProcessResult In(const std::vector<std::string>& argv) {
    test::RunOptions o;
    o.netns = ns_;
    o.timeout_seconds = 30;
    return test::RunProgram(argv, o);
  }
  // tarnd as user and group nobody in the namespace.
  test::ProcessResult AsNobody(const std::vector<std::string>& args) {
    std::vector<std::string> argv = {"setpriv", "--reuid=65534", "--regid=65534", "--clear-groups",
                                     TARND_BINARY};
    argv.insert(argv.end(), args.begin(), args.end());
    return In(argv);
  }
  std::string ns_;
  bool made_ = false;
};

TEST_F(Unprivileged, EchoProbesRefusedAreSaidAtOnce) {
  const std::string message =
      "error: echo probes (--protocol icmp, the default) need root or ping sockets, and this "
      "system gives this process neither (net.ipv4.ping_group_range does not include its group "
      "65534): use --protocol udp or --protocol tcp, or run as root\n";
  struct Case {
    std::vector<std::string> args;
  } cases[] = {
      {{"trace", "127.0.0.1", "--count", "1"}},
      {{"trace", "127.0.0.1", "--count", "1", "--json"}},
      // Never blamed on the destination after minutes of tracing.
      {{"diagnose", "127.0.0.1", "--minutes", "5"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.args));
    test::ProcessResult r = AsNobody(c.args);
    EXPECT_EQ(r.code, 1);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, message);
  }
  // The advice works: UDP probes need no privilege.
  test::ProcessResult udp =
      AsNobody({"trace", "127.0.0.1", "--count", "2", "--interval", "100ms", "--protocol", "udp"});
  EXPECT_EQ(udp.code, 0) << udp.err;
  EXPECT_EQ(udp.err, "");
  EXPECT_NE(udp.out.find("\n  dst  127.0.0.1  "), std::string::npos) << udp.out;
}

}  // namespace
}  // namespace tarnd
