/*
 * Tests that the trace command refuses bad command lines with the exact error text, before an
 * engine is built.
 */
#include "trace_cmd.h"

#include <gtest/gtest.h>

#include <iostream>
#include <sstream>

#include "cli_testing.h"

namespace tarnd::cli {
namespace {


// The failures found before any engine exists.
TEST(CmdTrace, CommandLineFailures) {
  // In the second row "3" is taken as the value of --count, so no target remains and the usage is
  // printed. In the fifth row the value itself is missing.
  clitest::expectRefused(cmdTrace, {
      {{}, "error: usage: tarnd trace <targets…> [--interval 2.5s] [--protocol icmp|udp|tcp] "
           "[--count N] [--json|--ndjson]\n"},
      {{"--count", "3"}, "error: usage: tarnd trace <targets…> [--interval 2.5s] "
                         "[--protocol icmp|udp|tcp] [--count N] [--json|--ndjson]\n"},
      {{"10.66.4.2", "--interval", "50ms"}, "error: --interval must be at least 100ms\n"},
      {{"10.66.4.2", "--protocol", "sctp"}, "error: unknown protocol \"sctp\" (icmp, udp, tcp)\n"},
      {{"10.66.4.2", "--count"}, "error: --count needs a value\n"},
      {{"10.66.4.2", "--colour"}, "error: unknown option --colour\n"},
  });
}

}  // namespace
}  // namespace tarnd::cli
