/*
 * Runs the command-line parser and the duration parser over tables of inputs: one test for
 * accepted arguments, one for refused ones and one for durations. An accepted row carries a
 * function that looks at the parsed options, a refused row the exact message, so rewording an
 * error in the parser breaks a row here. Each loop announces the row's input before parsing it, so
 * a failure names the input that caused it. The rows share no state.
 */
#include "cli_args.h"

#include <gtest/gtest.h>

namespace tarnd::cli {
namespace {

using namespace std::chrono_literals;
using std::chrono::nanoseconds;

TEST(ParseArgs, Options) {
  struct Case {
    std::vector<std::string> args;
    // A function and not an expected CliOptions, so a row looks at just the fields its arguments
    // touch; the row without arguments covers the defaults.
    std::function<void(const CliOptions&)> check;
  } cases[] = {
      {{}, [](const CliOptions& o) {
         EXPECT_TRUE(o.args.empty());
         EXPECT_EQ(o.interval, 2500ms);
         EXPECT_EQ(o.protocol, "icmp");
         // Zero has a meaning of its own in the next four fields (the configuration default, or no
         // end for the count), so the parser must hand it on and not put a number there.
         EXPECT_EQ(o.port, 0);
         EXPECT_EQ(o.count, 0);
         EXPECT_EQ(o.maxHops, 0);
         EXPECT_EQ(o.timeout, 0s);
         EXPECT_EQ(o.minutes, 2);
         EXPECT_FALSE(o.json || o.ndjson || o.redact || o.asn);
       }},
      // Positional arguments keep their order; "-" is one of them.
      {{"a", "--count", "3", "b", "-", "c"}, [](const CliOptions& o) {
         EXPECT_EQ(o.args, (std::vector<std::string>{"a", "b", "-", "c"}));
         EXPECT_EQ(o.count, 3);
       }},
      // One, two or more dashes; "=" or the next argument.
      {{"-count=4", "---port", "80", "--max-hops=12", "--timeout", "1.5s"},
       [](const CliOptions& o) {
         EXPECT_EQ(o.count, 4);
         EXPECT_EQ(o.port, 80);
         EXPECT_EQ(o.maxHops, 12);
         EXPECT_EQ(o.timeout, 1500ms);
       }},
      {{"--interval", "0.5"}, [](const CliOptions& o) { EXPECT_EQ(o.interval, 500ms); }},
      {{"--interval=100ms"}, [](const CliOptions& o) { EXPECT_EQ(o.interval, 100ms); }},
      {{"--protocol", "UDP"}, [](const CliOptions& o) { EXPECT_EQ(o.protocol, "udp"); }},
      {{"--protocol=tcp"}, [](const CliOptions& o) { EXPECT_EQ(o.protocol, "tcp"); }},
      // Flags ignore a value after "=".
      {{"--json=false", "-redact=no", "--asn=0"}, [](const CliOptions& o) {
         EXPECT_TRUE(o.json);
         EXPECT_FALSE(o.ndjson);
         EXPECT_TRUE(o.redact);
         EXPECT_TRUE(o.asn);
       }},
      {{"--ndjson", "--help"}, [](const CliOptions& o) {
         EXPECT_TRUE(o.ndjson);
         EXPECT_TRUE(o.help);
       }},
      {{"-h"}, [](const CliOptions& o) { EXPECT_TRUE(o.help); }},
      // The edges of the ranges are taken.
      {{"--port", "1", "--count", "0", "--timeout", "1ms"}, [](const CliOptions& o) {
         // Port 1 and count 0 are the lowest values taken; their neighbours, port 0 and count -1,
         // are among the refused rows below.
         EXPECT_EQ(o.port, 1);
         EXPECT_EQ(o.count, 0);
         EXPECT_EQ(o.timeout, 1ms);
       }},
      {{"--port=65535"}, [](const CliOptions& o) { EXPECT_EQ(o.port, 65535); }},
      {{"--format", "HTML", "--minutes=0.5", "--file", "x.ndjson"}, [](const CliOptions& o) {
         EXPECT_EQ(o.format, "html");
         EXPECT_EQ(o.minutes, 0.5);
         EXPECT_EQ(o.file, "x.ndjson");
       }},
      // "-o" takes its value like "--out", so the file is not a target.
      {{"-o", "r.html", "t"}, [](const CliOptions& o) {
         EXPECT_EQ(o.out, "r.html");
         EXPECT_EQ(o.args, std::vector<std::string>{"t"});
       }},
      {{"--out="}, [](const CliOptions& o) { EXPECT_EQ(o.out, ""); }},
      // A value that looks like an option is still the value.
      {{"--file", "-x"}, [](const CliOptions& o) { EXPECT_EQ(o.file, "-x"); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.args));
    Expected<CliOptions> o = parseArgs(c.args);
    // Must end the test on an error, since the check below dereferences the result; the rows after
    // it are then not run.
    ASSERT_TRUE(o) << o.error().message();
    c.check(*o);
  }
}

// Messages quote a value as it was typed: "SCTP" keeps its capitals although an accepted protocol
// is lower-cased. The dashes of a known option are evened out, so "---max-hops" is reported as
// "--max-hops", while an unknown "-x=1" is repeated whole. The last row holds two errors, an
// unknown option and a missing value, and expects the first.
TEST(ParseArgs, Failures) {
  struct Case {
    std::vector<std::string> args;
    std::string message;
  } cases[] = {
      {{"--interval", "50ms"}, "--interval must be at least 100ms"},
      {{"--interval=-1s"}, "--interval must be at least 100ms"},
      {{"--protocol", "sctp"}, "unknown protocol \"sctp\" (icmp, udp, tcp)"},
      {{"--protocol", "SCTP"}, "unknown protocol \"SCTP\" (icmp, udp, tcp)"},
      {{"t", "--count"}, "--count needs a value"},
      {{"---max-hops"}, "--max-hops needs a value"},
      {{"--verbose"}, "unknown option --verbose"},
      {{"-x=1"}, "unknown option -x=1"},
      {{"--"}, "unknown option --"},
      {{"--count", "three"}, "--count: \"three\" is not a whole number"},
      {{"--port=+-1"}, "--port: \"+-1\" is not a whole number"},
      {{"--port="}, "--port: \"\" is not a whole number"},
      {{"--count", "99999999999999999999"}, "--count: \"99999999999999999999\" is out of range"},
      {{"--minutes", "soon"}, "--minutes: \"soon\" is not a number"},
      {{"--minutes", "inf"}, "--minutes: \"inf\" is not a number"},
      {{"--timeout", "3 s"},
       "--timeout: invalid duration \"3 s\" (e.g. 2.5s, 500ms, 1m)"},
      // Values no command can use, refused before anything is probed.
      {{"--count", "-1"}, "--count: \"-1\" is below 0 (0 traces until Ctrl-C)"},
      {{"--port", "99999"}, "--port: \"99999\" is not a port (1 to 65535)"},
      {{"--port=0"}, "--port: \"0\" is not a port (1 to 65535)"},
      {{"--timeout", "0"}, "--timeout: \"0\" must be above 0 (e.g. 3s)"},
      {{"--timeout=-2s"}, "--timeout: \"-2s\" must be above 0 (e.g. 3s)"},
      {{"--json", "--ndjson"},
       "--json and --ndjson cannot be combined: --ndjson prints every round as a line, --json "
       "one document at the end"},
      // Parsing stops at the first error.
      {{"--bogus", "--count"}, "unknown option --bogus"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.args));
    Expected<CliOptions> o = parseArgs(c.args);
    ASSERT_FALSE(o);
    EXPECT_EQ(o.error().message(), c.message);
  }
}

// Digits may be missing on one side of the point, as in ".5s" and "1.s", and units add up:
// 1h2m3.5s is 3600 + 120 + 3.5 = 3723.5 seconds. Text without a unit counts as seconds and may use
// an exponent, so "1e1" is 10s. The last row is the largest int64 count of nanoseconds,
// 9223372036854775807.
TEST(ParseDuration, UnitsAndPlainSeconds) {
  struct Case {
    std::string text;
    nanoseconds want;
  } cases[] = {
      {"2.5s", 2500ms},
      {"500ms", 500ms},
      {"1m", 60s},
      {"1h2m3.5s", 1h + 2min + 3500ms},
      {"1.5us", 1500ns},
      {"1.5\u00b5s", 1500ns},
      {"7ns", 7ns},
      {".5s", 500ms},
      {"1.s", 1s},
      {"-1.5s", -1500ms},
      {"+3s", 3s},
      {"0", 0s},
      {"2.5", 2500ms},
      {"0.1", 100ms},
      {"1e1", 10s},
      {"-2", -2s},
      {"2562047h47m16.854775807s", nanoseconds(INT64_MAX)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    Expected<nanoseconds> d = parseDuration(c.text);
    ASSERT_TRUE(d) << d.error().message();
    EXPECT_EQ(*d, c.want);
  }
  // "2562047h47m16.854775808s" is one nanosecond more than the largest accepted row above, and
  // 1e30 seconds is far beyond it, so both must be refused and not wrap around. "1s2" fails
  // because a number after a unit needs a unit too.
  for (std::string bad : {"", "s", "x1s", "1x", "1s2", "..s", "1.2.3s", "nan", "inf", "1e30",
                          "3 s", "2562047h47m16.854775808s", "-"}) {
    SCOPED_TRACE(bad);
    Expected<nanoseconds> d = parseDuration(bad);
    ASSERT_FALSE(d) << d->count();
    EXPECT_EQ(d.error().message(),
              "invalid duration \"" + bad + "\" (e.g. 2.5s, 500ms, 1m)");
  }
}

}  // namespace
}  // namespace tarnd::cli
