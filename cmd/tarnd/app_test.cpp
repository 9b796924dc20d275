#include "app.h"

#include <gtest/gtest.h>

#include <sstream>

#include "engine/run.h"

namespace tarnd {
namespace {

// Every command line the usage shows must be one that works: it starts with
// the executable's name, not the product's.
TEST(App, UsageLinesNameTheExecutable) {
  std::ostringstream out;
  engine::Usage(out, TarnlightApp());
  std::istringstream lines(out.str());
  int commands = 0;
  for (std::string line; std::getline(lines, line);) {
    // Commands are indented by two blanks; titles and explanations are not.
    if (line.find_first_not_of(' ') != 2) continue;
    EXPECT_EQ(line.substr(2, 6), "tarnd ") << line;
    ++commands;
  }
  EXPECT_EQ(commands, 9);  // serve, service, version, trace, diagnose twice, report, call, web
}

}  // namespace
}  // namespace tarnd
