// Zones of IPv6 addresses: interface names and indexes parse, other bytes
// are refused, and whatever parses reads back from its own text.
#include "base/ip_addr.h"

#include <gtest/gtest.h>

namespace tarnd {
namespace {

TEST(IpAddrZone, OnlyInterfaceNamesAndTheirTextReadsBack) {
  struct Case {
    std::string in;
    bool ok;
  } cases[] = {
      {"fe80::1%eth0", true},
      {"fe80::1%2", true},
      {"fe80::1%en0.100", true},
      {"fe80::1%br-lan_2:x", true},
      {"fe80::1%abcdefghijklmno", true},   // 15 bytes: the longest interface name
      {"fe80::1%abcdefghijklmnop", false},  // 16
      // Found by fuzzing: a zone of arbitrary bytes parsed but did not read back.
      {std::string("::D:9%?D\x01" "D\xdf\xff", 11), false},
      {"fe80::1%eth 0", false},
      {"fe80::1%eth0%1", false},
      {"fe80::1%\xc3\xa9", false},
      {std::string("fe80::1%et\0h", 12), false},
      {std::string("192.0.2.1\0x", 11), false},  // inet_pton would stop at the NUL
      {"fe80::1%", false},
      // A typed address loses a trailing dot like a host name's root, so a
      // zone that ends in one would not type back the same.
      {"::%::A:J:..", false},
      {"fe80::1%eth0.", false},
      {"fe80::1%-eth0", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.in));
    std::optional<IpAddr> a = IpAddr::Parse(c.in);
    ASSERT_EQ(a.has_value(), c.ok);
    if (!a) continue;
    EXPECT_EQ(a->ToString(), c.in);
    std::optional<IpAddr> again = IpAddr::Parse(a->ToString());
    ASSERT_TRUE(again);
    EXPECT_EQ(*again, *a);
  }
}

}  // namespace
}  // namespace tarnd
