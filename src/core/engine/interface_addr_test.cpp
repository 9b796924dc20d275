#include "core/engine/interface_addr.h"

#include <gtest/gtest.h>

namespace tarnd::core {
namespace {

using namespace std::chrono_literals;

model::Interface Iface(std::string name, std::optional<std::vector<std::string>> addresses) {
  model::Interface i;
  i.Name = std::move(name);
  i.Addresses = std::move(addresses);
  return i;
}

// In "wan" a link-local address of each family and an unreadable entry come before the usable
// ones, and a second usable IPv4 address comes last, so a wrong skip or a wrong order changes the
// result.
std::vector<model::Interface> List() {
  return {
      Iface("eth0", {{"10.0.0.5/24", "fd00::5/64"}}),
      Iface("wan", {{"fe80::9/64", "169.254.7.7/16", "junk", "192.0.2.9/24", "2001:db8::9/64",
                     "192.0.2.10/24"}}),
      Iface("down", std::nullopt),
  };
}

TEST(InterfaceAddr, FirstOfTheFamilyThatIsNotLinkLocal) {
  struct Case {
    const char* name;
    bool v4;
    const char* want;  // "" = none
  } cases[] = {
      {"eth0", true, "10.0.0.5"},   {"eth0", false, "fd00::5"},
      {"wan", true, "192.0.2.9"},   {"wan", false, "2001:db8::9"},
      {"down", true, ""},           {"missing", false, ""},
      {"eth", true, ""},
  };
  const auto list = List();
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.name) + (c.v4 ? " v4" : " v6"));
    IpAddr got = FirstInterfaceAddr(list, c.name, c.v4);
    // "down" has no address list, "missing" is not in the list, and "eth" checks that a mere
    // prefix of "eth0" does not match.
    if (*c.want == '\0') {
      EXPECT_FALSE(got.valid()) << got.ToString();
    } else {
      EXPECT_EQ(got.ToString(), c.want);
    }
  }
}

// The machine's own subnets: those of the default interface, or of every
// interface that is up when it is unknown.
TEST(InterfaceAddr, SubnetsOfTheDefaultInterfaceOrOfEveryUpOne) {
  auto list = List();
  list[0].Up = true;
  list[1].Up = false;
  EXPECT_EQ(InterfaceSubnets(list, "wan").size(), 6u);
  EXPECT_EQ(InterfaceSubnets(list, "down"), std::vector<std::string>{});
  EXPECT_EQ(InterfaceSubnets(list, ""), (std::vector<std::string>{"10.0.0.5/24", "fd00::5/64"}));
  EXPECT_EQ(InterfaceSubnets(list, "gone"), InterfaceSubnets(list, ""));
  EXPECT_EQ(InterfaceSubnets({}, ""), std::vector<std::string>{});
}

// The list is fetched once per refresh period, again when the clock went
// back, and a failed fetch gives no address rather than an old one.
TEST(InterfaceAddr, CachesTheListForAFewSeconds) {
  int fetches = 0;
  bool fail = false;
  std::string addr = "10.0.0.5/24";
  // The captures are references, so a later change of addr or fail shows only once the list is
  // fetched again.
  interfaceAddrs a([&]() -> Expected<std::vector<model::Interface>> {
    ++fetches;
    if (fail) return Fail("list interfaces: boom");
    return std::vector<model::Interface>{Iface("eth0", {{addr}})};
  });
  const WallTime t0{std::chrono::seconds(1'700'000'000)};
  EXPECT_EQ(a.lookup("eth0", true, t0).ToString(), "10.0.0.5");
  addr = "10.0.0.6/24";
  EXPECT_EQ(a.lookup("eth0", true, t0 + 4s).ToString(), "10.0.0.5");
  EXPECT_EQ(fetches, 1);
  // An age of exactly kRefresh already counts as expired: fetch two.
  EXPECT_EQ(a.lookup("eth0", true, t0 + interfaceAddrs::kRefresh).ToString(), "10.0.0.6");
  addr = "10.0.0.7/24";
  EXPECT_EQ(a.lookup("eth0", true, t0).ToString(), "10.0.0.7");
  EXPECT_EQ(fetches, 3);
  fail = true;
  EXPECT_FALSE(a.lookup("eth0", true, t0 + 1min).valid());
}

}  // namespace
}  // namespace tarnd::core
