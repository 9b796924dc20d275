// The built binary's run modes, as a user meets them.
#include <gtest/gtest.h>

#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "tests/support/process.h"

namespace tarnd {
namespace {

// Runs the built tarnd binary as a child process and checks the exit code and the text on each
// stream. Help that was asked for goes to standard output with code 0, an unknown command or
// subcommand to standard error with 2, a diagnosis that fails to run gives 1, and missing rights
// give 77. The tests share no state, so they can run in any order.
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
      {{"service", "nope"}, 2, false, false},  // the service usage, below
  };
  for (const auto& c : cases) {
    auto r = test::RunTarnd(c.args);
    EXPECT_EQ(r.code, c.code);
    EXPECT_EQ(r.out.find("Usage:") != std::string::npos, c.usage_on_out);
    // The search is case-sensitive: the service usage starts with a lower-case "usage:", so the
    // "service nope" row expects false on both streams.
    EXPECT_EQ(r.err.find("Usage:") != std::string::npos, c.usage_on_err);
  }
  auto v = test::RunTarnd({"version"});
  EXPECT_EQ(v.code, 0);
  // Compares the whole output, so a new version number or a build for another platform must change
  // this line too.
  EXPECT_EQ(v.out, "Tarnlight engine 1.0.0 (linux/amd64)\n");
  auto bogus = test::RunTarnd({"bogus"});
  // rfind with position 0 can match only at the start, so this is a prefix test and the usage
  // after the blank line may change freely.
  EXPECT_EQ(bogus.err.rfind("unknown command \"bogus\"\n\n", 0), 0u);
  auto nope = test::RunTarnd({"service", "nope"});
  EXPECT_EQ(nope.err.rfind("unknown service subcommand \"nope\" (run, install, uninstall, stop, "
                           "status)\n\nusage: tarnd service install --user <uid>",
                           0),
            0u)
      << nope.err;
}

// "help <command>" and "<command> --help" print the same help and exit 0;
// the overview names every command, call and the service subcommands too.
TEST(Frame, HelpOfEveryCommand) {
  for (std::string cmd : {"trace", "diagnose", "report", "call", "service", "web"}) {
    SCOPED_TRACE(cmd);
    auto a = test::RunTarnd({"help", cmd});
    auto b = test::RunTarnd({cmd, "--help"});
    EXPECT_EQ(a.code, 0) << a.err;
    EXPECT_EQ(b.code, 0) << b.err;
    EXPECT_EQ(a.out, b.out);
    EXPECT_TRUE(a.out.starts_with("usage: tarnd " + cmd)) << a.out;
    EXPECT_EQ(a.err, "");
  }
  auto all = test::RunTarnd({"help"});
  for (std::string line : {"  tarnd call METHOD", "  tarnd web", "service run|install", "uninstall [--purge]",
                           "stop|status", "tarnd help <command>"}) {
    EXPECT_NE(all.out.find(line), std::string::npos) << line;
  }
  auto unknown = test::RunTarnd({"help", "bogus"});
  EXPECT_EQ(unknown.code, 2);
  EXPECT_TRUE(unknown.err.starts_with("unknown command \"bogus\"\n\n")) << unknown.err;
}

// A diagnosis piped into a reader that leaves at once fails with exit code
// 1 like every other command, not by SIGPIPE; a folder is an error, not an
// abort.
TEST(Frame, DiagnoseFileIntoClosedPipeAndFolder) {
  char tmpl[] = "/tmp/tarnd-frame-XXXXXX";
  // mkdtemp fills in the X's in place, so the template must be a writable array and is copied only
  // afterwards.
  ASSERT_NE(::mkdtemp(tmpl), nullptr);
  std::string dir = tmpl;
  std::string file = dir + "/trace.ndjson";
  {
    std::ofstream out(file);
    for (int i = 0; i < 30; ++i) {
      // One round a second, padded to two digits: i = 7 gives 00:00:07Z.
      out << "{\"target\":\"t1\",\"address\":\"10.66.0.2\",\"t\":\"2025-01-01T00:00:"
          << (i < 10 ? "0" : "") << i
          << "Z\",\"route\":1,\"hops\":[{\"ttl\":1,\"ip\":\"10.66.0.2\",\"rtt\":1.5,"
             "\"kind\":\"reply\",\"dst\":true}]}\n";
    }
  }
  // After -c and the script, bash takes the binary as $0 and the recording as $1. PIPESTATUS[0] is
  // tarnd's own status, not that of true; death by SIGPIPE would print 141 (128 + 13).
  auto piped = test::RunProgram(
      {"bash", "-c", "sleep 0.2 | true; \"$0\" diagnose --file \"$1\" --json | true; "
                     "echo \"status ${PIPESTATUS[0]}\"",
       TARND_BINARY, file});
  auto folder = test::RunTarnd({"diagnose", "--file", dir});
  auto ok = test::RunTarnd({"diagnose", "--file", file});
  std::filesystem::remove_all(dir);
  EXPECT_EQ(piped.out, "status 1\n") << piped.err;
  EXPECT_EQ(folder.code, 1);
  EXPECT_EQ(folder.err, "error: " + dir + " is a folder, not a recording\n");
  EXPECT_EQ(ok.code, 0) << ok.err;
  EXPECT_TRUE(ok.out.starts_with("Verdict: ")) << ok.out;
}

TEST(Frame, UninstallAsUserExits77) {
  test::RunOptions opts;
  // Drops root if the tests run as root, so the refusal is what gets tested.
  opts.as_nobody = true;
  auto r = test::RunTarnd({"service", "uninstall"}, opts);
  EXPECT_EQ(r.code, 77);
  EXPECT_EQ(r.err, "uninstall failed: administrator rights are required\n");
}

}  // namespace
}  // namespace tarnd
