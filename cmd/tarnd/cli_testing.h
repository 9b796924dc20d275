// Running a terminal command in a unit test with its standard output and
// standard error captured.
#pragma once

#include <gtest/gtest.h>

#include <iostream>
#include <sstream>
#include <string>
#include <vector>

namespace tarnd::cli::clitest {

struct Captured {
  int code;
  std::string out, err;
};

// Calls `cmd(args)` with std::cout and std::cerr redirected into strings.
template <typename Cmd>
Captured runCaptured(Cmd cmd, const std::vector<std::string>& args) {
  std::ostringstream out, err;
  std::streambuf* o = std::cout.rdbuf(out.rdbuf());
  std::streambuf* e = std::cerr.rdbuf(err.rdbuf());
  int code = cmd(args);
  std::cout.rdbuf(o);
  std::cerr.rdbuf(e);
  return {code, out.str(), err.str()};
}

// A command line refused before anything runs.
struct Refused {
  std::vector<std::string> args;
  std::string err;  // all of standard error
};

// Each case exits 1 with nothing on standard output and `err` on standard
// error.
template <typename Cmd>
void expectRefused(Cmd cmd, const std::vector<Refused>& cases) {
  for (const Refused& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.args));
    Captured r = runCaptured(cmd, c.args);
    EXPECT_EQ(r.code, 1);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, c.err);
  }
}

}  // namespace tarnd::cli::clitest
