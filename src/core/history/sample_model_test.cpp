/*
 * Checks the order in which a hop's address is chosen, along with the unit, flag and label
 * conversions. Both tests use a route whose address at the destination's TTL differs from its
 * destination, so the expected text shows which source was used. The lookup knows only route 7 and
 * returns null for other ids.
 */
#include "core/history/sample_model.h"

#include <gtest/gtest.h>

namespace tarnd::core {
namespace {

IpAddr A(const char* s) { return *IpAddr::Parse(s); }

route TwoHops() {
  route r;
  r.id = 7;
  r.dstTTL = 3;
  r.dst = A("192.0.2.1");
  r.ips = {A("10.66.0.1"), IpAddr(), A("192.0.2.9")};
  return r;
}

TEST(ToModel, HopAddressesFollowTheRoundThenTheRoute) {
  route r = TwoHops();
  RouteLookup lookup = [&](int32_t id) -> const route* { return id == 7 ? &r : nullptr; };
  csample cs;
  cs.t = 1'767'225'600'123;
  cs.route = 7;
  cs.hops = {
      chop{.ttl = 1, .fl = 0, .kind = 1, .code = 0, .rtt = 1500},        // route address
      chop{.ttl = 2, .fl = kHopLost, .kind = 0, .code = 0, .rtt = 0},   // silent, no address
      chop{.ttl = 3, .fl = kHopDst, .kind = 2, .code = 0, .rtt = 2001},  // route's address at 3
      chop{.ttl = 4, .fl = kHopLost | kHopLate | kHopMpls, .kind = 9, .code = 3, .rtt = 0},
  };
  // TTL 4 lies past the route's three addresses, so this address can only come from the round.
  cs.ips[4] = A("10.66.0.4");
  cs.mpls[4] = {16001};
  cs.direct = {chop{.ttl = 1, .fl = 0, .kind = 2, .code = 0, .rtt = 800}};
  cs.ips[1 | kDirectIpKey] = A("10.66.0.1");

  model::Sample s = toModel(cs, lookup);
  EXPECT_EQ(s.T, cs.time());
  EXPECT_EQ(s.Route, 7);
  EXPECT_FALSE(s.FinalOnly);
  ASSERT_TRUE(s.Hops);
  ASSERT_EQ(s.Hops->size(), 4u);
  const auto& h = *s.Hops;
  EXPECT_EQ(h[0].IP, "10.66.0.1");
  EXPECT_EQ(h[0].RTT, 1.5);
  EXPECT_EQ(h[0].Kind, "ttl");
  EXPECT_EQ(h[1].IP, "");
  EXPECT_TRUE(h[1].Lost);
  EXPECT_EQ(h[2].IP, "192.0.2.9");
  EXPECT_TRUE(h[2].Dst);
  EXPECT_EQ(h[2].RTT, 2.001);
  EXPECT_EQ(h[3].IP, "10.66.0.4");
  EXPECT_TRUE(h[3].Late);
  EXPECT_EQ(h[3].Kind, "") << "unknown kind index";
  EXPECT_EQ(h[3].Code, 3);
  EXPECT_EQ(h[3].RTT, 0);
  EXPECT_EQ(h[3].MPLS, (std::vector<int64_t>{16001}));
  ASSERT_EQ(s.Direct.size(), 1u);
  EXPECT_EQ(s.Direct[0].IP, "10.66.0.1");
  EXPECT_EQ(s.Direct[0].RTT, 0.8);
}

TEST(ToModel, FinalOnlyDestinationAndMissingRoute) {
  route r = TwoHops();
  RouteLookup lookup = [&](int32_t id) -> const route* { return id == 7 ? &r : nullptr; };
  csample fin;
  fin.route = 7;
  fin.fl = kSampleFinalOnly;
  fin.hops = {chop{.ttl = 3, .fl = kHopDst, .kind = 2, .code = 0, .rtt = 900}};
  model::Sample s = toModel(fin, lookup);
  EXPECT_TRUE(s.FinalOnly);
  EXPECT_EQ((*s.Hops)[0].IP, "192.0.2.1") << "a final-only round reports the destination";

  // Lost without late means nothing was heard, which rules out the route's destination even for a
  // destination hop.
  fin.hops[0].fl = kHopDst | kHopLost;
  fin.hops[0].rtt = 0;
  EXPECT_EQ((*toModel(fin, lookup).Hops)[0].IP, "") << "nothing heard, no address";

  csample unknown = fin;
  // The hop answers again here, so the empty address comes only from the missing route: an id the
  // lookup does not know, then no lookup at all.
  unknown.route = 99;
  unknown.hops[0] = chop{.ttl = 3, .fl = kHopDst, .kind = 2, .code = 0, .rtt = 900};
  EXPECT_EQ((*toModel(unknown, lookup).Hops)[0].IP, "");
  EXPECT_EQ((*toModel(unknown, RouteLookup{}).Hops)[0].IP, "");
}

}  // namespace
}  // namespace tarnd::core
