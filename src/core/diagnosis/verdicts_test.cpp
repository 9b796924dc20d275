// Golden diagnoses: synthetic windows whose truth is known, one per verdict,
// over a path with the address kinds of a real one (a private home router, a
// carrier-grade NAT hop, the ISP's public routers, a transit network and the
// destination's own network).
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "core/diagnosis/dctx.h"
#include "core/diagnosis/diag_testing.h"
#include "core/history/store_testing.h"

namespace tarnd::core {
namespace {

using namespace testing;
using ::testing::EndsWith;
using ::testing::HasSubstr;
using ::testing::StartsWith;

IpAddr A(const char* s) { return *IpAddr::Parse(s); }

// TTL 1 home router, 2 CGNAT, 3–4 the ISP (AS64500), 5–7 a transit network
// (AS64511), the destination (AS64512) at TTL 8.
const char* const kPath[] = {"192.168.1.1",  "100.64.0.1",  "198.51.100.1", "198.51.100.2",
                             "203.0.113.1",  "203.0.113.2", "203.0.113.3",  "203.0.113.50"};
constexpr int kHops = 8;

diagHopInfo Info(const IpAddr& ip) {
  std::string s = ip.ToString();
  diagHopInfo h{.ip = s};
  if (s.starts_with("198.51.100.")) h.asn = 64500, h.asName = "ExampleISP";
  if (s.starts_with("203.0.113.")) h.asn = 64511, h.asName = "TransitNet";
  if (s == "203.0.113.50") h.asn = 64512, h.asName = "DestNet";
  return h;
}

struct Window {
  std::vector<csample> rounds;
  route rt;
  diagInput in;

