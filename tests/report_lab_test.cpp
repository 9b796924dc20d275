// `tarnd report` end to end in the namespace lab: a short trace of the lab
// server written as HTML, as redacted Markdown and as an NDJSON recording,
// which `tarnd diagnose --file` then explains without probing.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "tests/support/lab.h"
#include "tests/support/lab_suite.h"
#include "tests/support/process.h"

namespace tarnd {
namespace {

namespace fs = std::filesystem;
using test::Node;

class LabReportTest : public test::LabSuite {
 protected:
  void SetUp() override {
    LabSuite::SetUp();
    dir_ = fs::temp_directory_path() / ("report-lab-" + std::to_string(::getpid()));
    fs::create_directories(dir_);
  }
  void TearDown() override {
    std::error_code ec;
    fs::remove_all(dir_, ec);
  }

  // Traces the lab server for 15 s and writes the report to `name`.
  test::ProcessResult Report(const std::string& name, std::vector<std::string> extra = {}) {
    std::vector<std::string> args = {"report", "10.66.4.2", "--out", (dir_ / name).string(),
                                     "--minutes", "0.25", "--interval", "100ms"};
    args.insert(args.end(), extra.begin(), extra.end());
    test::RunOptions o;
    o.netns = lab_->Ns(Node::kClient);
    o.timeout_seconds = 90;
    return test::RunTarnd(args, o);
  }

  std::string Slurp(const std::string& name) {
    std::ifstream in(dir_ / name, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
  }

  fs::path dir_;
};

TEST_F(LabReportTest, LabReportHtmlMarkdownAndRecording) {
  // An older file at the path is replaced whole.
  { std::ofstream(dir_ / "r.html") << "old"; }
  test::ProcessResult r = Report("r.html");
  ASSERT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(r.err, "wrote " + (dir_ / "r.html").string() + "\n");
  const std::string h = Slurp("r.html");
  EXPECT_TRUE(h.starts_with("<!DOCTYPE html>")) << h.substr(0, 200);
  for (std::string_view want : {"<h1>Connection report: 10.66.4.2</h1>", "No path problem",
                                "<svg", "<h2>Trace over the whole window</h2>", "10.66.2.2",
                                "Tarnlight ", "(cli)", "Interval</td><td>100 ms"}) {
    EXPECT_NE(h.find(want), std::string::npos) << want;
  }
  // The lab's path answers in well under a millisecond: the latency axis
  // follows it, with its lines below 1 ms, and the loss scale says it is
  // a scale.
  const std::string tick = "<text x=\"42\" y=\"";
  double top = -1;
  for (size_t at = h.find(tick); at != std::string::npos; at = h.find(tick, at + 1)) {
    size_t open = h.find('>', at), close = h.find('<', open);
    top = std::max(top, std::stod(h.substr(open + 1, close - open - 1)));
  }
  EXPECT_GT(top, 0);
  EXPECT_LT(top, 1) << "the latency axis ends at " << top << " ms";
  EXPECT_NE(h.find(">loss scale</text>"), std::string::npos);
  struct stat st {};
  ASSERT_EQ(::stat((dir_ / "r.html").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0644u);

  // Redacted Markdown chosen by the extension: no lab address survives,
  // not even the destination, which is private.
  r = Report("r.MD", {"--redact"});
  ASSERT_EQ(r.code, 0) << r.err;
  const std::string md = Slurp("r.MD");
  EXPECT_TRUE(md.starts_with("# Connection report: lan-")) << md.substr(0, 200);
  EXPECT_NE(md.find("## Plain ping"), std::string::npos);
  EXPECT_EQ(md.find("10.66."), std::string::npos) << md;

  r = Report("capture.out", {"--format", "ndjson"});
  ASSERT_EQ(r.code, 0) << r.err;
  EXPECT_TRUE(Slurp("capture.out").starts_with("{\"type\":\"header\""));
  test::ProcessResult dg = test::RunTarnd({"diagnose", "--file", (dir_ / "capture.out").string()});
  ASSERT_EQ(dg.code, 0) << dg.err;
  EXPECT_TRUE(dg.out.starts_with("Verdict: clean (confidence ")) << dg.out;
  // Only the reporting run's files are there: no temporary file is left.
  size_t files = 0;
  for ([[maybe_unused]] const auto& e : fs::directory_iterator(dir_)) ++files;
  EXPECT_EQ(files, 3u);
}

}  // namespace
}  // namespace tarnd
