// Golden diagnoses: synthetic windows whose truth is known, one per verdict,
// over a path with the address kinds of a real one (a private home router, a
// carrier-grade NAT hop, the ISP's public routers, a transit network and the
// destination's own network).
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <random>

#include "core/diagnosis/dctx.h"
#include "core/diagnosis/diag_testing.h"
#include "core/history/store_testing.h"

namespace tarnd::core {
namespace {

using namespace testing;
using ::testing::EndsWith;
using ::testing::HasSubstr;
using ::testing::StartsWith;

// The parse result is dereferenced without a check, so pass well-formed address literals only.
IpAddr A(std::string_view s) { return *IpAddr::Parse(s); }

// TTL 1 home router, 2 CGNAT, 3–4 the ISP (AS64500), 5–7 a transit network
// (AS64511), the destination (AS64512) at TTL 8.
const std::vector<std::string> kPath = {"192.168.1.1", "100.64.0.1",  "198.51.100.1",
                                        "198.51.100.2", "203.0.113.1", "203.0.113.2",
                                        "203.0.113.3",  "203.0.113.50"};
// Has to equal the length of kPath. LossFrom uses it as the destination's TTL, so a longer path
// without a new value here would put "destination only" loss on a router.
constexpr int kHops = 8;

diagHopInfo Info(const IpAddr& ip) {
  std::string s = ip.ToString();
  diagHopInfo h{.ip = s};
  if (s.starts_with("198.51.100.")) h.asn = 64500, h.asName = "ExampleISP";
  if (s.starts_with("203.0.113.")) h.asn = 64511, h.asName = "TransitNet";
  if (s == "203.0.113.50") h.asn = 64512, h.asName = "DestNet";
  return h;
}

// Owns the rounds and the route that the diagnosis input refers to. The routes callback captures
// this, so keep a Window where it was built: in a copy or a moved object the callback would still
// point at the first one.
struct Window {
  std::vector<csample> rounds;
  route rt;
  diagInput in;

