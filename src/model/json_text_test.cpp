/*
 * Checks the JSON text helpers and the UTF-8 helpers with tables of inputs and expected bytes. The
 * rows sit mostly on the edges where the output changes form: escape or copy, fixed or exponent
 * notation, fold or mismatch. A failing row prints its input or expected text, since a whole table
 * shares one assertion.
 */
#include "model/json_text.h"

#include <cmath>
#include <limits>
#include <string>

#include <gtest/gtest.h>

#include "model/utf8.h"

namespace tarnd::model {
namespace {

TEST(JsonStringTest, EscapesLikeTheAppExpects) {
  struct Case {
    // A std::string, not a char pointer, so that the row with an embedded NUL keeps its full seven
    // bytes.
    std::string in;
    std::string want;
  };
  const Case cases[] = {
      {"plain text 123", R"("plain text 123")"},
      {"", R"("")"},
      {"<a href=\"x\">&amp;</a>", R"("\u003ca href=\"x\"\u003e\u0026amp;\u003c/a\u003e")"},
      {"back\\slash", R"("back\\slash")"},
      {"\b\f\n\r\t", R"("\b\f\n\r\t")"},
      {std::string("nul\0end", 7), R"("nul\u0000end")"},
      {"\x01\x1f\x7f", "\"\\u0001\\u001f\x7f\""},
      {"caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80", "\"caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80\""},
      {"a\xe2\x80\xa8" "b\xe2\x80\xa9", R"("a\u2028b\u2029")"},
      {"bad\xff", R"("bad\ufffd")"},
      {"cut\xe2\x82", R"("cut\ufffd\ufffd")"},
      {"surrogate\xed\xa0\x80", R"("surrogate\ufffd\ufffd\ufffd")"},
      {"overlong\xc0\xaf", R"("overlong\ufffd\ufffd")"},
  };
  for (const Case& c : cases) EXPECT_EQ(JsonString(c.in), c.want) << c.in;
}

TEST(JsonRealTest, ShortestRoundTripForm) {
  struct Case {
    double in;
    const char* want;
  };
  // The pairs 1e-6 and 1e-7, and 1e20 and 1e21, straddle the two switches of notation. Negative
  // zero keeps its sign, and 0.1 + 0.2 needs all 17 digits to read back as the same double.
  const Case cases[] = {
      {0, "0"},
      {-0.0, "-0"},
      {12.5, "12.5"},
      {-1, "-1"},
      {2500, "2500"},
      {0.001, "0.001"},
      {33.333, "33.333"},
      {0.1 + 0.2, "0.30000000000000004"},
      {1e-6, "0.000001"},
      {1e-7, "1e-7"},
      {-1.5e-7, "-1.5e-7"},
      {1.234e-10, "1.234e-10"},
      {5e-324, "5e-324"},
      {1e20, "100000000000000000000"},
      {1e21, "1e+21"},
      {1.7976931348623157e308, "1.7976931348623157e+308"},
      {123456789.125, "123456789.125"},
      {std::numeric_limits<double>::quiet_NaN(), "0"},
      {std::numeric_limits<double>::infinity(), "0"},
  };
  for (const Case& c : cases) EXPECT_EQ(JsonReal(c.in), c.want) << c.want;
}

TEST(KeyEqualFoldTest, MatchesWithoutRegardToCase) {
  struct Case {
    std::string key;
    const char* field;
    bool want;
  };
  // The Kelvin sign must match "k" but not "s", so a fold is tied to its own letter. The last two
  // rows hold pairs that differ only in bit 0x20 without being letters.
  const Case cases[] = {
      {"intervalMs", "intervalMs", true},
      {"INTERVALMS", "intervalMs", true},
      {"intervalms", "intervalMs", true},
      {"intervalM", "intervalMs", false},
      {"intervalMss", "intervalMs", false},
      {"interval_ms", "intervalMs", false},
      {"\xe2\x84\xaa" "eep", "keep", true},  // Kelvin sign
      {"\xc5\xbf" "tate", "state", true},    // long s
      {"\xe2\x84\xaa" "eep", "seep", false},
      {"k\xff" "ep", "keep", false},
      {"", "", true},
      {"@", "`", false},
      {"[", "{", false},
  };
  for (const Case& c : cases) EXPECT_EQ(KeyEqualFold(c.key, c.field), c.want) << c.key;
}

TEST(Utf8Test, ReplacesEveryInvalidByte) {
  EXPECT_TRUE(IsValidUTF8("caf\xc3\xa9"));
  // A lead byte with no continuation byte after it.
  EXPECT_FALSE(IsValidUTF8("a\xc3"));
  // The bytes ef bf bd are U+FFFD; two bad bytes in a row give two of them, not one for the run.
  EXPECT_EQ(ToValidUTF8("a\xff\xfe" "b"), "a\xef\xbf\xbd\xef\xbf\xbd" "b");
  // Above U+10FFFF: four invalid bytes.
  EXPECT_EQ(ToValidUTF8("\xf4\x90\x80\x80"),
            "\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd");
}

}  // namespace
}  // namespace tarnd::model
