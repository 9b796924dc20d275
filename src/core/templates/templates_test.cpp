/*
 * Checks template expansion with its escapers, then the functions that fill the variable map.
 * Expansion tests build a small map and compare the whole output; variable tests let clockVars or
 * hostVars write into a map and read single entries back. Zones are named explicitly, so results
 * do not depend on the machine's local time.
 */
#include <gtest/gtest.h>

#include <set>

#include "core/templates/expand.h"
#include "core/templates/variables.h"
#include "core/text/text_test_util.h"

namespace tarnd::core {
namespace {

using testing::MustZone;
using testing::Utc;

TEST(Expand, BracesEscapesAndLookups) {
  const TemplateVars vars = {{"AlertName", "Gateway"}, {"Condition", "a <b> & \"c\""}, {"Empty", ""}};
  struct Case {
    const char* tmpl;
    const char* want;
  };
  // Expand is called without an escaper here, so double and triple braces give the same text for
  // Condition. In the row starting with "}}", the stray closing braces are plain text, Empty adds
  // nothing, and the last "{{" has no end and is kept.
  const Case cases[] = {
      {"{{AlertName}} fired", "Gateway fired"},
      {"{{ AlertName }}", "Gateway"},             // blanks inside the braces
      {"{{alertname}}", "Gateway"},               // letter case falls back
      {"[{{Nope}}]", "[]"},                       // unknown name: empty
      {"a {{AlertName", "a {{AlertName"},         // unclosed: rest as written
      {"{{{AlertName}", "{{{AlertName}"},         // unclosed raw
      {"\\{{AlertName}} x", "{{AlertName}} x"},   // escaped braces, name kept
      {"\\{", "\\{"},                             // a lone escape is plain text
      {"{{{Condition}}}", "a <b> & \"c\""},       // raw
      {"{{Condition}}", "a <b> & \"c\""},         // plain escaper
      {"}}{{Empty}}{{", "}}{{"},
      {"", ""},
  };
  for (const Case& c : cases) EXPECT_EQ(Expand(c.tmpl, vars), c.want) << c.tmpl;
  // The exact name wins over a case-insensitive match.
  EXPECT_EQ(lookupVar({{"state", "x"}, {"State", "y"}}, "State"), "y");
}

TEST(Expand, EscapersAgainstInjection) {
  struct Case {
    Escape how;
    const char* value;
    const char* want;
  };
  const Case cases[] = {
      {Escape::kHTML, "<script>alert(1)</script>", "&lt;script&gt;alert(1)&lt;/script&gt;"},
      {Escape::kHTML, "\" onmouseover='x' a=\"", "&#34; onmouseover=&#39;x&#39; a=&#34;"},
      {Escape::kHTML, "AT&T", "AT&amp;T"},
      {Escape::kJSON, "a\"b\\c", "a\\\"b\\\\c"},
      {Escape::kJSON, "line\nbreak\ttab\x01", "line\\nbreak\\ttab\\u0001"},
      {Escape::kJSON, "</script>&'", "</script>&'"},  // no HTML escaping inside JSON
      {Escape::kJSON, "bad \xff byte", "bad \xef\xbf\xbd byte"},
      {Escape::kURLQuery, "a b&c=d?e#f/g+h%", "a+b%26c%3Dd%3Fe%23f%2Fg%2Bh%25"},
      {Escape::kURLQuery, "ü~-._", "%C3%BC~-._"},
      {Escape::kURLQuery, "{{x}}", "%7B%7Bx%7D%7D"},
      {Escape::kPlain, "<&>", "<&>"},
  };
  for (const Case& c : cases) {
    // The value is inserted both ways: double braces must apply the chosen escaper, and triple
    // braces must return it byte for byte whatever the escaper is.
    EXPECT_EQ(Expand("{{V}}", {{"V", c.value}}, c.how), c.want) << c.value;
    // Triple braces never escape.
    EXPECT_EQ(Expand("{{{V}}}", {{"V", c.value}}, c.how), c.value);
  }
  // A value that looks like a template is not expanded again.
  EXPECT_EQ(Expand("{{V}}", {{"V", "{{W}}"}, {"W", "no"}}), "{{W}}");
}

TEST(Variables, NamesInTheirFixedOrder) {
  auto names = VariableNames();
  ASSERT_EQ(names.size(), 51u);
  EXPECT_EQ(names.front(), "Host.IPAddress");
  // Seven Host names and six DestinationHost names come first, so index 13 is the first name after
  // them.
  EXPECT_EQ(names[13], "AlertName");
  EXPECT_EQ(names.back(), "UtcNow.Time");
  // A set drops duplicates, so equal sizes prove that every name is unique.
  EXPECT_EQ(std::set<std::string_view>(names.begin(), names.end()).size(), names.size());
}

TEST(Variables, ClockEntries) {
  const Zone berlin = MustZone("Europe/Berlin");
  TemplateVars v;
  // 2025-10-26 00:30 UTC is 02:30 CEST, a wall time that occurs twice.
  clockVars(v, Utc("2025-10-26 00:30:05"), berlin);
  EXPECT_EQ(v["Now"], "2025-10-26 02:30:05 (UTC+2)");
  EXPECT_EQ(v["Time"], v["Now"]);
  EXPECT_EQ(v["Now.Hour"], "02");
  EXPECT_EQ(v["Now.DayOfWeek"], "Sunday");
  EXPECT_EQ(v["UtcNow"], "2025-10-26 00:30:05");
  EXPECT_EQ(v["UtcNow.Date"], "2025-10-26");
  EXPECT_EQ(v["UtcNow.Time"], "00:30:05");
  EXPECT_EQ(v["UtcNow.Month"], "10");
  // Clearing makes sure that the values read below come from the second call and are not left over
  // from the first.
  v.clear();
  clockVars(v, Utc("2025-01-05 09:03:04"), berlin);
  // Berlin is at UTC+1 in January and this local time occurs once, so no offset follows.
  EXPECT_EQ(v["Now"], "2025-01-05 10:03:04");
  EXPECT_EQ(v["Now.Year"], "2025");
  EXPECT_EQ(v["Now.Month"], "01");
  EXPECT_EQ(v["Now.Second"], "04");
}

TEST(Variables, HostEntriesAndNumbers) {
  TemplateVars v;
  hostVars(v, "Host", {"192.0.2.1", "gw.example", "", "t1#2", 2});
  EXPECT_EQ(v["Host.PreferredName"], "gw.example");
  // There is no alias, so the host name is preferred and the address follows in brackets. The
  // second host has only an address, which must not appear twice.
  EXPECT_EQ(v["Host.FullDisplayName"], "gw.example (192.0.2.1)");
  EXPECT_EQ(v["Host.TTL"], "2");
  hostVars(v, "DestinationHost", {"192.0.2.9", "", "", "t1", 0});
  EXPECT_EQ(v["DestinationHost.PreferredName"], "192.0.2.9");
  EXPECT_EQ(v["DestinationHost.FullDisplayName"], "192.0.2.9");
  // Uses contains, because v[...] would itself create the entry.
  EXPECT_FALSE(v.contains("DestinationHost.TTL"));
  // 0.05 becomes 0.5 when scaled and rounds away from zero to 0.1. -0.01 rounds to negative zero
  // and must still print "0". 99.96 carries over to "100", without a decimal.
  for (auto [x, want] : {std::pair{12.34, "12.3"}, {12.0, "12"}, {0.05, "0.1"}, {-0.01, "0"}, {99.96, "100"}}) {
    EXPECT_EQ(shortDecimal(x), want) << x;
  }
}

}  // namespace
}  // namespace tarnd::core
