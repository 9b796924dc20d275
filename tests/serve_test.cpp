// `tarnd serve`: the child mode on standard input and output.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "tests/support/process.h"

namespace tarnd {
namespace {

TEST(Serve, AnswersHelloAndExitsWhenInputEnds) {
  test::RunOptions opts;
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
      lines.push_back(nlohmann::json::parse(r.out.substr(start, nl - start)));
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
  test::RunOptions opts;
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
