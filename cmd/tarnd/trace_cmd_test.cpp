#include "trace_cmd.h"

#include <gtest/gtest.h>

#include <iostream>
#include <sstream>

namespace tarnd::cli {
namespace {

// Runs the command with std::cout and std::cerr captured.
struct Captured {
  int code;
  std::string out, err;
};
Captured run(const std::vector<std::string>& args) {
  std::ostringstream out, err;
  std::streambuf* o = std::cout.rdbuf(out.rdbuf());
  std::streambuf* e = std::cerr.rdbuf(err.rdbuf());
  int code = cmdTrace(args);
  std::cout.rdbuf(o);
  std::cerr.rdbuf(e);
  return {code, out.str(), err.str()};
}

// The failures found before any engine exists.
TEST(CmdTrace, CommandLineFailures) {
  struct Case {
    std::vector<std::string> args;
    std::string err;
  } cases[] = {
      {{}, "error: usage: tarnd trace <targets…> [--interval 2.5s] [--protocol icmp|udp|tcp] "
           "[--count N] [--json|--ndjson]\n"},
      {{"--count", "3"}, "error: usage: tarnd trace <targets…> [--interval 2.5s] "
                         "[--protocol icmp|udp|tcp] [--count N] [--json|--ndjson]\n"},
      {{"10.66.4.2", "--interval", "50ms"}, "error: --interval must be at least 100ms\n"},
      {{"10.66.4.2", "--protocol", "sctp"}, "error: unknown protocol \"sctp\" (icmp, udp, tcp)\n"},
      {{"10.66.4.2", "--count"}, "error: --count needs a value\n"},
      {{"10.66.4.2", "--colour"}, "error: unknown option --colour\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.args));
    Captured r = run(c.args);
    EXPECT_EQ(r.code, 1);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, c.err);
  }
}

}  // namespace
}  // namespace tarnd::cli
