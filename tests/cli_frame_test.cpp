// The built binary's run modes, as a user meets them.
#include <gtest/gtest.h>

#include "tests/support/process.h"

namespace tarnd {
namespace {

// Usage that was asked for, or shown for an empty command line, goes to standard output with code
// 0; a wrong or incomplete command puts it on standard error with code 2.
TEST(Frame, ExitCodesAndStreams) {
  struct Case {
    std::vector<std::string> args;
    int code;
    bool usage_on_out, usage_on_err;
  } cases[] = {
      {{}, 0, true, false},
      {{"help"}, 0, true, false},
      {{"bogus"}, 2, false, true},
      {{"service"}, 2, false, true},
      {{"service", "nope"}, 2, false, true},
  };
  for (const auto& c : cases) {
    auto r = test::RunTarnd(c.args);
    EXPECT_EQ(r.code, c.code);
    EXPECT_EQ(r.out.find("Usage:") != std::string::npos, c.usage_on_out);
    EXPECT_EQ(r.err.find("Usage:") != std::string::npos, c.usage_on_err);
  }
  auto v = test::RunTarnd({"version"});
  EXPECT_EQ(v.code, 0);
  EXPECT_EQ(v.out, "Tarnlight engine 1.0.0 (linux/amd64)\n");
  auto bogus = test::RunTarnd({"bogus"});
  // A prefix test: the message and a blank line come first, then the usage.
  EXPECT_EQ(bogus.err.rfind("unknown command \"bogus\"\n\n", 0), 0u);
}

TEST(Frame, UninstallAsUserExits77) {
  test::RunOptions opts;
  // The refusal depends on the caller's rights, so the child must not be root even when the tests
  // are.
  opts.as_nobody = true;
  auto r = test::RunTarnd({"service", "uninstall"}, opts);
  EXPECT_EQ(r.code, 77);
  EXPECT_EQ(r.err, "uninstall failed: administrator rights are required\n");
}

}  // namespace
}  // namespace tarnd
