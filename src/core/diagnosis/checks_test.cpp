/*
 * Runs synthetic four-hop traces through buildSeries and then the local and path checks, and
 * compares the sentences, the slow flag and the confidence that come out. One table varies the
 * first hop's address, delay, link kind and gateway; the other test raises three path caveats at
 * once. Both call the check methods directly on a dctx, without analyse or finish, so the texts
 * are read from evidence and gaps before finish would move them.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "core/diagnosis/dctx.h"
#include "core/diagnosis/diag_testing.h"
#include "core/history/store_testing.h"

namespace tarnd::core {
namespace {

using namespace testing;
using ::testing::HasSubstr;

TEST(Checks, LocalNetworkFindings) {
  struct Case {
    std::string name;
    const char* hop1;
    uint32_t rttUs;  // hop 1's answers
    std::string kind, gateway;
    std::vector<std::string> evidence;  // a part of each sentence, in order
    bool slow;
  };
  for (const Case& c : std::vector<Case>{
           {"wired, fast", "192.168.1.1", 800, "ethernet", "192.168.1.1", {}, false},
           {"wired, slow", "192.168.1.1", 8000, "ethernet", "192.168.1.1",
            {"answers in 8 ms median over the whole window, more than the ~5 ms expected"}, true},
           {"wifi, slow", "192.168.1.1", 25'000, "wifi", " [192.168.1.1] ",
            {"is slow at times over Wi-Fi: median 25 ms, 95th percentile 25 ms"}, true},
           {"not the gateway", "10.0.0.1", 800, "ethernet", "192.168.1.1",
            {"Hop 1 (10.0.0.1) is not your default gateway (192.168.1.1)"}, false},
           {"public first hop", "198.51.100.1", 800, "ethernet", "",
            {"Hop 1 (198.51.100.1) is a public address"}, false},
           {"carrier-grade NAT first hop", "100.64.0.1", 800, "ethernet", "", {}, false},
       }) {
    route rt = PathRoute(4);
    // The first entry of the route's address list is the one reported for hop 1, so replacing it
    // changes only that hop.
    rt.ips[0] = *IpAddr::Parse(c.hop1);
    std::vector<csample> rounds;
    for (int i = 0; i < 50; ++i) {
      rounds.push_back(PathRound(kJan1 + i * 1000, 4, [&](int ttl) {
        // A constant delay makes the median and the 95th percentile equal: 25'000 µs reads as 25
        // ms for both. Later hops stay above 30 ms, hop 2 at 32 ms, so a wrong hop would show in
        // the text.
        return ttl == 1 ? c.rttUs : 1000u * ttl + 30'000;
      }));
    }
    diagInput in;
    in.target.IntervalMs = 1000;
    in.rounds = rounds;
    in.routes = [&](int32_t id) { return id == 1 ? &rt : nullptr; };
    in.from = kJan1;
    in.to = kJan1 + 50'000;
    in.network.Kind = c.kind;
    in.network.Gateway = c.gateway;
    in.asnOn = true;
    dctx ctx(in);
    ctx.buildSeries();
    ctx.localChecks();
    // Has to be an ASSERT: the loop below indexes ctx.evidence by the expected count and would run
    // past its end if sentences were lacking.
    ASSERT_EQ(ctx.evidence.size(), c.evidence.size()) << c.name;
    for (size_t i = 0; i < c.evidence.size(); ++i) {
      EXPECT_THAT(ctx.evidence[i], HasSubstr(c.evidence[i])) << c.name;
    }
    EXPECT_EQ(ctx.localSlow, c.slow) << c.name;
    // AS lookup is on, no VPN is set and the hops have no MPLS flag, so a caveat here would be a
    // false one.
    ctx.checkPaths();
    EXPECT_TRUE(ctx.gaps.empty()) << c.name;
  }
}

TEST(Checks, PathCaveatsLowerTheConfidence) {
  route rt = PathRoute(4);
  std::vector<csample> rounds;
  for (int i = 0; i < 50; ++i) {
    rounds.push_back(PathRound(kJan1 + i * 1000, 4, [](int ttl) { return 1000u * ttl; }));
    // Index 1 is TTL 2, which is why the first caveat names Hop 2.
    rounds.back().hops[1].fl |= kHopMpls;
  }
  diagInput in;
  in.target.IntervalMs = 1000;
  in.rounds = rounds;
  in.routes = [&](int32_t id) { return id == 1 ? &rt : nullptr; };
  in.network.VPN = true;
  dctx ctx(in);
  ctx.buildSeries();
  ctx.checkPaths();
  ASSERT_EQ(ctx.gaps.size(), 3u);
  EXPECT_THAT(ctx.gaps[0], HasSubstr("Hop 2 reports MPLS labels"));
  EXPECT_THAT(ctx.gaps[1], HasSubstr("ASN lookup is off"));
  EXPECT_THAT(ctx.gaps[2], HasSubstr("A VPN is active"));
  // MPLS, the AS lookup left off and the VPN take one step each, and gap() stops at 0.
  EXPECT_EQ(ctx.conf, 0);
}

}  // namespace
}  // namespace tarnd::core
