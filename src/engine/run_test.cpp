/*
 * Checks the dispatcher, option lookup and logger through their public functions. The Run tests
 * pass string streams in place of standard output and error and a small App whose one command
 * records its arguments, so exit code, both outputs and the forwarded arguments can be compared
 * exactly.
 */
#include "engine/run.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <regex>
#include <sstream>

#include "engine/logger.h"
#include "engine/options.h"
#include "engine/service_cmd.h"

namespace tarnd::engine {
namespace {

App TestApp(std::vector<std::string>* called) {
  App app;
  app.spec.Name = "tarnlight";
  app.Program = "tarnd";
  app.Name = "Tarnlight engine";
  app.Usage = "\nextra usage";
  // The command writes through the pointer, so the caller's vector must outlive the returned App.
  app.Commands["trace"] = [called](const std::vector<std::string>& args) {
    *called = args;
    // Differs from the frame's own codes 0, 1, 2 and 77, so seeing 42 proves that the command's
    // result was passed on.
    return 42;
  };
  return app;
}

const char kUsage[] =
    "Tarnlight engine 1.0.0\n\nUsage:\n  tarnd serve --stdio\n"
    "  tarnd service run|install --user <uid/SID> [--app <path>]|uninstall [--purge]|stop|status\n"
    "  tarnd version\n\nextra usage\n";

// Each row gives the arguments, the code and the full text of both streams, so output on the wrong
// stream fails too. The last row has a quote and a line break in the name, which must come out
// escaped and on one line.
TEST(Run, DispatchTable) {
  struct Case {
    std::vector<std::string> args;
    int code;
    std::string out, err;
  } cases[] = {
      {{}, 0, kUsage, ""},
      {{"help"}, 0, kUsage, ""},
      {{"-h"}, 0, kUsage, ""},
      // "help <command>": that command's help.
      {{"--help", "x"}, 2, "", std::string("unknown command \"x\"\n\n") + kUsage},
      {{"help", "trace"}, 42, "", ""},
      {{"help", "service"}, 0, kServiceUsage, ""},
      {{"service", "-h"}, 0, kServiceUsage, ""},
      {{"version"}, 0, "Tarnlight engine 1.0.0 (linux/amd64)\n", ""},
      {{"-v"}, 0, "Tarnlight engine 1.0.0 (linux/amd64)\n", ""},
      {{"--version"}, 0, "Tarnlight engine 1.0.0 (linux/amd64)\n", ""},
      {{"service"}, 2, "", kUsage},
      {{"bogus"}, 2, "", std::string("unknown command \"bogus\"\n\n") + kUsage},
      {{"service", "bogus"},
       2,
       "",
       std::string("unknown service subcommand \"bogus\" (run, install, uninstall, stop, "
                   "status)\n\n") +
           kServiceUsage},
      {{"a\"b\n"}, 2, "", std::string("unknown command \"a\\\"b\\n\"\n\n") + kUsage},
  };
  for (const auto& c : cases) {
    std::vector<std::string> called;
    std::ostringstream out, err;
    int code = engine::Run(c.args, TestApp(&called), out, err);
    std::string what = c.args.empty() ? "(none)" : c.args[0];
    EXPECT_EQ(code, c.code) << what;
    EXPECT_EQ(out.str(), c.out) << what;
    EXPECT_EQ(err.str(), c.err) << what;
  }
}

TEST(Run, CommandGetsArgumentsAfterItAndItsCode) {
  std::vector<std::string> called;
  std::ostringstream out, err;
  EXPECT_EQ(engine::Run({"trace", "127.0.0.1", "--count", "3"}, TestApp(&called), out, err), 42);
  EXPECT_EQ(called, (std::vector<std::string>{"127.0.0.1", "--count", "3"}));
  EXPECT_EQ(engine::Run({"help", "trace"}, TestApp(&called), out, err), 42);
  EXPECT_EQ(called, (std::vector<std::string>{"--help"}));
}

TEST(Run, UninstallWithoutRootNeedsAdministrator) {
  // Root would pass the rights check that this test expects to fail.
  if (geteuid() == 0) GTEST_SKIP() << "runs as root; the e2e test covers this as a user";
  std::vector<std::string> called;
  std::ostringstream out, err;
  EXPECT_EQ(engine::Run({"service", "uninstall"}, TestApp(&called), out, err), 77);
  EXPECT_EQ(err.str(), "uninstall failed: administrator rights are required\n");
}

// An empty "--user=" is passed over, so a later "--user 7" gives "7". The argument after a bare
// "--user" is taken even if it looks like an option, "--username=1" does not match, and only the
// first "=" splits, so "--user=a=b" gives "a=b".
TEST(Options, LookupFirstMatchWins) {
  using V = std::vector<std::string>;
  struct Case {
    V args;
    std::string want;
  } cases[] = {
      {{"--user", "501"}, "501"},
      {{"--user=501"}, "501"},
      {{"--user"}, ""},
      {{"--user="}, ""},
      {{"--user=", "--user", "7"}, "7"},
      {{"--user", "--app"}, "--app"},
      {{"--username=1"}, ""},
      {{"--user=a=b", "--user=c"}, "a=b"},
      {{}, ""},
  };
  for (const auto& c : cases) EXPECT_EQ(LookupOption(c.args, "--user"), c.want);
  EXPECT_TRUE(HasFlag({"x", "--purge"}, "--purge"));
  EXPECT_FALSE(HasFlag({"--purge=1"}, "--purge"));
}

TEST(Logger, PrefixesLocalTimeWithMicroseconds) {
  std::ostringstream out;
  Logger log(&out);
  log.Print("hello");
  log.Print("kept\n");
  // regex_match must cover the whole output, so a second newline after "kept\n", which already
  // ends with one, would fail.
  std::regex line(R"(\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2}\.\d{6} hello\n)"
                  R"(\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2}\.\d{6} kept\n)");
  EXPECT_TRUE(std::regex_match(out.str(), line)) << out.str();

  // LogPrefix uses local time, so the zone is fixed to get a known result. It is set for the whole
  // process and stays UTC afterwards.
  setenv("TZ", "UTC", 1);
  tzset();
  // 1772373909 whole seconds are 14:05:09 UTC on 1 March 2026, and the remaining 123456
  // microseconds form the fraction.
  auto t = std::chrono::system_clock::time_point(std::chrono::microseconds(1772373909123456));
  EXPECT_EQ(LogPrefix(t), "2026/03/01 14:05:09.123456 ");
}

}  // namespace
}  // namespace tarnd::engine
