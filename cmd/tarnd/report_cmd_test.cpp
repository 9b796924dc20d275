/*
 * Tests how the report command picks its format and which command lines it refuses. The format
 * cases call reportFormat directly, while the refusals run the whole command and compare its error
 * text. None of them gets as far as tracing, so no network is needed.
 */
#include "report_cmd.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "cli_testing.h"

namespace tarnd::cli {
namespace {

TEST(CmdReport, FormatFromOptionOrExtension) {
  // An empty `format` makes the extension decide, in any letter case; a given one wins over it, as
  // in the last row, where "csv" beats ".md".
  struct Case {
    std::string_view format, out, want;
  } cases[] = {
      {"", "report.MD", "md"},          {"", "dir.x/report.txt", "html"}, {"", "a/b.CSV", "csv"},
      {"", "cap.jsonl", "ndjson"},      {"", "cap.ndjson", "ndjson"},      {"", "noext", "html"},
      {"", "x.md/report", "html"},      {"MD", "r.html", "md"},            {"markdown", "r", "md"},
      {"csv", "r.md", "csv"},
  };
  for (const Case& c : cases) {
    Expected<std::string> f = reportFormat(c.format, c.out);
    // Stops before the value is read, since a failed result holds none.
    ASSERT_TRUE(f) << c.out;
    EXPECT_EQ(*f, c.want) << c.format << " " << c.out;
  }
  // An unknown format is an error even though the file name alone would have given html.
  EXPECT_FALSE(reportFormat("pdf", "r.html"));
}

// Refusals that come before any probing: each exits 1 at once with one line.
TEST(CmdReport, CommandLineFailures) {
  // The process id keeps test processes running at the same time out of each other's folder.
  const std::string dir = ::testing::TempDir() + "report-cmd-" + std::to_string(::getpid());
  std::filesystem::create_directories(dir);
  // A regular file, used below as if it were a folder.
  std::ofstream(dir + "/file") << "x";
  const std::string usage =
      "error: usage: tarnd report <target> --out report.html [--minutes N] [--format "
      "html|md|csv|ndjson] [--redact]\n";
  // Apart from the fault under test the rows are kept valid, so the message shows which check
  // refused them.
  clitest::expectRefused(cmdReport, {
      {{"10.66.4.2"}, usage},
      {{"--out", dir + "/r.html"}, usage},
      {{"10.66.4.2", "10.66.4.3", "--out", dir + "/r.html"}, usage},
      {{"10.66.4.2", "--out", dir + "/r.html", "--format", "pdf"},
       "error: unknown report format \"pdf\" (html, md, csv, ndjson)\n"},
      {{"10.66.4.2", "--out", dir + "/missing/r.html"},
       "error: the folder \"" + dir + "/missing\" of \"" + dir +
           "/missing/r.html\": No such file or directory\n"},
      {{"10.66.4.2", "--out", dir + "/file/r.html"}, "error: \"" + dir + "/file\" is not a folder\n"},
      {{"10.66.4.2", "--out", dir + "/"}, "error: \"" + dir + "/\" names a folder, not a file\n"},
      {{"10.66.4.2", "--out", dir + "/r.html", "--minutes", "0"},
       "error: --minutes must be a number above 0 and at most 1440\n"},
  });
  std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace tarnd::cli
