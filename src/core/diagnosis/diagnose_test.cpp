/*
 * Tests the diagnosis at two levels over synthetic in-memory rounds. Some tests call diagnose() on
 * the whole input and check verdict, confidence, headline and next steps. Others build a dctx on
 * the same input and run its early steps by hand, with buildSeries() first, because the tags and
 * buckets are worked out from the series. Both levels read the rounds and routes a Fixture owns,
 * so a test shapes its case by editing those before the dctx or the call.
 */
#include "core/diagnosis/diagnose.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "core/diagnosis/dctx.h"
#include "core/diagnosis/diag_testing.h"
#include "core/history/store_testing.h"

namespace tarnd::core {
namespace {

using namespace testing;
using ::testing::HasSubstr;

// In-memory rounds of a 5-hop path every 2.5 s and the input over them.
struct Fixture {
  std::vector<csample> rounds;
  route rt = PathRoute(5);
  diagInput in;

  // rtt gets the round index and the TTL and returns microseconds, with 0 for no reply.
  Fixture(int n, const std::function<uint32_t(int, int)>& rtt, std::string protocol = "icmp") {
    for (int i = 0; i < n; ++i) {
      rounds.push_back(PathRound(kJan1 + i * 2500, 5, [&](int ttl) { return rtt(i, ttl); }));
    }
    in.target.ID = "t1";
    in.target.Label = "shop";
    in.target.IntervalMs = 2500;
    in.cfg.Protocol = std::move(protocol);
    in.dst = rt.dst;
    // Tests edit f.rounds after construction and expect diagnose(f.in) to see the change, so the
    // input has to refer to this vector, which must outlive it.
    in.rounds = rounds;
    // Captures this, so a copied or moved Fixture would still look up routes in the old object. An
    // id other than 1 gives null.
    in.routes = [this](int32_t id) { return id == 1 ? &rt : nullptr; };
    in.from = kJan1;
    // The window excludes its end. The extra millisecond keeps it non-empty even for n = 0.
    in.to = kJan1 + n * 2500 + 1;
  }
};

// Hop ttl answers in ttl milliseconds, so hop 5 takes 5 ms and no round is lost.
uint32_t Clean(int, int ttl) { return 1000u * ttl; }

// Input that cannot be judged must still give a complete result: verdict "insufficient", low
// confidence, a headline and at least one next step.
TEST(Diagnose, EarlyVerdicts) {
  struct Case {
    std::string name;
    int rounds;
    std::function<uint32_t(int, int)> rtt;
    std::string protocol;
    std::string headline;  // a part of it
    std::string pattern;
    std::string nextStep;  // a part of the first
  };
  // Hops 1 to 4 answer and the destination does not, which sets this case apart from silentAll,
  // where the headline must say that no router answered either.
  auto silentDst = [](int, int ttl) { return ttl == 5 ? 0u : 1000u * ttl; };
  auto silentAll = [](int, int) { return 0u; };
  for (const Case& c : std::vector<Case>{
           {"empty", 0, Clean, "icmp", "No measurements of shop (10.66.0.5) in this window.", "",
            "at least 10 minutes"},
           {"silent destination", 40, silentDst, "tcp",
            "Shop (10.66.0.5) never answered the TCP probes (40 rounds), so end-to-end loss "
            "cannot be measured; the routers on the way did answer.",
            "destination-ignores-probes", "ICMP or another TCP port"},
           {"nothing answers", 40, silentAll, "icmp",
            "never answered the ICMP probes (40 rounds), and neither did any router on the way: "
            "nothing answered at all.",
            "destination-ignores-probes", "TCP port 443"},
           {"19 rounds", 19, Clean, "icmp",
            "Only 19 rounds of shop (10.66.0.5) so far: too few to judge (need at least 20, "
            "about 50 s at this interval).",
            "", "at least 10 minutes"},
       }) {
    Fixture f(c.rounds, c.rtt, c.protocol);
    auto dg = diagnose(f.in);
    ASSERT_TRUE(dg) << c.name;
    EXPECT_EQ(dg->Verdict, "insufficient") << c.name;
    EXPECT_EQ(dg->Confidence, "low") << c.name;
    EXPECT_THAT(dg->Headline, HasSubstr(c.headline)) << c.name;
    if (!c.pattern.empty()) {
      EXPECT_THAT(dg->Patterns, ::testing::Contains(c.pattern)) << c.name;
    }
    // Asserted rather than expected, because front() on an empty list is undefined.
    ASSERT_FALSE(dg->NextSteps->empty()) << c.name;
    EXPECT_THAT(dg->NextSteps->front(), HasSubstr(c.nextStep)) << c.name;
    EXPECT_EQ(dg->Samples, c.rounds) << c.name;
    // Both lists must be present even when they have nothing to hold.
    EXPECT_TRUE(dg->Evidence.has_value() && dg->Incidents.has_value()) << c.name;
    if (c.name == "silent destination") {
      EXPECT_EQ((*dg->HopTags)[2], "ok");
    }
  }
}

TEST(Diagnose, RoundsWithoutDestinationEntry) {
  Fixture f(30, Clean);
  // The last hop still answers but loses its destination flag, so the headline depends on the flag
  // and not on a reply at TTL 5.
  for (csample& cs : f.rounds) cs.hops.back().fl &= static_cast<uint8_t>(~kHopDst);
  auto dg = diagnose(f.in);
  ASSERT_TRUE(dg);
  EXPECT_THAT(dg->Headline, HasSubstr("No round reached shop (10.66.0.5) in this window"));
}

// 20 and 99 rounds pass the early checks with a caveat that lowers the
// confidence; 100 carry none.
TEST(Diagnose, FewRoundsCaveat) {
  // 20 is the lowest count that passes the early checks and 99 the highest that still carries the
  // caveat.
  for (auto [n, caveat] : std::vector<std::pair<int, bool>>{{20, true}, {99, true}, {100, false}}) {
    Fixture f(n, Clean);
    dctx c(f.in);
    // False means no early verdict was reached and the analysis goes on.
    EXPECT_FALSE(earlyVerdict(c)) << n;
    ASSERT_EQ(c.gaps.size(), caveat ? 1u : 0u) << n;
    // Confidence level 2 is reported as "high" and 1 as "medium", as the check on diagnose() below
    // shows.
    EXPECT_EQ(c.conf, caveat ? 1 : 2) << n;
    if (caveat) {
      EXPECT_THAT(c.gaps[0], HasSubstr(fmt::format("Only {} rounds were analysed", n)));
    }
    EXPECT_EQ((*c.dg.HopTags)[5], "ok");
    f.in.asnOn = true;  // else its own caveat lowers the confidence too
    auto dg = diagnose(f.in);
    ASSERT_TRUE(dg);
    EXPECT_EQ(dg->Verdict, "clean") << n;
    EXPECT_EQ(dg->Confidence, caveat ? "medium" : "high") << n;
  }
}

TEST(Diagnose, SeriesTagsAndDestinationDistance) {
  // Hop 2 answers 3 times only; hop 3 alternates between two routers.
  Fixture f(60, [](int i, int ttl) { return ttl == 2 && i >= 3 ? 0u : 1000u * ttl; });
  route other = f.rt;
  other.id = 2;
  // ips is indexed by TTL - 1, so index 2 is hop 3.
  other.ips[2] = IpAddr::V4({10, 66, 9, 3});
  // Even rounds take route 2 and odd ones stay on route 1, which gives each address of hop 3 30 of
  // the 60 rounds.
  for (size_t i = 0; i < f.rounds.size(); i += 2) f.rounds[i].route = 2;
  f.in.routes = [&](int32_t id) { return id == 1 ? &f.rt : id == 2 ? &other : nullptr; };
  dctx c(f.in);
  c.buildSeries();
  c.tagSilent();
  EXPECT_EQ(c.D, 5);
  // The destination's TTL 5 is not listed among the hops.
  EXPECT_EQ(c.ttls, (std::vector<int>{1, 2, 3, 4}));
  EXPECT_EQ(c.ecmp, std::vector<int>{3});
  EXPECT_EQ((*c.dg.HopTags)[2], "insufficient");
  EXPECT_EQ((*c.dg.HopTags)[5], "ok");
  EXPECT_EQ(c.hops.at(3).mainIP(), IpAddr::V4({10, 66, 0, 3}));  // 30 each: the smaller
  EXPECT_EQ(c.hops.at(2).answered, 3);

  // A route that switched once for good is not load balancing.
  for (size_t i = 0; i < f.rounds.size(); ++i) f.rounds[i].route = i < 30 ? 1 : 2;
  dctx once(f.in);
  once.buildSeries();
  EXPECT_TRUE(once.ecmp.empty());

  // Equal votes for two destination TTLs: the smaller wins.
  Fixture g(40, Clean);
  // Moves the flag from hop 5 to hop 4 in the 20 even rounds, leaving 20 votes for each TTL.
  for (size_t i = 0; i < g.rounds.size(); i += 2) {
    g.rounds[i].hops.back().fl &= static_cast<uint8_t>(~kHopDst);
    g.rounds[i].hops[3].fl |= kHopDst;
  }
  dctx tie(g.in);
  tie.buildSeries();
  EXPECT_EQ(tie.D, 4);
}

// A router that answers "unreachable" for the hops behind it ends the path:
// its answers count as lost, so the break is not mistaken for an answering hop.
TEST(Diagnose, RouterUnreachableCountsAsSilent) {
  Fixture f(40, Clean);
  for (int i = 20; i < 40; ++i) {
    csample& cs = f.rounds[static_cast<size_t>(i)];
    // Drops hops 4 and 5, so the last 20 rounds end at hop 3 and have no destination entry.
    cs.hops.resize(3);
    cs.hops[2].kind = 3;  // "unreach" from hop 3's own address
    cs.hops[2].code = 0;
  }
  dctx c(f.in);
  c.buildSeries();
  EXPECT_EQ(c.hops.at(3).answered, 20);
  // The unreachable answers keep their entries, so hop 3 still counts 40 rounds with 20 of them
  // lost.
  EXPECT_EQ(c.hops.at(3).size(), 40u);
  EXPECT_EQ(c.dest.answered, 20);
  EXPECT_EQ(c.D, 5);
}

TEST(Diagnose, BucketWidths) {
  struct Case {
    int64_t span, interval, want;
  };
  // 30 minutes and 6 hours belong to the narrower width, and one millisecond more moves to the
  // next. In the last case the 10 s interval raises the width to 80 s, which is 8 rounds per
  // bucket.
  for (const Case& c : std::vector<Case>{{30 * kMinMs, 2500, 30'000},
                                         {30 * kMinMs + 1, 2500, 60'000},
                                         {6 * kHourMs, 2500, 60'000},
                                         {6 * kHourMs + 1, 2500, 300'000},
                                         {10 * kMinMs, 10'000, 80'000}}) {
    EXPECT_EQ(rawBucketWidth(c.span, c.interval), c.want) << c.span;
  }
  // 100 rounds over 250 s: nine 30 s buckets of 12 rounds and a last of 4.
  Fixture f(100, [](int i, int ttl) { return ttl == 5 && i % 10 == 0 ? 0u : 1000u * (ttl + i % 3); });
  dctx c(f.in);
  c.buildSeries();
  c.setupBuckets();
  EXPECT_EQ(c.width, 30'000);
  // The window is 250,001 ms long, and 250,001 / 30,000 = 8.3 rounds up to 9 buckets.
  ASSERT_EQ(c.nb, 9);
  EXPECT_EQ(c.destB[0].n, 12);
  EXPECT_EQ(c.destB[0].lost, 2);  // rounds 0 and 10
  EXPECT_EQ(c.destB[0].ans, 10);
  // The ten answers of rounds 0 to 11 are three of 5 ms, three of 6 ms and four of 7 ms, so the
  // median is 6 and the 95th percentile 7.
  EXPECT_DOUBLE_EQ(c.destB[0].p50, 6);
  EXPECT_DOUBLE_EQ(c.destB[0].p95, 7);
  // A bucket includes its start and excludes its end. Times outside the window give -1, which
  // callers must check before using it as an index.
  EXPECT_EQ(c.bucketOf(kJan1 + 29'999), 0);
  EXPECT_EQ(c.bucketOf(kJan1 + 30'000), 1);
  EXPECT_EQ(c.bucketOf(kJan1 - 1), -1);
  EXPECT_EQ(c.bucketOf(kJan1 + 9 * 30'000), -1);
  // Hop buckets run parallel to the destination's, so one index means the same time span in both.
  EXPECT_EQ(c.hopB.at(1).size(), 9u);
}

// A run such as 3 to 6 collapses into a range, while two neighbours or numbers with gaps are
// spelled out.
TEST(Diagnose, Texts) {
  EXPECT_EQ(hopsText({}), "");
  EXPECT_EQ(hopsText({7}), "Hop 7");
  EXPECT_EQ(hopsText({4, 5}), "Hops 4 and 5");
  EXPECT_EQ(hopsText({3, 4, 5, 6}), "Hops 3\u20136");
  EXPECT_EQ(hopsText({3, 5, 9}), "Hops 3, 5 and 9");
  EXPECT_EQ(listText({"a"}, "and"), "a");
  EXPECT_EQ(listText({"a", "b", "c"}, "or"), "a, b or c");
}

}  // namespace
}  // namespace tarnd::core
