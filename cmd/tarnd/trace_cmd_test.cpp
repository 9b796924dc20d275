/*
 * Checks the command-line surface of the terminal commands: the exact refusals of trace, and the
 * help of trace, diagnose and report. Refusals go through clitest::expectRefused, which takes the
 * command and a table of arguments with their error text. Help runs through clitest::runCaptured,
 * which yields the exit code and both output streams to compare.
 */
#include "trace_cmd.h"

#include <gtest/gtest.h>

#include <iostream>
#include <sstream>

#include "cli_testing.h"
#include "diagnose_cmd.h"
#include "report_cmd.h"

namespace tarnd::cli {
namespace {


// The failures found before any engine exists.
TEST(CmdTrace, CommandLineFailures) {
  // The first two cases name no target: in the second, "3" is consumed as the value of --count and
  // so does not count as one. The others do name a target, which leaves the option as the only
  // thing to refuse. "-1" has to be read as a value of --count, not as another option, to get its
  // range message.
  clitest::expectRefused(cmdTrace, {
      {{}, "error: usage: tarnd trace <targets…> [--interval 2.5s] [--protocol icmp|udp|tcp] "
           "[--count N] [--json|--ndjson]\n"},
      {{"--count", "3"}, "error: usage: tarnd trace <targets…> [--interval 2.5s] "
                         "[--protocol icmp|udp|tcp] [--count N] [--json|--ndjson]\n"},
      {{"10.66.4.2", "--interval", "50ms"}, "error: --interval must be at least 100ms\n"},
      {{"10.66.4.2", "--protocol", "sctp"}, "error: unknown protocol \"sctp\" (icmp, udp, tcp)\n"},
      {{"10.66.4.2", "--count"}, "error: --count needs a value\n"},
      {{"10.66.4.2", "--colour"}, "error: unknown option --colour\n"},
      // Values checked before any probing.
      {{"10.66.4.2", "--count", "-1"},
       "error: --count: \"-1\" is below 0 (0 traces until Ctrl-C)\n"},
      {{"10.66.4.2", "--port", "99999"}, "error: --port: \"99999\" is not a port (1 to 65535)\n"},
      {{"10.66.4.2", "--timeout", "0"}, "error: --timeout: \"0\" must be above 0 (e.g. 3s)\n"},
      {{"10.66.4.2", "--json", "--ndjson"},
       "error: --json and --ndjson cannot be combined: --ndjson prints every round as a line, "
       "--json one document at the end\n"},
  });
}

// Each command's help lists every option it takes, on standard output.
TEST(CmdTrace, HelpListsEveryOption) {
  struct Case {
    // The commands share one signature, so a single loop can run them all.
    int (*cmd)(const std::vector<std::string>&);
    std::string usage;
    std::vector<std::string> options;
  } cases[] = {
      {cmdTrace, "usage: tarnd trace <targets…> [options]\n",
       {"--interval", "--protocol", "--port", "--count", "--max-hops", "--timeout", "--asn",
        "--json", "--ndjson", "--help", " q quit", " p pause", " r reset", " n names"}},
      {cmdDiagnose, "usage: tarnd diagnose <target>... [options]\n",
       {"--minutes", "--interval", "--protocol", "--port", "--max-hops", "--timeout", "--asn",
        "--file", "--json", "--help"}},
      {cmdReport, "usage: tarnd report <target>... --out <file> [options]\n",
       {"--out", "--format", "--redact", "--minutes", "--interval", "--protocol", "--port",
        "--max-hops", "--timeout", "--asn", "--help"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.usage);
    // Help has to work without a target, and the short form has to win even when a target is
    // given.
    for (const std::vector<std::string>& args :
         {std::vector<std::string>{"--help"}, std::vector<std::string>{"10.66.4.2", "-h"}}) {
      clitest::Captured r = clitest::runCaptured(c.cmd, args);
      EXPECT_EQ(r.code, 0);
      EXPECT_EQ(r.err, "");
      EXPECT_TRUE(r.out.starts_with(c.usage)) << r.out;
      for (const std::string& o : c.options) {
        // This is a plain substring search. "--ndjson" does not contain "--json", so each of the
        // two must be listed for itself, and the leading space in " q quit" keeps the match from
        // starting inside a word.
        EXPECT_NE(r.out.find(o), std::string::npos) << o;
      }
    }
  }
}

}  // namespace
}  // namespace tarnd::cli