  // The rtt callback receives the round's index and the TTL and returns microseconds, with 0
  // standing for a lost probe. The path's length sets the destination's TTL, so a test can pass a
  // shorter path without changing anything else.
  Window(int n, const std::function<uint32_t(int, int)>& rtt,
         const std::vector<std::string>& path = kPath) {
    rt.id = 1;
    rt.dstTTL = static_cast<int>(path.size());
    for (const std::string& a : path) rt.ips.push_back(A(a));
    rt.dst = rt.ips.back();
    for (int i = 0; i < n; ++i) {
      // Rounds start 2.5 s apart, the same interval the target states below. The arithmetic of the
      // loss patterns relies on it: 12 rounds fill 30 s.
      rounds.push_back(PathRound(kJan1 + i * 2500, rt.dstTTL, [&](int ttl) { return rtt(i, ttl); }));
    }
    in.target.ID = "t1";
    in.target.Label = "shop";
    in.target.IntervalMs = 2500;
    in.cfg.Protocol = "icmp";
    in.dst = rt.dst;
    in.rounds = rounds;
    // Only id 1 resolves, which is the id given to rt above; any other id yields no route.
    in.routes = [this](int32_t id) { return id == 1 ? &rt : nullptr; };
    in.from = kJan1;
    // The end lies past the last round: with 600 rounds the last one starts at 1,497,500 ms and
    // the window closes at 1,500,001 ms.
    in.to = kJan1 + n * 2500 + 1;
    in.info = Info;
    in.asnOn = true;
  }
};

// Microseconds, rising by 1 ms a hop so that no two hops answer equally fast. TTL 1 gives 1500 and
// the destination at TTL 8 gives 8500, which is the 8.5 ms median in the expected headlines.
uint32_t Base(int ttl) { return 1000u * static_cast<uint32_t>(ttl) + 500u; }

// 30% loss from hop `from` on (0: the destination only) in three of every
// twelve 30 s buckets.
std::function<uint32_t(int, int)> LossFrom(int from) {
  // 36 rounds make a block of 90 s, and the second block of every four is bad. In 600 rounds those
  // are rounds 36–71, 180–215, 324–359 and 468–503, hence the "4 periods" expected below. Within a
  // block every third round loses its probes, 12 of 36, which gives the 33% of the worst incident.
  return [from](int i, int ttl) {
    bool bad = (i / 36) % 4 == 1 && i % 3 == 0;
    // With from = 0 the first losing TTL becomes 8, so the routers before the destination keep
    // answering. Any other value is the TTL itself.
    int first = from == 0 ? kHops : from;
    return bad && ttl >= first ? 0u : Base(ttl);
  };
}

// Rounds [start, start + 8) of each of three outages lose everything from
// hop `depth` on.
std::function<uint32_t(int, int)> Outages(int depth) {
  // Each outage lasts 8 rounds, or 20 s, and the three add up to the "1 min in total" of the
  // headline. Depth 1 silences the whole path; depth 5 leaves hops 1 to 4 answering, which is what
  // tells an upstream break from a local one.
  return [depth](int i, int ttl) {
    bool out = (i >= 100 && i < 108) || (i >= 300 && i < 308) || (i >= 500 && i < 508);
    return out && ttl >= depth ? 0u : Base(ttl);
  };
}

// Runs the full diagnosis once per verdict and pins the wording as well as the result, so a
// changed phrase in a headline or an owner has to be changed here too.
TEST(Verdicts, GoldenPerVerdict) {
  struct Case {
    std::string verdict;
    int rounds;
    std::function<uint32_t(int, int)> rtt;
    std::string confidence;
    std::string head, tail;  // of the headline (the times between depend on the zone)
    std::optional<model::Segment> suspect;
  };
  // Hop 3 drops every fifth reply, 120 of 600, while the hops behind it answer every round. Loss
  // that does not carry on to later hops cannot be loss of forwarded traffic, so no suspect is
  // expected.
  auto rateLimited = [](int i, int ttl) { return ttl == 3 && i % 5 == 0 ? 0u : Base(ttl); };
  // The "insufficient" row sees no loss at all, because its 12 rounds end before LossFrom's first
  // bad block at round 36. Its verdict therefore tests the number of rounds and not the loss
  // pattern.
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
            "33% of packets to shop (203.0.113.50) were lost in the worst incident at my own "
            "router/Wi-Fi link (hop 1, "
            "192.168.1.1).",
            model::Segment{.FromTTL = 0, .ToTTL = 1, .ToIP = "192.168.1.1",
                           .Owner = "Your network (this computer → hop 1)"}},
           {"isp", 600, LossFrom(4), "medium", "In 4 periods totalling ",
            "were lost in the worst incident inside my ISP's network, starting at hop 4 (198.51.100.2, AS64500 "
            "ExampleISP); the hops before it were clean.",
            model::Segment{.FromTTL = 3, .ToTTL = 4, .FromIP = "198.51.100.1", .ToIP = "198.51.100.2",
                           .Owner = "Your ISP (AS64500 ExampleISP)"}},
           {"peering", 600, LossFrom(5), "medium", "In 4 periods totalling ",
            "were lost in the worst incident where my ISP hands traffic to another network, at hop 5 (203.0.113.1, "
            "AS64511 TransitNet); the hops before it were clean.",
            model::Segment{.FromTTL = 4, .ToTTL = 5, .FromIP = "198.51.100.2", .ToIP = "203.0.113.1",
                           .Owner = "The peering point between your ISP (AS64500 ExampleISP) and "
                                    "AS64511 TransitNet"}},
           {"transit", 600, LossFrom(6), "medium", "In 4 periods totalling ",
            "were lost in the worst incident in a transit network beyond my ISP, starting at hop 6 (203.0.113.2, "
            "AS64511 TransitNet); the hops before it were clean.",
            model::Segment{.FromTTL = 5, .ToTTL = 6, .FromIP = "203.0.113.1", .ToIP = "203.0.113.2",
                           .Owner = "A transit network (AS64511 TransitNet)"}},
           {"destination", 600, LossFrom(0), "medium", "In 4 periods totalling ",
            "were lost in the worst incident at the destination itself; every router on the way, including the last "
            "one before it, stayed clean.",
            model::Segment{.FromTTL = 7, .ToTTL = 8, .FromIP = "203.0.113.3", .ToIP = "203.0.113.50",
                           .Owner = "The destination server (AS64512 DestNet)"}},
       }) {
    Window w(c.rounds, c.rtt);
    auto dg = diagnose(w.in);
    // The lines below dereference dg, so a failed diagnosis has to stop here. This leaves the
    // whole test, and the remaining rows do not run.
    ASSERT_TRUE(dg) << c.verdict;
    EXPECT_EQ(dg->Verdict, c.verdict);
    EXPECT_EQ(dg->Confidence, c.confidence) << c.verdict;
    EXPECT_THAT(dg->Headline, StartsWith(c.head)) << c.verdict;
    EXPECT_THAT(dg->Headline, EndsWith(c.tail)) << c.verdict;
    // Compares the entire segment, both TTLs, both addresses and the owner. For rows with nullopt
    // it also checks that no segment is named.
    EXPECT_EQ(dg->Suspect, c.suspect) << c.verdict;
    // Applies to the clean and insufficient verdicts too: the user is expected to get at least one
    // next step whatever the outcome.
    EXPECT_FALSE(dg->NextSteps->empty()) << c.verdict;
  }
}

// The same bad blocks as in LossFrom, 144 of 600 rounds, so the patterns below can combine them
// with other disturbances. Changing one formula without the other would make the two tests'
// periods differ.
bool Period(int i) { return (i / 36) % 4 == 1; }

