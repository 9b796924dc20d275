/*
 * Checks address classes and subnet parsing on tables of literals, then the fault-locating
 * statistics and hop tags of dctx. Path supplies a context from synthetic rounds, already taken
 * through buildSeries, tagSilent and setupBuckets. The statistics and correlation tests then
 * overwrite inc or destB and pass hand-made buckets, so their figures do not depend on the rounds.
 * The rate-limit test uses the rounds themselves and goes on to tagRateLimited and evidenceHops.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cmath>

#include "core/diagnosis/addr_class.h"
#include "core/diagnosis/dctx.h"
#include "core/diagnosis/diag_testing.h"
#include "core/history/store_testing.h"

namespace tarnd::core {
namespace {

using namespace testing;
using ::testing::HasSubstr;

// Dereferences the parse result unchecked, so it is for valid literals only.
IpAddr A(const char* s) { return *IpAddr::Parse(s); }

TEST(AddressClass, Table) {
  struct Case {
    const char* ip;
    bool priv, cgnat, pub;
  };
  for (const Case& c : std::vector<Case>{
           {"192.168.1.1", true, false, false},  {"10.0.0.1", true, false, false},
           {"172.31.255.1", true, false, false}, {"172.32.0.1", false, false, true},
           {"100.64.0.1", false, true, false},   {"100.127.255.254", false, true, false},
           {"100.128.0.1", false, false, true},  {"198.51.100.7", false, false, true},
           {"203.0.113.9", false, false, true},  {"198.18.0.1", false, false, false},
           {"224.0.0.1", false, false, false},   {"127.0.0.1", true, false, false},
           {"169.254.3.4", true, false, false},  {"0.0.0.0", true, false, false},
           {"::", true, false, false},           {"fd12::1", true, false, false},
           {"fe80::1", true, false, false},      {"2001:db8::1", false, false, true},
           {"::ffff:100.64.1.1", false, true, false}, {"::ffff:192.168.0.1", true, false, false},
       }) {
    IpAddr ip = A(c.ip);
    EXPECT_EQ(isPrivate(ip), c.priv) << c.ip;
    EXPECT_EQ(isCGNAT(ip), c.cgnat) << c.ip;
    EXPECT_EQ(isPublic(ip), c.pub) << c.ip;
  }
  EXPECT_FALSE(isPublic(IpAddr()));
  // Surrounding spaces and IPv6 brackets are stripped; blank text and host names give no address.
  EXPECT_EQ(parseGateway(" [fe80::1] "), A("fe80::1"));
  EXPECT_EQ(parseGateway("192.168.1.1"), A("192.168.1.1"));
  EXPECT_FALSE(parseGateway("  "));
  EXPECT_FALSE(parseGateway("router"));
  struct Net {
    const char* net;
    const char* ip;
    bool in;
  };
  for (const Net& c : std::vector<Net>{
           {"192.168.1.23/24", "192.168.1.1", true},   {"192.168.1.23/24", "192.168.2.1", false},
           {"10.66.1.1/30", "10.66.1.2", true},        {"10.66.1.1/30", "10.66.1.4", false},
           {"10.1.2.3/0", "203.0.113.9", true},        {"10.1.2.3/32", "10.1.2.3", true},
           {"10.1.2.3/32", "10.1.2.4", false},         {"fd00::5/64", "fd00::1:2", true},
           {"fd00::5/64", "fd00:0:0:1::1", false},     {"fd00::5/64", "10.0.0.1", false},
           {"::ffff:10.0.0.9/104", "10.0.0.1", true},  {"10.0.0.9/8", "::ffff:10.9.9.9", true},
       }) {
    std::optional<subnet> n = parseSubnet(c.net);
    ASSERT_TRUE(n) << c.net;
    EXPECT_EQ(inSubnet(A(c.ip), *n), c.in) << c.net << " " << c.ip;
  }
  // Missing, empty, negative and too long prefixes fail, as do trailing letters and the
  // zero-padded 0008, although its value would fit.
  for (const char* bad : {"10.0.0.1", "10.0.0.1/", "10.0.0.1/33", "fd00::/129", "x/8",
                          "10.0.0.1/-1", "10.0.0.1/2a", "10.0.0.1/0008"}) {
    EXPECT_FALSE(parseSubnet(bad)) << bad;
  }
  // An invalid address is outside even the network that covers all of IPv4.
  EXPECT_FALSE(inSubnet(IpAddr(), *parseSubnet("0.0.0.0/0")));
}

// A context over `n` rounds of a 5-hop path every 2.5 s.
struct Path {
  // in.routes captures this, so a Path must stay where it was built and not be copied or moved. c
  // is declared last and is therefore destroyed before the input, route and rounds it was made
  // from.
  std::vector<csample> rounds;
  route rt = PathRoute(5);
  diagInput in;
  std::unique_ptr<dctx> c;

  // rtt gets the round index and the TTL and returns microseconds, 0 for a lost probe.
  Path(int n, const std::function<uint32_t(int, int)>& rtt) {
    for (int i = 0; i < n; ++i) {
      rounds.push_back(PathRound(kJan1 + i * 2500, 5, [&](int ttl) { return rtt(i, ttl); }));
    }
    in.target.IntervalMs = 2500;
    in.dst = rt.dst;
    in.rounds = rounds;
    in.routes = [this](int32_t id) { return id == 1 ? &rt : nullptr; };
    in.from = kJan1;
    in.to = kJan1 + n * 2500;
    c = std::make_unique<dctx>(in);
    // The series come first, as tags and buckets are derived from them. Tags set by tagSilent are
    // left alone by a later tagRateLimited.
    c->buildSeries();
    c->tagSilent();
    c->setupBuckets();
  }
};

// Two-proportion and two-sample z against values worked out independently
// (Python's statistics module), and the excess amounts.
TEST(Locate, StatisticsAgainstReferenceValues) {
  // This path only provides a context; the buckets below replace its data.
  Path p(10, [](int, int ttl) { return 1000u * ttl; });
  dctx& c = *p.c;
  std::vector<bstat> b(2);
  // With res set and no series, the counts are used as they stand. The pooled loss is 28 / 1000,
  // the standard error 0.01739, and 0.08 / 0.01739 gives the z of 4.60.
  b[0] = {.n = 100, .lost = 10, .ans = 90, .sum = 90 * 30, .res = 60};
  b[1] = {.n = 900, .lost = 18, .ans = 882, .sum = 882 * 10, .res = 60};
  c.inc = {1, 0};
  EXPECT_NEAR(c.significance(b, nullptr, "loss"), 4.600437062282361, 1e-9);
  auto [ok, amount] = c.excess(b, nullptr, "loss");
  EXPECT_TRUE(ok);
  EXPECT_NEAR(amount, (10 - 2) / 0.98, 1e-9);
  auto [okLat, lat] = c.excess(b, nullptr, "latency");
  EXPECT_TRUE(okLat);
  // Flagged mean 2700 / 90 = 30 less clean mean 10.
  EXPECT_NEAR(lat, 20, 1e-9);
  b[0].n = 4;  // too few flagged probes
  EXPECT_FALSE(c.excess(b, nullptr, "loss").first);

  // Welch's z over raw values: flagged 30, 35, 40, 45; clean 10, 12, 11, 13, 9.
  dseries s(&c.times);
  for (float v : {30.f, 35.f, 40.f, 45.f, 10.f, 12.f, 11.f, 13.f, 9.f}) s.add(0, v, nullptr);
  std::vector<bstat> raw(2);
  // lo and hi cut the nine values into 0 to 3 and 4 to 8; inc still flags the first bucket. Means
  // 37.5 and 11 with variances 41.67 and 2.5 give 26.5 / 3.304 = 8.02.
  raw[0] = {.n = 4, .ans = 4, .sum = 150, .lo = 0, .hi = 4};
  raw[1] = {.n = 5, .ans = 5, .sum = 55, .lo = 4, .hi = 9};
  EXPECT_NEAR(c.significance(raw, &s, "latency"), 8.020489029654561, 1e-9);
  EXPECT_FALSE(c.excess(raw, &s, "latency").first);  // 4 flagged answers: too few

  // Dispersion of losses 1, 2, 8, 1 of 100 each: p = 3%, chi² 34 / 2.91 over 3.
  std::vector<bstat> d(4);
  int64_t lost[] = {1, 2, 8, 1};
  for (int i = 0; i < 4; ++i) d[i] = {.n = 100, .lost = lost[i]};
  auto [f, idx] = dispersionIndex(d);
  EXPECT_EQ(f, 3);
  EXPECT_NEAR(idx, 34 / 2.91 / 3, 1e-9);
  // The index of 3.89 exceeds the limit 1 + 3 * sqrt(2 / 3) = 3.45. With three losses in each
  // bucket below, it is 0.
  EXPECT_FALSE(steadyLoss(d));
  for (int i = 0; i < 4; ++i) d[i].lost = 3;
  EXPECT_TRUE(steadyLoss(d));

  // The gap stays a gap, and the values beside it average without it: index 2 is (3 + 5) / 2, and
  // so is index 3, which has no right neighbour.
  std::vector<double> sm = smooth3(std::vector<double>{1, NAN, 3, 5});
  EXPECT_DOUBLE_EQ(sm[0], 1);
  EXPECT_TRUE(std::isnan(sm[1]));
  EXPECT_DOUBLE_EQ(sm[2], 4);
  EXPECT_DOUBLE_EQ(sm[3], 4);
}

// A hop whose loss follows the destination's over time correlates; one
// whose loss happens elsewhere does not; too few flagged buckets: no result.
TEST(Locate, Correlation) {
  Path p(10, [](int, int ttl) { return 1000u * ttl; });
  dctx& c = *p.c;
  c.destB.assign(10, bstat{.n = 100});
  c.inc.assign(10, 0);
  // Buckets 2, 3 and 6 are flagged, exactly the three that correlation needs.
  int64_t dl[] = {0, 0, 8, 9, 0, 0, 7, 0, 0, 0};
  for (int i = 0; i < 10; ++i) {
    c.destB[i].lost = dl[i];
    c.inc[i] = dl[i] > 0;
  }
  std::vector<bstat> follows = c.destB, elsewhere = c.destB;
  // Loss only in buckets where the destination has none.
  int64_t el[] = {9, 8, 0, 0, 0, 7, 0, 0, 8, 9};
  for (int i = 0; i < 10; ++i) elsewhere[i].lost = el[i];
  auto [ok, rho] = c.correlation(follows, nullptr, "loss");
  EXPECT_TRUE(ok);
  EXPECT_NEAR(rho, 1, 1e-9);
  auto [ok2, rho2] = c.correlation(elsewhere, nullptr, "loss");
  EXPECT_TRUE(ok2);
  EXPECT_LT(rho2, 0.5);
  // Leaves two flagged buckets, so the same data no longer gives a result.
  c.inc[6] = 0;
  EXPECT_FALSE(c.correlation(follows, nullptr, "loss").first);
}

// A hop is rate-limited when it loses or delays what later hops do not.
TEST(Locate, RateLimitedHops) {
  struct Case {
    std::string name;
    std::function<uint32_t(int, int)> rtt;
    std::string tag2;      // hop 2's tag
    std::string evidence;  // a part of the sentence, empty for none
  };
  for (const Case& c : std::vector<Case>{
           {"10% at hop 2, 1% at hop 3",
            [](int i, int ttl) {
              // Hop 3 loses 1 %, under half of hop 2's 10 %, and stays below the 2 % from which
              // its own loss would matter.
              return (ttl == 2 && i % 10 == 0) || (ttl == 3 && i % 100 == 0) ? 0u : 1000u * ttl;
            },
            "rate-limited", "Hop 2 (10.66.0.2) lost 10% of its replies over the whole window but later hops did not"},
           {"10% at hop 2, 6% from hop 3 on",
            [](int i, int ttl) {
              // Six percent is more than half of ten, so the loss counts as carried on. Hop 3 is
              // fine too, since hop 4 loses just as much.
              return (ttl == 2 && i % 10 == 0) || (ttl >= 3 && i % 50 < 3) ? 0u : 1000u * ttl;
            },
            "ok", ""},
           {"hop 2 drops most of its answers",
            [](int i, int ttl) { return ttl == 2 && i % 5 != 0 ? 0u : 1000u * ttl; },
            "rate-limited", "lost 80% of its replies"},
           {"hop 2 slow to answer",
            [](int, int ttl) { return ttl == 2 ? 28'000u : 1000u * ttl; }, "rate-limited",
            "Hop 2 (10.66.0.2) answers 25 ms slower than the next hop"},
           {"clean", [](int, int ttl) { return 1000u * ttl; }, "ok", ""},
       }) {
    // 400 rounds hold whole cycles of the 5, 10, 50 and 100 round patterns, so the percentages
    // come out exact.
    Path p(400, c.rtt);
    std::vector<int> limited = p.c->tagRateLimited(0);
    EXPECT_EQ((*p.c->dg.HopTags)[2], c.tag2) << c.name;
    EXPECT_EQ((*p.c->dg.HopTags)[3], "ok") << c.name;
    // Must follow tagRateLimited, whose tags decide which hops get a sentence.
    p.c->evidenceHops();
    if (c.evidence.empty()) {
      EXPECT_TRUE(p.c->evidence.empty()) << c.name;
    } else {
      ASSERT_EQ(p.c->evidence.size(), 1u) << c.name;
      EXPECT_THAT(p.c->evidence[0], HasSubstr(c.evidence)) << c.name;
    }
    EXPECT_EQ(limited.size(), c.tag2 == "ok" ? 0u : 1u) << c.name;
  }
}

}  // namespace
}  // namespace tarnd::core
