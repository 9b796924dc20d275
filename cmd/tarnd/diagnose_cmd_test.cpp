#include "diagnose_cmd.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fmt/format.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <iostream>
#include <sstream>

#include "cli_testing.h"

namespace tarnd::cli {
namespace {

using namespace std::chrono_literals;
using ::testing::HasSubstr;
using ::testing::Not;


// The failures found before any probing: each prints one error line and
// exits 1 with nothing on standard output.
TEST(CmdDiagnose, CommandLineFailures) {
  const std::string usage =
      "error: usage: tarnd diagnose <target>... [--minutes N] | tarnd diagnose --file "
      "capture.ndjson\n";
  const std::string minutes = "error: --minutes must be a number above 0 and at most 1440\n";
  clitest::expectRefused(cmdDiagnose, {
      {{}, usage},
      {{"--json"}, usage},
      {{"10.66.4.2", "--colour"}, "error: unknown option --colour\n"},
      {{"10.66.4.2", "--minutes", "nan"}, "error: --minutes: \"nan\" is not a number\n"},
      {{"10.66.4.2", "--minutes", "inf"}, "error: --minutes: \"inf\" is not a number\n"},
      {{"10.66.4.2", "--minutes", "0"}, minutes},
      {{"10.66.4.2", "--minutes", "-2"}, minutes},
      {{"10.66.4.2", "--minutes", "1440.5"}, minutes},
      {{"10.66.4.2", "--interval", "50ms"}, "error: --interval must be at least 100ms\n"},
  });
}

TEST(CmdDiagnose, CompactTimeLeftAndWait) {
  EXPECT_EQ(compactLeft(119s), "1m59s");
  EXPECT_EQ(compactLeft(120s), "2m0s");
  // 44.6 s must show as 45s: the fraction is rounded, not cut off.
  EXPECT_EQ(compactLeft(44'600ms), "45s");
  // 3725 s is 3600 + 2 * 60 + 5. Hours appear only when there are some, as the lines above show.
  EXPECT_EQ(compactLeft(3725s), "1h2m5s");

  // A cancelled context ends the wait at once, after one progress call.
  Context ctx = Context::Background().WithCancel();
  // Cancelled before the wait begins, so the ten minutes asked for below must not be spent.
  ctx.Cancel();
  int calls = 0;
  auto t0 = std::chrono::steady_clock::now();
  // The result is true even for a cancelled wait, so a caller has to look at the context to tell
  // the two endings apart.
  EXPECT_TRUE(waitMinutes(ctx, [&](std::chrono::nanoseconds) { ++calls; }, 10));
  EXPECT_EQ(calls, 1);
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 5s);

  // 3 s: about a call per second of the time left, counting down (a late
  // wake-up on a busy machine may skip a second).
  std::vector<std::chrono::nanoseconds> seen;
  // The length is given in minutes, so 3.0 / 60 is three seconds.
  waitMinutes(Context::Background(), [&](std::chrono::nanoseconds l) { seen.push_back(l); },
              3.0 / 60);
  // Stops the test here when there was no call, because front() on an empty vector is undefined.
  ASSERT_FALSE(seen.empty());
  EXPECT_LE(seen.size(), 3u);
  // By the first call slightly less than 3 s may be left, which rounding still shows as "3s".
  EXPECT_EQ(compactLeft(seen.front()), "3s");
  // Read backwards the values must not fall, which means that the time left never grows from one
  // call to the next.
  EXPECT_TRUE(std::is_sorted(seen.rbegin(), seen.rend()));
}

TEST(CmdDiagnose, PrintDiagnosis) {
  model::Diagnosis dg;
  dg.Verdict = "isp";
  dg.Confidence = "medium";
  dg.Headline = "Loss inside my ISP\x1b[2J.";
  dg.Evidence = std::vector<std::string>{"first", "second \u202Eevil"};
  dg.NextSteps = std::vector<std::string>{"Restart your modem and router."};
  dg.Suspect = model::Segment{.FromTTL = 3, .ToTTL = 4, .FromIP = "198.51.100.1",
                              .ToIP = "198.51.100.2", .Owner = "Your ISP (AS64500 Ex\x07)"};
  dg.Patterns = {"route-flap"};
  std::ostringstream w;
  printDiagnosis(w, dg);
  EXPECT_EQ(w.str(),
            "Verdict: isp (confidence medium)\n\nLoss inside my ISP?[2J.\n"
            "\nWhere: hop 3 → hop 4 (198.51.100.2): Your ISP (AS64500 Ex?)\n"
            "\nEvidence:\n  - first\n  - second ?evil\n"
            "\nNext steps:\n  1. Restart your modem and router.\n"
            "\nPatterns: a route switching back and forth\n");

  // No suspect, no lists: no "Where" line and no headings.
  model::Diagnosis bare;
  bare.Verdict = "clean";
  bare.Confidence = "high";
  bare.Headline = "No path problem.";
  std::ostringstream b;
  printDiagnosis(b, bare);
  EXPECT_EQ(b.str(), "Verdict: clean (confidence high)\n\nNo path problem.\n");
  EXPECT_THAT(b.str(), Not(HasSubstr("Where")));
}

}  // namespace
}  // namespace tarnd::cli

namespace tarnd::cli {
namespace {

// A recording file is diagnosed without probing; a file that is not one is
// refused with the reader's error. The files are removed also on failure.
TEST(CmdDiagnose, RecordingFile) {
  std::string dir = (std::filesystem::temp_directory_path() / "tarnd-diag-file-XXXXXX").string();
  ASSERT_NE(::mkdtemp(dir.data()), nullptr);
  struct Cleanup {
    std::string d;
    ~Cleanup() { std::filesystem::remove_all(d); }
  } cleanup{dir};
  const std::string header =
      R"({"type":"header","version":1,"target":{"id":"t1","address":"10.66.0.2","ip":"10.66.0.2","intervalMs":1000},"from":"2025-01-01T00:00:00Z","to":"2025-01-01T00:01:00Z"})";
  std::string rec = header + "\n" +
                    R"({"type":"route","id":1,"first":"2025-01-01T00:00:00Z","dstTtl":2,"hops":[{"ttl":1,"ip":"10.66.0.1"},{"ttl":2,"ip":"10.66.0.2","dst":true}]})" + "\n";
  for (int i = 0; i < 50; ++i) {
    rec += fmt::format(
        R"({{"type":"sample","t":"2025-01-01T00:00:{:02}Z","route":1,"hops":[{{"ttl":1,"rtt":1.2,"kind":"ttl"}},{{"ttl":2,"rtt":2.5,"kind":"reply","dst":true}}]}})",
        i) + "\n";
  }
  const std::string good = dir + "/capture.ndjson", bad = dir + "/notes.txt";
  std::ofstream(good) << rec;
  std::ofstream(bad) << "hello\n";
  clitest::Captured r = clitest::runCaptured(cmdDiagnose, {"--file", good, "--json"});
  EXPECT_EQ(r.code, 0) << r.err;
  EXPECT_NE(r.out.find("\"verdict\""), std::string::npos) << r.out;
  r = clitest::runCaptured(cmdDiagnose, {"--file", bad});
  EXPECT_EQ(r.code, 1);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, "error: line 1: invalid JSON\n");
  r = clitest::runCaptured(cmdDiagnose, {"--file", dir + "/missing.ndjson"});
  EXPECT_EQ(r.code, 1);
  EXPECT_TRUE(r.err.starts_with("error: open ")) << r.err;
  // A folder is an error, not an abort.
  r = clitest::runCaptured(cmdDiagnose, {"--file", dir});
  EXPECT_EQ(r.code, 1);
  EXPECT_EQ(r.err, "error: " + dir + " is a folder, not a recording\n");
  // JSON lines that are neither an export nor trace rounds: the line says
  // which commands write a recording.
  std::ofstream(bad) << R"({"a":1})" << "\n";
  r = clitest::runCaptured(cmdDiagnose, {"--file", bad});
  EXPECT_EQ(r.code, 1);
  EXPECT_EQ(r.err,
            "error: not a Tarnlight NDJSON export (no header line); a recording is what "
            "Tarnlight's Export → NDJSON or `tarnd trace <target> --ndjson` writes\n");
}

// What `tarnd trace --ndjson` printed is diagnosed as the export of the same
// rounds is; lines of two targets are refused with the line that mixes them.
TEST(CmdDiagnose, TraceLinesAreARecording) {
  std::string dir = (std::filesystem::temp_directory_path() / "tarnd-diag-trace-XXXXXX").string();
  ASSERT_NE(::mkdtemp(dir.data()), nullptr);
  struct Cleanup {
    std::string d;
    ~Cleanup() { std::filesystem::remove_all(d); }
  } cleanup{dir};
  std::string trace, exported =
      R"({"type":"header","version":1,"target":{"id":"t1","address":"10.66.0.2","ip":"10.66.0.2","intervalMs":1000},"from":"2025-01-01T00:00:00Z","to":"2025-01-01T00:00:49.001Z"})"
      "\n";
  for (int i = 0; i < 50; ++i) {
    std::string round = fmt::format(
        R"("t":"2025-01-01T00:00:{:02}Z","route":1,"hops":[{{"ttl":1,"ip":"10.66.0.1","rtt":1.2,"kind":"ttl"}},{{"ttl":2,"ip":"10.66.0.2","rtt":{},"kind":"reply","dst":true}}])",
        i, i % 5 == 0 ? "80.5" : "2.5");
    trace += R"({"target":"t1","address":"10.66.0.2",)" + round + "}\n";
    exported += R"({"type":"sample",)" + round + "}\n";
  }
  const std::string lines = dir + "/trace.ndjson", exp = dir + "/export.ndjson";
  std::ofstream(lines) << trace;
  std::ofstream(exp) << exported;
  clitest::Captured fromTrace = clitest::runCaptured(cmdDiagnose, {"--file", lines});
  clitest::Captured fromExport = clitest::runCaptured(cmdDiagnose, {"--file", exp});
  ASSERT_EQ(fromTrace.code, 0) << fromTrace.err;
  ASSERT_EQ(fromExport.code, 0) << fromExport.err;
  EXPECT_EQ(fromTrace.out, fromExport.out);
  EXPECT_THAT(fromTrace.out, Not(HasSubstr("insufficient")));

  std::ofstream(lines, std::ios::app)
      << R"({"target":"t2","address":"10.66.0.9","t":"2025-01-01T00:01:00Z","route":1,"hops":[]})"
      << "\n";
  clitest::Captured mixed = clitest::runCaptured(cmdDiagnose, {"--file", lines});
  EXPECT_EQ(mixed.code, 1);
  EXPECT_EQ(mixed.err,
            "error: line 51: the rounds are of several targets (\"10.66.0.2\" and \"10.66.0.9\"); "
            "record one target per file\n");
}

}  // namespace
}  // namespace tarnd::cli
