/*
 * Runs each text function over a table of inputs and exact outputs, and names the input when a row
 * fails. The rows include rounding borders, unit changes, negative values and the smallest 64-bit
 * integer.
 */
#include "core/text/number_text.h"

#include <chrono>
#include <cmath>
#include <limits>

#include <gtest/gtest.h>

namespace tarnd::core {
namespace {

using namespace std::chrono_literals;

// 3 h 59 min 59.5 s rounds to 14400 s and so carries into "4 h". The minimum is 2562047 h 47 min
// 17 s after rounding, and the seconds are dropped beside hours.
TEST(HumanDuration, CompactUnits) {
  const struct {
    std::chrono::nanoseconds d;
    const char* want;
  } cases[] = {
      {0ns, "0 ms"},
      {400ms, "400 ms"},
      {999999999ns, "999 ms"},
      {-400ms, "400 ms"},
      {1s, "1 s"},
      {1499ms, "1 s"},
      {1500ms, "2 s"},
      {59600ms, "1 min"},
      {65s, "1 min 5 s"},
      {-65s, "1 min 5 s"},
      {3600s, "1 h"},
      {3h + 40s, "3 h"},
      {3h + 1min + 40s, "3 h 1 min"},
      {3h + 59min + 59s + 500ms, "4 h"},
      {100h, "100 h"},
      {std::chrono::nanoseconds::min(), "2562047 h 47 min"},
  };
  for (const auto& c : cases) EXPECT_EQ(humanDuration(c.d), c.want) << c.d.count();
}

// 3.25 is exact in binary, so it tests the rounding of a true half. -0.04 rounds to negative zero,
// which must print without its sign.
TEST(FmtMs, OneDecimalBelowTenElseWhole) {
  const struct {
    double ms;
    const char* want;
  } cases[] = {
      {0, "0 ms"},       {3.5, "3.5 ms"},    {4, "4 ms"},         {3.96, "4 ms"},
      {3.25, "3.3 ms"},  {0.04, "0 ms"},     {9.94, "9.9 ms"},    {9.96, "10 ms"},
      {10, "10 ms"},     {12.5, "13 ms"},    {1234.4, "1234 ms"}, {-3.25, "-3.3 ms"},
      {-0.04, "0 ms"},   {std::nan(""), "NaN ms"},
      {std::numeric_limits<double>::infinity(), "+Inf ms"},
  };
  for (const auto& c : cases) EXPECT_EQ(fmtMs(c.ms), c.want) << c.ms;
}

// 0.04 and 0.05 lie on either side of the smallest percentage shown, 0.1%.
TEST(FmtPct, ZeroOneDecimalBelowTenElseWhole) {
  const struct {
    double pct;
    const char* want;
  } cases[] = {
      {0, "0%"},     {0.04, "0%"},    {0.05, "0.1%"}, {2.5, "2.5%"}, {5, "5%"},
      {12.5, "13%"}, {99.5, "100%"}, {100, "100%"},   {9.99, "10%"},
  };
  for (const auto& c : cases) EXPECT_EQ(fmtPct(c.pct), c.want) << c.pct;
}

// -999 and -100000 check that the sign does not count as a digit, which would put a comma right
// after it.
TEST(GroupDigits, CommasEveryThreeDigits) {
  const struct {
    int64_t n;
    const char* want;
  } cases[] = {
      {0, "0"},
      {999, "999"},
      {1000, "1,000"},
      {400000, "400,000"},
      {1234567, "1,234,567"},
      {-1234, "-1,234"},
      {-999, "-999"},
      {-100000, "-100,000"},
      {std::numeric_limits<int64_t>::min(), "-9,223,372,036,854,775,808"},
  };
  for (const auto& c : cases) EXPECT_EQ(groupDigits(c.n), c.want) << c.n;
}

// The text with a NUL needs its length of 7, as a plain literal would end at the NUL. The byte 85
// is dropped after C2 but kept alone, where it is invalid UTF-8.
TEST(StripControl, DropsC0DelAndC1) {
  const struct {
    std::string in;
    std::string want;
  } cases[] = {
      {"plain text", "plain text"},
      {"a\tb\nc\rd\x1b[31m", "abcd[31m"},
      {std::string("nul\0end", 7), "nulend"},
      {"del\x7f!", "del!"},
      {"c1\xc2\x85next\xc2\x9f!", "c1next!"},
      {"caf\xc3\xa9 \xc2\xa0nbsp \xe2\x80\x93", "caf\xc3\xa9 \xc2\xa0nbsp \xe2\x80\x93"},
      {"lone \xc2", "lone \xc2"},
      {"bad \x85 byte", "bad \x85 byte"},
  };
  for (const auto& c : cases) EXPECT_EQ(stripControl(c.in), c.want) << c.in;
}

}  // namespace
}  // namespace tarnd::core
