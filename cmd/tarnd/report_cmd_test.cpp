/*
 * Checks how the report command settles on an output format and which command lines it turns away.
 * The format test calls reportFormat directly with pairs of option and path, so it needs no files.
 * The refusal test runs the whole command through clitest::expectRefused against a scratch folder,
 * which has to be in place before the table of cases runs because several messages depend on what
 * exists on disk.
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
  // A given format wins over the extension ("csv" with "r.md" is csv), and letter case is ignored
  // in both. The extension is sought in the last path component alone: "x.md/report" has none
  // there, so it falls back to html instead of md.
  struct Case {
    std::string_view format, out, want;
  } cases[] = {
      {"", "report.MD", "md"},          {"", "dir.x/report", "html"}, {"", "a/b.CSV", "csv"},
      {"", "cap.jsonl", "ndjson"},      {"", "cap.ndjson", "ndjson"},      {"", "noext", "html"},
      {"", "x.md/report", "html"},      {"MD", "r.html", "md"},            {"markdown", "r", "md"},
      {"csv", "r.md", "csv"},           {"", "r.HTM", "html"},            {"md", "r.pdf", "md"},
  };
  for (const Case& c : cases) {
    Expected<std::string> f = reportFormat(c.format, c.out);
    ASSERT_TRUE(f) << c.out;
    EXPECT_EQ(*f, c.want) << c.format << " " << c.out;
  }
  // A bad explicit format fails even though the file's own extension would have been accepted.
  EXPECT_FALSE(reportFormat("pdf", "r.html"));
  // An extension that names no format is refused rather than given HTML.
  for (std::string_view out : {"r.pdf", "dir/report.txt", "r.json"}) {
    Expected<std::string> f = reportFormat("", out);
    ASSERT_FALSE(f) << out;
    EXPECT_NE(f.error().message().find("names no report format"), std::string::npos);
  }
}

// Refusals that come before any probing: each exits 1 at once with one line.
TEST(CmdReport, CommandLineFailures) {
  // The process id keeps test processes running at the same time out of each other's folder.
  const std::string dir = ::testing::TempDir() + "report-cmd-" + std::to_string(::getpid());
  std::filesystem::create_directories(dir);
  // A regular file standing where the "/file/r.html" case expects a parent folder.
  std::ofstream(dir + "/file") << "x";
  const std::string usage =
      "error: usage: tarnd report <target>... --out report.html [--minutes N] [--format "
      "html|md|csv|ndjson] [--redact]\n";
  clitest::expectRefused(cmdReport, {
      {{"10.66.4.2"}, usage},
      {{"--out", dir + "/r.html"}, usage},
      {{"10.66.4.2", "10.66.4.3", "--out", dir + "/r.csv"},
       "error: a report of several targets is html or md, not \"csv\"\n"},
      {{"10.66.4.2", "--out", dir + "/r.html", "--format", "pdf"},
       "error: unknown report format \"pdf\" (html, md, csv, ndjson)\n"},
      {{"10.66.4.2", "--out", dir + "/missing/r.html"},
       "error: the folder \"" + dir + "/missing\" of \"" + dir +
           "/missing/r.html\": No such file or directory\n"},
      {{"10.66.4.2", "--out", dir + "/file/r.html"}, "error: \"" + dir + "/file\" is not a folder\n"},
      {{"10.66.4.2", "--out", dir + "/"}, "error: \"" + dir + "/\" names a folder, not a file\n"},
      {{"10.66.4.2", "--out", dir},
       "error: \"" + dir + "\" is a folder: name the file to write, such as " + dir +
           "/report.html\n"},
      {{"10.66.4.2", "--out", dir + "/r.pdf"},
       "error: \"" + dir + "/r.pdf\": the extension \".pdf\" names no report format (.html, .md, "
       ".csv, .ndjson); add --format html|md|csv|ndjson to write it anyway\n"},
      {{"10.66.4.2", "--out", dir + "/r.html", "--minutes", "0"},
       "error: --minutes must be a number above 0 and at most 1440\n"},
  });
  std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace tarnd::cli
