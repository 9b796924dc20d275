/*
 * Runs typed address text through ParseAddress and compares the parsed fields or the exact error
 * text, then checks the length limits of validHostname directly. Each table row is an independent
 * parse, and the input is streamed into most assertions so a failing row can be identified.
 */
#include "core/targets/address.h"

#include <gtest/gtest.h>

#include "core/engine/errors.h"

namespace tarnd::core {
namespace {

TEST(TargetAddress, ParsesTypedForms) {
  struct Case {
    const char* in;
    const char* host;
    const char* family;
    const char* label;
    bool ip;
  };
  const Case cases[] = {
      {"Example.COM. Home router", "example.com", "", "Home router", false},
      {"ipv6:Dual.example.net", "dual.example.net", "6", "", false},
      {"IPV4:dual.example.net", "dual.example.net", "4", "", false},
      {"https://www.example.org:8443/path?q=1", "www.example.org", "", "", false},
      {"https://user@[2001:db8::1]:443/x", "2001:db8::1", "6", "", true},
      {"[2001:DB8::1]", "2001:db8::1", "6", "", true},
      {"::ffff:192.0.2.1", "192.0.2.1", "4", "", true},
      {"ipv4:::ffff:192.0.2.1", "192.0.2.1", "4", "", true},
      {"fe80::1%eth0", "fe80::1%eth0", "6", "", true},
      {"[fe80::1%eth0]", "fe80::1%eth0", "6", "", true},
      {"  192.0.2.7\tcore switch  ", "192.0.2.7", "4", "core switch", true},
      {"192.0.2.7,lab,rack 4", "192.0.2.7", "4", "lab,rack 4", true},
      {"a,b c", "a", "", "b c", false},
      {"under_score.example", "under_score.example", "", "", false},
  };
  for (const Case& c : cases) {
    Expected<ParsedAddress> p = ParseAddress(c.in);
    // ASSERT rather than EXPECT, because the lines below read through p and need a parsed value.
    ASSERT_TRUE(p) << c.in << ": " << p.error().message();
    EXPECT_EQ(p->Host, c.host) << c.in;
    EXPECT_EQ(p->Family, c.family) << c.in;
    EXPECT_EQ(p->Label, c.label) << c.in;
    EXPECT_EQ(p->IP.valid(), c.ip) << c.in;
  }
}

TEST(TargetAddress, RejectsWithTheirTexts) {
  std::string label64(64, 'a');
  struct Case {
    std::string in;
    std::string want;
  };
  // The emptiness check applies to what remains after stripping, so "ipv4:." counts as empty. 451
  // letters would also fail as a name, but the length text is the one expected. The quoted text is
  // the input as typed, including the slash of "999.1.1.1.1/".
  const Case cases[] = {
      {"", "enter a host name or an IP address"},
      {"   ", "enter a host name or an IP address"},
      {"[]", "enter a host name or an IP address"},
      {"ipv4:.", "enter a host name or an IP address"},
      {std::string(451, 'a'), "the address is longer than 450 characters"},
      {label64 + ".example", "\"" + label64 + ".example\" is not a valid host name or IP address"},
      {"-bad.example", "\"-bad.example\" is not a valid host name or IP address"},
      {"bad-.example", "\"bad-.example\" is not a valid host name or IP address"},
      {"caf\xc3\xa9.example", "\"caf\xc3\xa9.example\" is not a valid host name or IP address"},
      {"a..b", "\"a..b\" is not a valid host name or IP address"},
      {"ipv6:192.0.2.1", "192.0.2.1 is not an IPv6 address"},
      {"ipv4:2001:db8::1", "2001:db8::1 is not an IPv4 address"},
      {"999.1.1.1.1/", "\"999.1.1.1.1/\" is not a valid host name or IP address"},
  };
  for (const Case& c : cases) {
    Expected<ParsedAddress> p = ParseAddress(c.in);
    ASSERT_FALSE(p) << c.in;
    EXPECT_EQ(p.error().message(), c.want);
    EXPECT_TRUE(p.error().Is(kErrBadAddress));
  }
}

TEST(TargetAddress, HostnameLimits) {
  std::string label63(63, 'b');
  std::string long_name;
  while (long_name.size() < 250) long_name += label63.substr(0, 9) + ".";
  // The loop stops at exactly 250 bytes, 25 times nine letters and a dot. With "ab" the name has
  // 252 bytes and passes; "cd" makes it 254, one above the limit of 253.
  long_name += "ab";  // 252 bytes
  EXPECT_TRUE(validHostname(label63));
  EXPECT_TRUE(validHostname(long_name.substr(0, 253)));
  EXPECT_FALSE(validHostname(long_name + "cd"));
  EXPECT_FALSE(validHostname(""));
  EXPECT_FALSE(validHostname("a b"));
  EXPECT_TRUE(validHostname("1-2_3"));
}

}  // namespace
}  // namespace tarnd::core