// Where the search puts the fault, and which hops it tags, in windows whose
// truth is known; and the confidence caps.
TEST(Verdicts, SuspectSearchAndCaps) {
  // Each row mixes a real fault with something misleading, or sits near a limit where the verdict
  // or its confidence changes. The numbers in the expected texts follow from the lambdas below, so
  // edit the two together.
  struct Case {
    std::string name;
    int rounds;
    std::function<uint32_t(int, int)> rtt;
    std::string verdict, confidence;
    int suspect;                // the TTL tagged "suspect"
    std::vector<int> limited;   // TTLs tagged "rate-limited"
    std::string text;           // in the headline, the evidence or the caveats
  };
  // Over the whole window hop 2 drops three replies in five and hop 3 one in five; the real loss,
  // a third of the rounds in the bad periods, starts at hop 4. Hop 4 is to be tagged, but the text
  // must admit that the start can only be narrowed to between hops 1 and 4.
  auto lossFrom4Limited = [](int i, int ttl) {
    if ((ttl == 2 && i % 5 < 3) || (ttl == 3 && i % 5 == 0)) return 0u;
    return Period(i) && i % 3 == 0 && ttl >= 4 ? 0u : Base(ttl);
  };
  // Hop 3 looks far worse than the true fault at hop 6: it loses 80% all the time, against a third
  // in the bad periods. Hops 4 and 5 stay clean, which shows that hop 3's loss is its own.
  auto ownDrops = [](int i, int ttl) {
    if (ttl == 3 && i % 5 != 0) return 0u;  // hop 3 answers one probe in five
    return Period(i) && i % 3 == 0 && ttl >= 6 ? 0u : Base(ttl);
  };
  // Nothing is lost here. In the bad periods 80 ms are added from hop 5 on, so the destination
  // goes from 8.5 to 88.5 ms, shown as 89. Those rounds are 24% of the window, so the median stays
  // at 8.5 ms.
  auto latencyStep = [](int i, int ttl) { return Base(ttl) + (Period(i) && ttl >= 5 ? 80'000u : 0u); };
  // Adds a constant 30 ms to hop 3 alone: it answers in 33.5 ms and hop 4 in 4.5 ms, the 29 ms in
  // the expected text. The step must still be placed at hop 5, and hop 3 gets the "rate-limited"
  // tag although it loses no reply.
  auto slowHop = [](int i, int ttl) {
    return Base(ttl) + (ttl == 3 ? 30'000u : 0u) + (Period(i) && ttl >= 5 ? 80'000u : 0u);
  };
  // Hops 6 and 7 never answer, so loss seen at hop 8 may have begun at any of the three. The
  // destination is still named, but with low confidence.
  auto silentBefore = [](int i, int ttl) {
    if (ttl == 6 || ttl == 7) return 0u;
    return Period(i) && i % 3 == 0 && ttl == 8 ? 0u : Base(ttl);
  };
  // The destination answers one round in ten throughout, leaving 60 replies out of 600. The loss
  // is steady, not in periods, and high confidence is expected despite the few answers.
  auto heavy = [](int i, int ttl) { return ttl == 8 && i % 10 != 0 ? 0u : Base(ttl); };
  // Loses rounds 7, 207 and 407, which is 3 of 600 or 0.5%. Scattered single losses like these
  // must not turn into a fault.
  auto noise = [](int i, int ttl) { return ttl == 8 && i % 200 == 7 ? 0u : Base(ttl); };
  // Hop 3 loses the first pct rounds of every hundred, so over 600 rounds the share is exact. The
  // rows with 12 and 4 lie on either side of a limit: both tag hop 3, but only 12% is worth its
  // own verdict. With 0 nothing is lost, which suits the rows that vary just the number of rounds.
  auto limitedBy = [](int pct) {
    return [pct](int i, int ttl) { return ttl == 3 && i % 100 < pct ? 0u : Base(ttl); };
  };
  // Hops 1 and 2 never answer, so during an outage the whole path is silent, as with Outages(1).
  // Here the break may lie at hop 3 or anywhere before it; the verdict stays local but with medium
  // confidence instead of high.
  auto firstAnswering = [](int i, int ttl) {
    bool out = (i >= 100 && i < 108) || (i >= 300 && i < 308) || (i >= 500 && i < 508);
    return ttl <= 2 || (out && ttl >= 3) ? 0u : Base(ttl);
  };
  auto bloat = [](int i, int ttl) {  // ramps of 10 rounds from hop 1 on in the periods
    // Round 36 adds 0, round 37 adds 10 ms, round 46 adds 100 ms, and round 47 falls back to 0.
    // The peak at the destination is 8.5 + 100 = 108.5 ms, the 109 in the headline. One ramp takes
    // 12 rounds, so a period of 36 holds three.
    return Base(ttl) + (Period(i) && i % 12 <= 10 ? 10'000u * static_cast<uint32_t>(i % 12) : 0u);
  };
  // Three rounds of 2.5 s make 7.5 s, shown as 8 s. The break is as clear as in Outages(5), but a
  // single short one earns medium confidence.
  auto oneShort = [](int i, int ttl) { return i >= 100 && i < 103 && ttl >= 5 ? 0u : Base(ttl); };
  for (const Case& c : std::vector<Case>{
           {"loss from hop 4, hops 2 and 3 rate-limited", 600, lossFrom4Limited, "isp", "medium",
            4, {2, 3},
            "Hop 2–3 rate-limits or hardly answers its replies, so it cannot show the loss: the "
            "problem starts somewhere between hop 1 and hop 4."},
           {"a middle hop drops its own answers", 600, ownDrops, "transit", "medium", 6, {3},
            "Hop 3 (198.51.100.1) lost 80% of its replies over the whole window but later hops did "
            "not"},
           {"latency step from hop 5", 600, latencyStep, "peering", "high", 5, {},
            "latency to shop (203.0.113.50) rose to 89 ms at the 95th percentile in the worst "
            "incident (normally 8.5 ms) where my ISP hands traffic to another network, at hop 5"},
           {"a slow hop before a latency step", 600, slowHop, "peering", "high", 5, {3},
            "Hop 3 (198.51.100.1) answers 29 ms slower than the next hop"},
           {"silent hops before the destination", 600, silentBefore, "destination", "low", 8, {},
            "Hops 6–7 do not answer, so the loss could start anywhere between hop 5 and the "
            "destination."},
           {"90% destination loss, few answers", 600, heavy, "destination", "high", 8, {},
            "90% of packets to shop (203.0.113.50) were lost at the destination itself"},
           {"noise only", 600, noise, "clean", "high", 0, {}, "lost 0.5% of 600 rounds"},
           {"rate-limited 12%", 600, limitedBy(12), "rate-limited-only", "high", 0, {3},
            "the 12% loss shown at hop 3 (198.51.100.1)"},
           {"rate-limited 4%", 600, limitedBy(4), "clean", "high", 0, {3}, "No path problem"},
           {"clean, 80 rounds", 80, limitedBy(0), "clean", "medium", 0, {}, "lost 0% of 80 rounds"},
           {"clean, 150 rounds", 150, limitedBy(0), "clean", "high", 0, {}, "lost 0% of 150 rounds"},
           {"outages at the first answering hop", 600, firstAnswering, "outage-local", "medium", 0,
            {}, "Connectivity was lost at or before hop 3 (198.51.100.1), the first hop that answers"},
           {"a single outage of 3 rounds", 600, oneShort, "outage-upstream", "medium", 0, {},
            "Connectivity was lost beyond hop 4 (198.51.100.2) for 8 s"},
           {"bufferbloat", 600, bloat, "local", "high", 1, {},
            "latency to shop (203.0.113.50) climbed in a sawtooth up to 109 ms (normally 8.5 ms) "
            "on the link from my router (hop 1) to my ISP (hop 2, 100.64.0.1), which fills up "
            "under load: the classic sign of a saturated connection (bufferbloat)."},
       }) {
    Window w(c.rounds, c.rtt);
    auto dg = diagnose(w.in);
    ASSERT_TRUE(dg) << c.name;
    EXPECT_EQ(dg->Verdict, c.verdict) << c.name;
    EXPECT_EQ(dg->Confidence, c.confidence) << c.name;
    std::vector<int> limited;
    int suspect = 0;
    // The limited list is compared in order, so this relies on HopTags running by rising TTL, as
    // the row expecting hops 2 and 3 shows.
    for (const auto& [ttl, tag] : *dg->HopTags) {
      if (tag == "rate-limited") limited.push_back(static_cast<int>(ttl));
      if (tag == "suspect") suspect = static_cast<int>(ttl);
    }
    // Outage verdicts do name a segment, as GoldenPerVerdict checks, yet no hop is tagged
    // "suspect" for them. The clean verdicts have neither.
    if (c.verdict.starts_with("outage") || c.verdict == "clean" ||
        c.verdict == "rate-limited-only") {
      EXPECT_EQ(suspect, 0) << c.name;
    } else {
      EXPECT_EQ(suspect, c.suspect) << c.name;
    }
    EXPECT_EQ(limited, c.limited) << c.name;
    // The expected text may stand in any of the three places. Joining them with line breaks keeps
    // a match from running across two entries.
    std::string all = dg->Headline;
    for (const std::string& e : *dg->Evidence) all += "\n" + e;
    for (const std::string& g : dg->Gaps) all += "\n" + g;
    EXPECT_THAT(all, HasSubstr(c.text)) << c.name;
    // Plain loss on the first link gives the same "local" verdict, so the owner, the pattern and
    // the advice are what set a saturated link apart.
    if (c.name == "bufferbloat") {
      EXPECT_EQ(dg->Suspect->Owner,
                "Your connection (the link from your router to your ISP), filled up by traffic");
      EXPECT_THAT(dg->Patterns, ::testing::Contains("bufferbloat"));
      EXPECT_THAT(*dg->NextSteps, ::testing::Contains(HasSubstr("enable SQM / Smart Queue")));
    }
  }
}

// An upstream router that answers "net unreachable" in the outage rounds
// ends the path there: the outage is seen and placed behind hop 4.
TEST(Verdicts, UnreachableAnswerIsAnOutage) {
  // Starts from a window without faults and then edits w.rounds in place. The test depends on w.in
  // seeing these edits, although in.rounds was set in the constructor.
  Window w(600, [](int, int ttl) { return Base(ttl); });
  for (int i : {100, 300, 500}) {
    for (int j = i; j < i + 8; ++j) {
      csample& cs = w.rounds[static_cast<size_t>(j)];
      // The entry for TTL n has index n - 1, so five entries end the round at hop 5 and index 4
      // below is hop 5. Hops 6 to 8, the destination among them, are absent from these rounds
      // instead of being recorded as lost.
      cs.hops.resize(5);
      cs.hops[4].kind = 3;  // "unreach" from hop 5's own address
      cs.hops[4].code = 0;
    }
  }
  auto dg = diagnose(w.in);
  ASSERT_TRUE(dg);
  EXPECT_EQ(dg->Verdict, "outage-upstream");
  // Hop 5 did send something back in those rounds, but a refusal does not count as the path
  // working. The last good hop is therefore 4, as for Outages(5).
  EXPECT_THAT(dg->Headline, StartsWith("Connectivity was lost beyond hop 4 (198.51.100.2)"));
}

// Who owns hop k, over paths with and without AS numbers and reverse names.
TEST(Verdicts, ClassifyTable) {
  // An asn of 0 with empty names means that nothing is known about the address, and the same holds
  // for an address missing from the map.
  struct Known {
    int64_t asn = 0;
    std::string asName, name;
  };
  struct Case {
    std::string name;
    std::vector<std::string> path;  // TTL 1 … the destination
    std::map<std::string, Known> known;
    int k;
    std::string cls, owner;
    // Gateway and subnets come last with empty defaults, so just the rows about private hops need
    // to give them.
    std::string gateway = {};        // from the network detection
    std::vector<std::string> nets = {};  // the machine's own subnets
  };
  const std::vector<std::string> p = {"192.168.1.1", "100.64.0.1",  "198.51.100.1",
                                      "198.51.100.2", "203.0.113.1", "203.0.113.2",
                                      "203.0.113.3",  "203.0.113.50"};
  const std::map<std::string, Known> as = {
      {"198.51.100.1", {64500, "ExampleISP"}}, {"198.51.100.2", {64500, "ExampleISP"}},
      {"203.0.113.1", {64511, "TransitNet"}},  {"203.0.113.2", {64511, "TransitNet"}},
      {"203.0.113.3", {64512, "DestNet"}},     {"203.0.113.50", {64512, "DestNet"}}};
  // The two ISP names differ on purpose in case and in the trailing dot. Both must reduce to
  // ispnet.co.uk, or hop 4 would look like a different network from hop 3.
  const std::map<std::string, Known> names = {
      {"198.51.100.1", {0, "", "cpe-1.ispnet.co.uk."}}, {"198.51.100.2", {0, "", "core1.ISPNET.co.uk"}},
      {"203.0.113.1", {0, "", "ae1.edge.transit.example"}}, {"203.0.113.2", {0, "", "x.other.example"}}};
  const std::string isp = "Your ISP (AS64500 ExampleISP)";
  for (const Case& c : std::vector<Case>{
           {"hop 1", p, as, 1, "local", "Your network"},
           {"CGNAT", p, as, 2, "isp", isp + ", carrier-grade NAT"},
           {"ISP's own AS", p, as, 4, "isp", isp},
           {"another AS after the ISP", p, as, 5, "peering",
            "The peering point between your ISP (AS64500 ExampleISP) and AS64511 TransitNet"},
           {"the destination's AS after a transit AS", p, as, 7, "destination",
            "The destination's network (AS64512 DestNet)"},
           {"a further transit hop", p, as, 6, "transit", "A transit network (AS64511 TransitNet)"},
           {"handoff to the destination's AS",
            {"192.168.1.1", "198.51.100.1", "203.0.113.3", "203.0.113.50"}, as, 3, "peering",
            "The handoff from your ISP (AS64500 ExampleISP) to the destination's network (AS64512 "
            "DestNet)"},
           {"reverse name in the ISP's domain", p, names, 4, "isp", "Your ISP (ispnet.co.uk)"},
           {"reverse name after the ISP's", p, names, 5, "peering",
            "Where your ISP (ispnet.co.uk) hands over to transit.example"},
           {"reverse name elsewhere", p, names, 6, "transit",
            "A network beyond your ISP (other.example)"},
           {"presumed ISP", p, {}, 4, "isp", "Your ISP (presumed: one of the first public hops)"},
           {"beyond the presumed ISP", p, {}, 6, "transit", "A network beyond your ISP"},
           {"the destination, nothing known", p, {}, 8, "destination", "The destination's network"},
           // Past the gateway (hop 1 when it is unknown) a private hop is
           // the ISP's, unless it lies in one of the machine's subnets.
           {"private hop past hop 1, gateway unknown",
            {"192.168.1.1", "10.0.0.1", "198.51.100.1", "203.0.113.50"}, as, 2, "isp",
            isp + ", which uses private addresses there"},
           {"private hop past the gateway",
            {"192.168.1.1", "10.0.0.1", "198.51.100.1", "203.0.113.50"}, as, 2, "isp",
            isp + ", which uses private addresses there", "192.168.1.1"},
           {"private hop that is the gateway",
            {"192.168.1.1", "10.0.0.1", "198.51.100.1", "203.0.113.50"}, as, 2, "local",
            "Your network", "[10.0.0.1]"},
           {"private hop in a local subnet",
            {"192.168.1.1", "10.0.0.1", "198.51.100.1", "203.0.113.50"}, as, 2, "local",
            "Your network", "", {"fd00::5/64", "10.0.0.77/24"}},
           {"every router private, no AS data",
            {"10.66.1.2", "10.66.2.2", "10.66.3.2", "10.66.4.2"}, {}, 3, "isp",
            "Your ISP, which uses private addresses there", "", {"10.66.1.1/24"}},
           {"ISP core numbered privately",
            {"192.168.1.1", "198.51.100.1", "10.0.0.1", "198.51.100.2", "203.0.113.50"}, as, 3,
            "isp", isp},
           {"outside text made safe", p,
            {{"198.51.100.1", {64500, "Ex\u202Eample\x1b[2J"}}, {"198.51.100.2", {64500, "x"}}}, 2,
            "isp", "Your ISP (AS64500 Example[2J), carrier-grade NAT"},
       }) {
    // Thirty rounds that all answer: the latencies do not matter here, the window just has to give
    // every hop of the row's path a reply.
    Window w(30, [](int, int ttl) { return Base(ttl); }, c.path);
    w.in.network.Gateway = c.gateway;
    w.in.localNets = c.nets;
    // Replaces Info with a lookup in the row's own table. It captures the row by reference, which
    // holds because the window is used within this iteration only.
    w.in.info = [&](const IpAddr& ip) {
      diagHopInfo h{.ip = ip.ToString()};
      if (auto it = c.known.find(h.ip); it != c.known.end()) {
        h.asn = it->second.asn, h.asName = it->second.asName, h.name = it->second.name;
      }
      return h;
    };
    // Calls classify directly instead of going through diagnose, so the test has to prepare the
    // context itself: series first, then the silent hops, then the buckets.
    dctx d(w.in);
    d.buildSeries();
    d.tagSilent();
    d.setupBuckets();
    ownerClass o = d.classify(c.k);
    EXPECT_EQ(o.cls, c.cls) << c.name;
    EXPECT_EQ(o.owner, c.owner) << c.name;
  }
}

// The result is usually the last two labels. A short second-level label under a country code adds
// a third, so x.isp.com.au keeps isp.com.au while x.example.de keeps two. A trailing dot is
// dropped and letters become lower case, but a single label comes back as it was, capitals
// included.
TEST(Verdicts, RegDomain) {
  for (auto [in, out] : std::vector<std::pair<std::string, std::string>>{
           {"a.b.example.co.uk", "example.co.uk"},
           {"core1.example.net.", "example.net"},
           {"Edge.Example.COM", "example.com"},
           {"x.isp.com.au", "isp.com.au"},
           {"x.example.de", "example.de"},        // "example" is longer than 3
           {"x.example.info", "example.info"},  // generic top-level label
           {"LocalHost", "LocalHost"},          // one label: unchanged
           {"co.uk", "co.uk"},
       }) {
    EXPECT_EQ(regDomain(in), out) << in;
  }
}

// Direction marks and control characters, the line break included, disappear without a
// replacement, while ordinary non-ASCII letters stay. A byte that is not valid UTF-8 becomes
// U+FFFD, so the result can be shown as text.
TEST(Verdicts, SafeText) {
  EXPECT_EQ(safeText("Ex\u202Eample\u2066\u200F Net\x07\n"), "Example Net");
  EXPECT_EQ(safeText("Zürich"), "Zürich");
  EXPECT_EQ(safeText("bad\xff"), "bad\uFFFD");
}

// The times of spans in the texts: to the minute, with seconds when both
// ends fall in the same minute (a 20 s outage is not "00:04 to 00:04"), with
// dates when the window spans days.
TEST(Verdicts, SpanTexts) {
  constexpr int64_t kMin = 60'000, kSec = 1000;
  // a and b are offsets in milliseconds from the window's start at midnight, and pa is the prefix
  // put before both times. The span and between columns hold the same times in the two phrasings.
  struct Case {
    int64_t a, b;
    const char* pa;
    std::string span, between;
  } const cases[] = {
      {4 * kMin + 10 * kSec, 4 * kMin + 30 * kSec, "",
       "from 00:04:10 to 00:04:30 on 1 Jan 2026", "00:04:10 and 00:04:30 on 1 Jan 2026"},
      {4 * kMin + 10 * kSec, 9 * kMin + 30 * kSec, "", "from 00:04 to 00:09 on 1 Jan 2026",
       "00:04 and 00:09 on 1 Jan 2026"},
      {4 * kMin, 5 * kMin, "about ", "from about 00:04 to about 00:05 on 1 Jan 2026",
       "about 00:04 and about 00:05 on 1 Jan 2026"},
      {(23 * 60 + 50) * kMin, (24 * 60 + 10) * kMin, "", "from 1 Jan 23:50 to 2 Jan 00:10",
       "1 Jan 23:50 and 2 Jan 00:10"},
  };
  for (const Case& c : cases) {
    diagInput in;
    in.from = kJan1;
    // The window closes 1 ms after the span does. In the last row b is 24:10, so the window
    // reaches into 2 January and each time has to carry its own date.
    in.to = kJan1 + c.b + 1;
    dctx d(in);
    // Fixes the zone to UTC so that the expected clock times hold on a machine in any time zone.
    d.tt = NewTimeText(FromUnixMillis(in.from), FromUnixMillis(in.to), Zone::Utc());
    EXPECT_EQ(d.spanText(kJan1 + c.a, kJan1 + c.b, c.pa, c.pa), c.span);
    EXPECT_EQ(d.clockPair(kJan1 + c.a, kJan1 + c.b, c.pa, " and ", c.pa), c.between);
  }
}

}  // namespace
}  // namespace tarnd::core

namespace tarnd::core {
namespace {

// A window of `n` rounds every `intervalMs` over the textbook path in which
// every probe from hop `from` on (the destination included) is lost with
// probability `p`, drawn afresh for each seed.
struct RandomLossWindow {
  std::vector<csample> rounds;
  route rt;
  diagInput in;

  // Built like Window, but with a free interval and with loss that is drawn instead of patterned.
  // It too hands out a pointer to its own route, so it must stay where it was built.
  RandomLossWindow(const std::vector<std::string>& path, int n, int64_t intervalMs, int from,
                   double p, uint32_t seed) {
    rt.id = 1;
    rt.dstTTL = static_cast<int>(path.size());
    for (const std::string& a : path) rt.ips.push_back(A(a));
    rt.dst = rt.ips.back();
    // A seed repeats the same draws in every run with one standard library. The engine's numbers
    // are fixed by the standard but the distribution's method is not, so another library may lose
    // other probes for the same seed.
    std::mt19937 rng(seed);
    std::bernoulli_distribution lost(p);
    for (int i = 0; i < n; ++i) {
      rounds.push_back(PathRound(kJan1 + i * intervalMs, rt.dstTTL, [&](int ttl) {
        // Each hop from `from` on draws for itself, so one round can lose hop 3 and still hear hop
        // 4. Hops before it use up no draw because the TTL is tested first; swapping the two
        // conditions would change every window.
        return ttl >= from && lost(rng) ? 0u : Base(ttl);
      }));
    }
    in.target.ID = "t1";
    in.target.Label = "shop";
    in.target.IntervalMs = intervalMs;
    in.cfg.Protocol = "icmp";
    in.dst = rt.dst;
    in.rounds = rounds;
    in.routes = [this](int32_t id) { return id == 1 ? &rt : nullptr; };
    in.from = kJan1;
    in.to = kJan1 + n * intervalMs + 1;
    in.info = Info;
    in.asnOn = true;
  }
};

// Steady random loss gives the same verdict and segment whatever the draw:
// the hop is decided on intervals, not on which point estimate came out
// lowest. Windows of a few hundred rounds never stray. In windows of 50 to
// 120 rounds a draw now and then shows the fault elsewhere in the counts
// themselves (hop 1 losing 5 % of 120 probes where 15 % are lost, once in
// about two thousand windows; the destination losing 1 of 48): at most one
// such draw in a hundred.
TEST(Verdicts, SteadyLossIsLocatedTheSameForEverySeed) {
  // The want column is the verdict followed by the segment's two TTLs, in the form that got is
  // printed below.
  struct Case {
    std::string name;
    std::vector<std::string> path;
    int rounds;
    int64_t intervalMs;
    int from;
    double p;
    std::string want;
  };
  const std::vector<std::string> lab = {"10.66.1.2", "100.64.0.2", "198.51.100.3",
                                        "203.0.113.10"};
  // 8 % each way on the first link loses about 15 % of every probe.
  const double firstLink = 1 - 0.92 * 0.92;
  for (const Case& c : std::vector<Case>{
           {"first link, 1 minute at 200 ms", lab, 300, 200, 1, firstLink, "local 0→1"},
           {"first link, 1 minute at 100 ms", lab, 600, 100, 1, firstLink, "local 0→1"},
           {"first link, 10 minutes at 1 s", lab, 600, 1000, 1, firstLink, "local 0→1"},
           {"first link, 2 minutes at 1 s", lab, 120, 1000, 1, firstLink, "local 0→1"},
           {"first link, 1 minute at 1 s", lab, 60, 1000, 1, firstLink, "local 0→1"},
           {"first link, 2 minutes at 2.5 s", lab, 48, 2500, 1, firstLink, "local 0→1"},
           {"beyond hop 2, 5 minutes at 1 s", lab, 300, 1000, 3, 0.2, "isp 2→3"},
           {"beyond hop 2, 1 minute at 200 ms", lab, 300, 200, 3, 0.2, "isp 2→3"},
           {"textbook path, beyond hop 3", kPath, 300, 1000, 4, 0.1, "isp 3→4"},
           {"textbook path, destination only", kPath, 300, 1000, 8, 0.1, "destination 7→8"},
       }) {
    // The short windows have 120, 60 and 48 rounds and may miss 200 / 100 = 2 times; from 300
    // rounds on no miss is allowed.
    const int seeds = 200, allowed = c.rounds >= 300 ? 0 : seeds / 100;
    int off = 0;
    for (uint32_t seed = 1; seed <= seeds; ++seed) {
      RandomLossWindow w(c.path, c.rounds, c.intervalMs, c.from, c.p, seed);
      Expected<model::Diagnosis> dg = diagnose(w.in);
      ASSERT_TRUE(dg) << c.name;
      // A diagnosis without a suspect prints -1 for both TTLs. It then counts as a miss like any
      // wrong segment instead of dereferencing nothing.
      std::string got = fmt::format("{} {}→{}", dg->Verdict, dg->Suspect ? dg->Suspect->FromTTL : -1,
                                    dg->Suspect ? dg->Suspect->ToTTL : -1);
      if (got == c.want) continue;
      // Misses within the allowance pass silently. From the first one beyond it, each is reported
      // with its seed, so the window can be rebuilt on its own.
      if (++off > allowed) {
        ADD_FAILURE() << c.name << " seed " << seed << ": " << got << "\n"
                      << ::testing::PrintToString(dg->Evidence) << "\n"
                      << dg->Headline;
      }
    }
  }
}

// An ISP that numbers its routers from private space: loss past the
// second router is the ISP's, said so in the owner, and the advice does not
// send the user to cables and routers that were clean.
TEST(Verdicts, PrivateRoutersPastTheGatewayAreTheISPs) {
  // Every address is private, the destination's too, so the kind of address alone cannot tell the
  // home network from the ISP's.
  const std::vector<std::string> path = {"10.66.1.2", "10.66.2.2", "10.66.3.2", "10.66.4.2"};
  struct Case {
    std::string name;
    std::string gateway;
    std::vector<std::string> nets;
    int from;  // the first TTL that loses
    std::string verdict;
    int64_t toTTL;
    // Whether the next steps should speak of cables or the user's router; true only where the
    // first link itself loses.
    bool homeAdvice;
  };
  for (const Case& c : std::vector<Case>{
           {"gateway unknown, no subnets", "", {}, 3, "isp", 3, false},
           {"gateway and subnet known", "10.66.1.2", {"10.66.1.1/24"}, 3, "isp", 3, false},
           {"hop 2 in a local subnet", "10.66.1.2", {"10.66.1.1/24", "10.66.2.9/24"}, 3, "isp", 3,
            false},
           {"loss on the first link", "10.66.1.2", {"10.66.1.1/24"}, 1, "local", 1, true},
       }) {
    RandomLossWindow w(path, 300, 1000, c.from, 0.2, 7);
    w.in.network.Gateway = c.gateway;
    w.in.localNets = c.nets;
    // Without a lookup there are no AS numbers or names, so ownership has to come from the
    // addresses, the gateway and the subnets. This is why the expected owner below names no AS.
    w.in.info = nullptr;
    Expected<model::Diagnosis> dg = diagnose(w.in);
    ASSERT_TRUE(dg) << c.name;
    EXPECT_EQ(dg->Verdict, c.verdict) << c.name << "\n" << dg->Headline;
    ASSERT_TRUE(dg->Suspect) << c.name;
    EXPECT_EQ(dg->Suspect->ToTTL, c.toTTL) << c.name;
    if (c.verdict == "isp") {
      EXPECT_EQ(dg->Suspect->Owner, "Your ISP, which uses private addresses there") << c.name;
      EXPECT_THAT(dg->Headline, HasSubstr("inside my ISP's network, starting at hop 3")) << c.name;
    }
    // Missing next steps are treated as an empty list, which then counts as giving no home advice.
    std::string steps = ::testing::PrintToString(dg->NextSteps.value_or(std::vector<std::string>{}));
    // A plain word search over the printed steps. The dot after "router" keeps the plural
    // "routers" from matching, so rewording the advice can change this result without any change
    // in the diagnosis.
    bool home = steps.find("cable") != std::string::npos || steps.find("router.") != std::string::npos;
    EXPECT_EQ(home, c.homeAdvice) << c.name << ": " << steps;
  }
}

}  // namespace
}  // namespace tarnd::core
