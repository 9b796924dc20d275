/*
 * Pins down the query names, the record parsers, the text cleaning and the host name check with
 * fixed inputs, plus the address scopes from scope.h. Most tests walk a table of cases and name
 * the current one with SCOPED_TRACE, so a failure shows which input caused it. The bounds are
 * tried at the limit and just past it, which catches a comparison that is off by one. No DNS
 * server is involved: the answers are literal records.
 */
#include "core/names/asn_text.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "core/names/scope.h"

namespace tarnd::core {
namespace {

// Dereferences the parse result unchecked, so it takes only literals that are valid addresses.
IpAddr Ip(std::string_view s) { return *IpAddr::Parse(s); }

// The mapped address must give the same form of name as plain IPv4, and an IPv6 peer query must
// give nothing.
TEST(AsnText, QueryNames) {
  struct Case {
    std::string ip;
    asnQuery kind;
    std::string want;
  } cases[] = {
      {"198.51.100.7", asnQuery::kOrigin, "7.100.51.198.origin.asn.test"},
      {"198.51.100.7", asnQuery::kPeer, "7.100.51.198.peer.asn.test"},
      {"::ffff:203.0.113.9", asnQuery::kOrigin, "9.113.0.203.origin.asn.test"},
      {"2001:db8::1", asnQuery::kOrigin,
       "1.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.8.b.d.0.1.0.0.2.origin6.asn.test"},
      {"2001:db8::1", asnQuery::kPeer, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.ip);
    EXPECT_EQ(asnQueryName(Ip(c.ip), c.kind, "asn.test"), c.want);
  }
  // A default-constructed address is the invalid one.
  EXPECT_EQ(asnQueryName(IpAddr(), asnQuery::kOrigin, "asn.test"), "");
  EXPECT_EQ(asNameQueryName(64500, "asn.test"), "AS64500.asn.test");
}

// The same two prefixes appear in both orders, so the result must come from the length and not
// from the position.
TEST(AsnText, OriginPicksTheLongestPrefix) {
  struct Case {
    std::vector<std::string> records;
    int64_t asn;  // 0: no AS data
    std::string prefix, country;
  } cases[] = {
      {{"64500 | 198.51.0.0/16 | ZZ | test | 2020-01-01",
        "64501 | 198.51.100.0/24 | YY | test | 2021-01-01"},
       64501, "198.51.100.0/24", "YY"},
      {{"64501 | 198.51.100.0/24 | YY", "64500 | 198.51.0.0/16 | ZZ"}, 64501, "198.51.100.0/24", "YY"},
      // A tie keeps the first; several origins take the first number.
      {{"\"64510 64511 | 203.0.113.0/24 | AA\"", "64512 | 203.0.113.0/24 | BB"}, 64510,
       "203.0.113.0/24", "AA"},
      // An unparsable prefix counts as length 0.
      {{"64520 | nonsense | CC", "64521 | 10.0.0.0/8 | DD"}, 64521, "10.0.0.0/8", "DD"},
      {{"no number | 10.0.0.0/8 | DD", "64530 | x"}, 0, "", ""},
      {{}, 0, "", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.records));
    Expected<asnOrigin> o = parseOrigin(c.records);
    if (c.asn == 0) {
      ASSERT_FALSE(o);
      // The kind of error matters too: records without a usable number mean no data, not
      // unreadable data.
      EXPECT_TRUE(o.error().Is(kErrNoASData));
      continue;
    }
    ASSERT_TRUE(o);
    EXPECT_EQ(o->asn, c.asn);
    EXPECT_EQ(o->prefix, c.prefix);
    EXPECT_EQ(o->country, c.country);
  }
}

TEST(AsnText, ASNamesAndPeers) {
  EXPECT_EQ(parseASName({"64500 | ZZ | test | 2001-01-01 | EXAMPLE-NET Example \"Net\"\x01\x7f, ZZ"}),
            "EXAMPLE-NET Example Net, ZZ");
  // The first record has only three fields and is passed over; the fifth field of the second then
  // loses its backquotes, backslash and outer spaces.
  EXPECT_EQ(parseASName({"64500 | ZZ | test", "1|2|3|4| `back\\slash` "}), "backslash");
  EXPECT_EQ(parseASName({"64500 | ZZ"}), "");
  // The word "x" is skipped without ending the list, and numbers from both records come out in
  // their order.
  EXPECT_THAT(parsePeers({"64501 64502 x | 198.51.100.0/24 | ZZ", "64503 | y"}),
              testing::ElementsAre(64501, 64502, 64503));
}

// Some literals are split in two, as in "\x85" "B", because a hex escape would otherwise swallow
// the B as another digit.
TEST(AsnText, CleaningKeepsValidUTF8) {
  struct Case {
    std::string in, want;
  } cases[] = {
      {"Caf\xc3\xa9 Net", "Caf\xc3\xa9 Net"},                 // é stays
      {"\xc4\x80 Net", "\xc4\x80 Net"},                       // U+0100: its 0x80 byte is no control
      {"A\xc2\x85" "B\xc2\x9f" "C", "ABC"},                   // C1 controls go as characters
      {"bad\xff byte\xc3", "bad byte"},                       // invalid bytes go
      {"  \t\"quoted\"\n ", "quoted"},
      // Bidirectional formatting characters and the byte order mark go.
      {"Ex\u202Eample\u2066 Net\u2069\u200F\u200E\u061C\u202A\uFEFF", "Example Net"},
      {"\uFEFF\u2067 198.51.100.0/24 \u202C", "198.51.100.0/24"},
      {"Caf\u00e9 \u05d0\u05d1 \u2013 Net", "Caf\u00e9 \u05d0\u05d1 \u2013 Net"},  // others stay
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(cleanDnsText(c.in), c.want);
  }
}

// What real answers hold at most; an answer beyond it is unreadable, and
// what is kept of one within it is clean.
TEST(AsnText, AnswersBeyondTheBoundsAreDropped) {
  // Six groups of five characters and a 15-character IPv4 tail make 45, and "/128" adds 4. The
  // cases after it use 50 and 51 letters, the last length accepted and the first refused; an
  // unparsable prefix is still kept as text.
  const std::string v6 = "ffff:ffff:ffff:ffff:ffff:ffff:255.255.255.255/128";  // 49 bytes
  struct Case {
    std::string record;
    std::string prefix, country;  // wanted; "!" in country: unreadable
  } cases[] = {
      {"64500 | " + v6 + " | ZZ", v6, "ZZ"},
      {"64500 | " + std::string(50, 'p') + " | ZZ", std::string(50, 'p'), "ZZ"},
      {"64500 | " + std::string(51, 'p') + " | ZZ", "", "!"},
      {"64500 | " + std::string(30'000, 'p') + " | ZZ", "", "!"},
      {"64500 | 198.51.100.0/24 | " + std::string(30'000, 'C'), "", "!"},
      {"64500 | 198.51.100.0/24 | ZZZ", "", "!"},
      {"64500 | 198.51.100.0/24 | Z1", "", "!"},
      {"64500 | 198.51.100.0/24 | Z\x01", "", "!"},
      {"64500 | 198.51.100.0/24 | \u202EZZ", "", "!"},
      {"64500 | 198.51.100.0/24 | zz", "198.51.100.0/24", "zz"},
      {"64500 | 198.51.100.0/24 |  ", "198.51.100.0/24", ""},
      {"64500 | 198.51.\x1b[2J100.0/24\u202E | ZZ", "198.51.[2J100.0/24", "ZZ"},
      // A wide prefix made of characters that go stays within the bound.
      {"64500 | " + std::string(200, '\x01') + "10.0.0.0/8 | ZZ", "10.0.0.0/8", "ZZ"},
  };
  for (const Case& c : cases) {
    // Cut to 80 bytes so that the 30,000-byte records do not flood the failure output.
    SCOPED_TRACE(c.record.substr(0, 80));
    Expected<asnOrigin> o = parseOrigin({c.record});
    if (c.country == "!") {
      ASSERT_FALSE(o);
      // Each of these records has a valid AS number, so the refusal must come from the prefix or
      // the country.
      EXPECT_TRUE(o.error().Is(kErrUnreadableASData));
      continue;
    }
    ASSERT_TRUE(o) << o.error().message();
    EXPECT_EQ(o->prefix, c.prefix);
    EXPECT_EQ(o->country, c.country);
  }
  // One unreadable record spoils the answer, even after a good one.
  EXPECT_FALSE(parseOrigin({"64500 | 198.51.100.0/24 | ZZ", "64501 | 10.0.0.0/8 | ZZZ"}));

  auto peers = [](size_t n) {
    std::string rec;
    for (size_t i = 0; i < n; ++i) rec += std::to_string(64500 + i) + " ";
    return rec + "| 198.51.100.0/24 | ZZ";
  };
  // Exactly 64 numbers are kept; one more gives an empty list, not the first 64.
  EXPECT_EQ(parsePeers({peers(kMaxPeers)}).size(), kMaxPeers);
  EXPECT_THAT(parsePeers({peers(kMaxPeers + 1)}), testing::IsEmpty());
  EXPECT_THAT(parsePeers({peers(2999)}), testing::IsEmpty());
  EXPECT_THAT(parsePeers({peers(40), peers(40)}), testing::IsEmpty());  // counted across records

  // Places the name in the fifth field, the one parseASName reads.
  auto named = [](std::string name) { return "64500 | ZZ | arin | 2001-01-01 | " + name; };
  const std::string longest(kMaxASNameBytes, 'n');
  // 256 bytes pass unchanged, and 257 give an empty name instead of a shortened one.
  EXPECT_EQ(parseASName({named(longest)}), longest);
  EXPECT_EQ(parseASName({named(std::string(kMaxASNameBytes + 1, 'n'))}), "");
  EXPECT_EQ(parseASName({named(std::string(30'000, 'n'))}), "");
  // The direction marks and the byte order mark go, while the visible letters around them stay in
  // order.
  EXPECT_EQ(parseASName({named("EVIL\u202E-TEN\u2066\uFEFF, ZZ")}), "EVIL-TEN, ZZ");
}

TEST(AsnText, ReverseNamesMustBeHostNames) {
  // The longest label allowed; the table adds one more letter to get a refused label of 64.
  std::string label63(63, 'a');
  std::string long254;
  while (long254.size() < 254) long254 += "abcdefgh.";
  // The nine-character pieces overshoot to 261, so the text is cut to 254. It then ends in a
  // letter and has short labels, which leaves the total length as the only reason to refuse it.
  long254.resize(254);
  struct Case {
    std::string name;
    bool ok;
  } cases[] = {
      {"ae-5.core1.example.net", true}, {"A1.B2", true}, {label63 + ".net", true},
      {label63 + "a.net", false},       {"", false},     {"a..b", false},
      {".a", false},                    {"a b", false},  {"a\x1b[31m", false},
      {"x\"y", false},                  {"under_score", false}, {long254, false},
      {long254.substr(0, 253), long254[252] != '.'},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(validReverseName(c.name), c.ok);
  }
}

TEST(AsnText, Scopes) {
  struct Case {
    std::string ip, scope;
  } cases[] = {
      {"127.0.0.1", "loopback"},   {"::1", "loopback"},        {"169.254.1.1", "link-local"},
      {"fe80::1", "link-local"},   {"100.64.0.1", "cgnat"},    {"100.127.255.1", "cgnat"},
      {"10.66.0.1", "private"},    {"192.168.1.1", "private"}, {"fd66::1", "private"},
      {"0.0.0.0", "private"},      {"224.0.0.1", "multicast"}, {"ff02::1", "multicast"},
      {"198.51.100.1", "public"},  {"::ffff:10.0.0.1", "private"}, {"2001:db8::1", "public"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.ip);
    EXPECT_EQ(scopeOf(Ip(c.ip)), c.scope);
  }
  // An invalid address has no scope at all, not "public".
  EXPECT_EQ(scopeOf(IpAddr()), "");
}

}  // namespace
}  // namespace tarnd::core
