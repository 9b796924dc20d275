// `tarnd serve`: the child mode on standard input and output.
#include <gtest/gtest.h>

#include <stdlib.h>

#include <filesystem>
#include <nlohmann/json.hpp>

#include "tests/support/process.h"

namespace tarnd {
namespace {

// The engine's data folder for one test, removed afterwards: a serving
// engine never writes into the home folder of whoever runs the tests.
class DataFolder {
 public:
  DataFolder() {
    char tmpl[] = "/tmp/tarnd-serve-XXXXXX";
    path_ = mkdtemp(tmpl);
  }
  ~DataFolder() { std::filesystem::remove_all(path_); }
  std::string Env() const { return "ROZO_DATA=" + path_; }

 private:
  std::string path_;
};

TEST(Serve, AnswersHelloAndExitsWhenInputEnds) {
  DataFolder data;
  test::RunOptions opts;
  opts.env = {data.Env()};
  opts.stdin_text =
      "{\"id\":1,\"method\":\"hello\"}\r\n{\"id\":\"x\",\"method\":\"nope\"}\n";
  opts.timeout_seconds = 30;
  for (const std::vector<std::string>& args :
       {std::vector<std::string>{"serve"}, std::vector<std::string>{"serve", "--stdio"}}) {
    auto r = test::RunTarnd(args, opts);
    EXPECT_EQ(r.code, 0) << r.err;
    std::vector<nlohmann::json> lines;
    size_t start = 0;
    while (start < r.out.size()) {
      size_t nl = r.out.find('\n', start);
      auto line = nlohmann::json::parse(r.out.substr(start, nl - start));
      // The engine's "tick" events may come in between; only answers count.
      if (!line.contains("event")) lines.push_back(std::move(line));
      start = nl + 1;
    }
    ASSERT_EQ(lines.size(), 2u) << r.out;
    for (const auto& l : lines) {
      if (l["id"] == 1) {
        const auto& info = l["result"];
        EXPECT_EQ(info["name"], "Tarnlight engine");
        EXPECT_EQ(info["version"], "1.0.0");
        EXPECT_EQ(info["os"], "linux");
        EXPECT_EQ(info["mode"], "child");
        EXPECT_TRUE(info["pid"].is_number_integer());
        EXPECT_TRUE(info["privileged"].is_boolean());
      } else {
        EXPECT_EQ(l["id"], "x");
        EXPECT_EQ(l["error"]["code"], "UNKNOWN_METHOD");
      }
    }
  }
}

TEST(Serve, ShutdownRequestStopsTheProcess) {
  DataFolder data;
  test::RunOptions opts;
  opts.env = {data.Env()};
  // "shutdown" ends the process although standard input stays open: the
  // test keeps writing nothing more and waits for the exit.
  opts.stdin_text = "{\"id\":7,\"method\":\"shutdown\"}\n";
  opts.keep_stdin_open = true;
  opts.timeout_seconds = 30;
  auto r = test::RunTarnd({"serve"}, opts);
  EXPECT_EQ(r.code, 0) << r.err;
}

}  // namespace
}  // namespace tarnd