  Window(int n, const std::function<uint32_t(int, int)>& rtt) {
    rt.id = 1;
    rt.dstTTL = kHops;
    for (const char* a : kPath) rt.ips.push_back(A(a));
    rt.dst = rt.ips.back();
    for (int i = 0; i < n; ++i) {
      rounds.push_back(PathRound(kJan1 + i * 2500, kHops, [&](int ttl) { return rtt(i, ttl); }));
    }
    in.target.ID = "t1";
    in.target.Label = "shop";
    in.target.IntervalMs = 2500;
    in.cfg.Protocol = "icmp";
    in.dst = rt.dst;
    in.rounds = rounds;
    in.routes = [this](int32_t id) { return id == 1 ? &rt : nullptr; };
    in.from = kJan1;
    in.to = kJan1 + n * 2500 + 1;
    in.info = Info;
    in.asnOn = true;
  }
};

uint32_t Base(int ttl) { return 1000u * static_cast<uint32_t>(ttl) + 500u; }

// 30% loss from hop `from` on (0: the destination only) in three of every
// twelve 30 s buckets.
std::function<uint32_t(int, int)> LossFrom(int from) {
  return [from](int i, int ttl) {
    bool bad = (i / 36) % 4 == 1 && i % 3 == 0;
    int first = from == 0 ? kHops : from;
    return bad && ttl >= first ? 0u : Base(ttl);
  };
}

// Rounds [start, start + 8) of each of three outages lose everything from
// hop `depth` on.
std::function<uint32_t(int, int)> Outages(int depth) {
  return [depth](int i, int ttl) {
    bool out = (i >= 100 && i < 108) || (i >= 300 && i < 308) || (i >= 500 && i < 508);
    return out && ttl >= depth ? 0u : Base(ttl);
  };
}

TEST(Verdicts, GoldenPerVerdict) {
  struct Case {
    std::string verdict;
    int rounds;
    std::function<uint32_t(int, int)> rtt;
    std::string confidence;
    std::string head, tail;  // of the headline (the times between depend on the zone)
    std::optional<model::Segment> suspect;
  };
  auto rateLimited = [](int i, int ttl) { return ttl == 3 && i % 5 == 0 ? 0u : Base(ttl); };
  for (const Case& c : std::vector<Case>{
           {"insufficient", 12, LossFrom(0), "low", "Only 12 rounds of shop (203.0.113.50)",
            "about 50 s at this interval).", std::nullopt},
           {"clean", 600, [](int, int ttl) { return Base(ttl); }, "high", "No path problem from ",
            ": shop (203.0.113.50) lost 0% of 600 rounds with 8.5 ms median latency and 0 ms "
            "jitter.",
            std::nullopt},
           {"rate-limited-only", 600, rateLimited, "high", "No path problem from ",
            ": shop (203.0.113.50) lost 0% of 600 rounds; the 20% loss shown at hop 3 "
            "(198.51.100.1) is that router rate-limiting replies to traceroute probes and does "
            "not affect traffic.",
            std::nullopt},
           {"outage-local", 600, Outages(1), "high", "The connection went down completely (1 min in total, 3 times between ",
            "): even hop 1, the first router, stopped answering, so the outage was on this "
            "computer's own link or router.",
            model::Segment{.FromTTL = 0, .ToTTL = 1, .ToIP = "192.168.1.1", .Owner = "Your network"}},
           {"outage-upstream", 600, Outages(5), "high",
            "Connectivity was lost beyond hop 4 (198.51.100.2) for 1 min (3 times between ",
            ") while the hops before it kept answering: the break was in the peering point "
            "between your ISP (AS64500 ExampleISP) and AS64511 TransitNet.",
            model::Segment{.FromTTL = 4, .ToTTL = 5, .FromIP = "198.51.100.2", .ToIP = "203.0.113.1",
                           .Owner = "The peering point between your ISP (AS64500 ExampleISP) and "
                                    "AS64511 TransitNet"}},
           // The worst incident's 36 rounds leave its loss uncertain: one step down.
           {"local", 600, LossFrom(1), "medium", "In 4 periods totalling ",
            "33% of packets to shop (203.0.113.50) were lost at my own router/Wi-Fi link (hop 1, "
            "192.168.1.1).",
            model::Segment{.FromTTL = 0, .ToTTL = 1, .ToIP = "192.168.1.1",
                           .Owner = "Your network (this computer → hop 1)"}},
           {"isp", 600, LossFrom(4), "medium", "In 4 periods totalling ",
            "were lost inside my ISP's network, starting at hop 4 (198.51.100.2, AS64500 "
            "ExampleISP); the hops before it were clean.",
            model::Segment{.FromTTL = 3, .ToTTL = 4, .FromIP = "198.51.100.1", .ToIP = "198.51.100.2",
                           .Owner = "Your ISP (AS64500 ExampleISP)"}},
           {"peering", 600, LossFrom(5), "medium", "In 4 periods totalling ",
            "were lost where my ISP hands traffic to another network, at hop 5 (203.0.113.1, "
            "AS64511 TransitNet); the hops before it were clean.",
            model::Segment{.FromTTL = 4, .ToTTL = 5, .FromIP = "198.51.100.2", .ToIP = "203.0.113.1",
                           .Owner = "The peering point between your ISP (AS64500 ExampleISP) and "
                                    "AS64511 TransitNet"}},
           {"transit", 600, LossFrom(6), "medium", "In 4 periods totalling ",
            "were lost in a transit network beyond my ISP, starting at hop 6 (203.0.113.2, "
            "AS64511 TransitNet); the hops before it were clean.",
            model::Segment{.FromTTL = 5, .ToTTL = 6, .FromIP = "203.0.113.1", .ToIP = "203.0.113.2",
                           .Owner = "A transit network (AS64511 TransitNet)"}},
           {"destination", 600, LossFrom(0), "medium", "In 4 periods totalling ",
            "were lost at the destination itself; every router on the way, including the last "
            "one before it, stayed clean.",
            model::Segment{.FromTTL = 7, .ToTTL = 8, .FromIP = "203.0.113.3", .ToIP = "203.0.113.50",
                           .Owner = "The destination server (AS64512 DestNet)"}},
       }) {
    Window w(c.rounds, c.rtt);
    auto dg = diagnose(w.in);
    ASSERT_TRUE(dg) << c.verdict;
    EXPECT_EQ(dg->Verdict, c.verdict);
    EXPECT_EQ(dg->Confidence, c.confidence) << c.verdict;
    EXPECT_THAT(dg->Headline, StartsWith(c.head)) << c.verdict;
    EXPECT_THAT(dg->Headline, EndsWith(c.tail)) << c.verdict;
    EXPECT_EQ(dg->Suspect, c.suspect) << c.verdict;
    EXPECT_FALSE(dg->NextSteps->empty()) << c.verdict;
  }
}

}  // namespace
}  // namespace tarnd::core
