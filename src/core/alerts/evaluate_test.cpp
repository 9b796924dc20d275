/*
 * Drives the alert engine round by round and checks the states, events and queued actions that
 * come out. Feed holds one target; its round() builds a route and a sample, stores them in `rt`,
 * calls the engine and then moves the clock on 2.5 s. The tests link alerts through the target's
 * Alerts list before feeding rounds. State that round() leaves alone, such as the count of lost
 * destination answers, is set by hand.
 */
#include <gtest/gtest.h>

#include "core/alerts/alert_engine.h"
#include "core/rounds/recorder.h"
#include "core/text/wall_text.h"

namespace tarnd::core {
namespace {

using namespace std::chrono_literals;
using model::Alert;

const WallTime kT0 = WallTime(std::chrono::seconds(1'765'000'000));
// Dereferences the parse result unchecked, so `s` must be a valid address literal.
IpAddr A(const char* s) { return *IpAddr::Parse(s); }

// A target whose rounds are fed by hand: each round follows a route (hop
// addresses, the destination last) with every hop answering in `ms`.
struct Feed {
  Feed() {
    rt.t.ID = "t1";
    rt.t.Address = "198.51.100.1";
    rt.recent = ring::forStore(false);
    alertEnv env;
    env.logEvent = [this](model::AlertEvent ev) { events.push_back(ev.State + " " + ev.Hop + ": " + ev.Message); };
    al = std::make_unique<alertEngine>(env);
  }
  void round(std::vector<const char*> hops, double ms, bool dstAnswers = true) {
    route r;
    for (const char* h : hops) r.ips.push_back(A(h));
    r.dst = A("198.51.100.1");
    r.dstTTL = static_cast<int>(hops.size()) + 1;
    r.ips.push_back(r.dst);
    routeRef ref = rt.sched.track.routes->intern(r, UnixMillis(now)).r;
    csample cs;
    cs.t = UnixMillis(now);
    cs.route = ref->id;
    for (int ttl = 1; ttl <= r.dstTTL; ++ttl) {
      chop h{.ttl = static_cast<uint8_t>(ttl), .kind = 1, .rtt = static_cast<uint32_t>(ms * 1000)};
      if (ttl == r.dstTTL) {
        h.fl = kHopDst;
        // A fresh record drops the kind and rtt set above, so a lost destination carries no
        // round-trip time.
        if (!dstAnswers) h = chop{.ttl = h.ttl, .fl = kHopDst | kHopLost};
      }
      cs.hops.push_back(h);
    }
    // The sample, route id and detector are brought up to date before onRound, which is handed
    // this state; the clock moves only afterwards, so the sample and the evaluation share one
    // time.
    rt.recent.push(cs);
    rt.lastRoute = static_cast<uint64_t>(ref->id);
    if (!rt.sched.track.firstRoute) rt.sched.track.firstRoute = ref;
    rt.sched.track.detector.observe(ref);
    al->onRound(rt, alerts, now);
    now += 2500ms;
  }
  std::map<std::string, std::pair<int64_t, std::string>> byHop() {
    std::map<std::string, std::pair<int64_t, std::string>> out;
    for (const AlertState& s : al->states(alerts)) out[s.Hop] = {s.Failed, s.Condition};
    return out;
  }

  targetRT rt;
  std::vector<Alert> alerts;
  std::vector<std::string> events;
  std::unique_ptr<alertEngine> al;
  WallTime now = kT0;
};

TEST(AlertEvaluation, HopInstanceFollowsItsAddressToAnotherTTL) {
  Feed f;
  f.alerts = {{.ID = "a1", .Name = "slow hop", .Enabled = true, .Condition = "latency-time",
               .Seconds = 600, .OverMs = 100, .Percent = 50, .Mask = "10.0.0.2"}};
  f.rt.t.Alerts = {"a1"};
  // All four rounds are over the limit, yet a single firing event is expected: an instance that is
  // already firing logs nothing new.
  for (int i = 0; i < 4; ++i) f.round({"10.0.0.1", "10.0.0.2"}, 200);
  EXPECT_EQ(f.events, std::vector<std::string>{"firing 10.0.0.2: 198.51.100.1 hop 2 (10.0.0.2): "
                                               "100% of the last 10 min over 100 ms or lost (limit 50%)"});
  // A new hop in front: the address answers at TTL 3 now, and the window
  // still holds its rounds at TTL 2. 4 of 7 rounds over the limit: firing.
  for (int i = 0; i < 3; ++i) f.round({"10.0.0.1", "10.0.0.9", "10.0.0.2"}, 20);
  EXPECT_EQ(f.byHop().at("10.0.0.2").first, 4);
  EXPECT_EQ(f.events.size(), 1u);
  // 4 of 8 is not above 50%.
  f.round({"10.0.0.1", "10.0.0.9", "10.0.0.2"}, 20);
  for (const AlertState& s : f.al->states(f.alerts)) EXPECT_EQ(s.Hop, "10.0.0.2");
  ASSERT_EQ(f.events.size(), 2u);
  // The 44 characters end inside the address, just after "hop 3": the clearing message names the
  // current TTL, and the percentage text stays out of the comparison.
  EXPECT_EQ(f.events[1].substr(0, 44), "cleared 10.0.0.2: 198.51.100.1 hop 3 (10.0.0");

  // The address leaves the route: kept while the change detector saw it in
  // its last rounds, then closed.
  f.alerts[0].Percent = 0;  // fire on anything over the limit
  // With 5 of 9 rounds over the limit and a limit of 0%, the instance fires again; emptying the
  // events then leaves only what the closing logs.
  f.round({"10.0.0.1", "10.0.0.2"}, 200);
  f.events.clear();
  int rounds = 0;
  // The cap of 40 ends the loop if the instance never closes. The expected 20 rounds span 50 s,
  // far inside the 600 s window, so the closing cannot come from old samples ageing out.
  while (f.al->instances() > 0 && rounds < 40) {
    f.round({"10.0.0.1", "10.0.0.7"}, 20);
    ++rounds;
  }
  EXPECT_EQ(rounds, 20);
  ASSERT_EQ(f.events.size(), 1u);
  EXPECT_NE(f.events[0].find("(the hop is no longer in the route)"), std::string::npos) << f.events[0];
}

TEST(AlertEvaluation, StarMaskWatchesEveryHopButTheDestination) {
  Feed f;
  f.alerts = {{.ID = "a1", .Name = "j", .Enabled = true, .Condition = "jitter", .Seconds = 300,
               .Value = 30, .Mask = "*"},
              {.ID = "a2", .Name = "m", .Enabled = true, .Condition = "mos", .Seconds = 600,
               .Value = 4, .MinSamples = 5, .Mask = "10.0.0.0/24"}};
  f.rt.t.Alerts = {"a1", "a2", "a-gone"};
  f.round({"10.0.0.1", "192.0.2.5", "10.0.0.3"}, 10);
  std::vector<std::string> keys;
  for (const AlertState& s : f.al->states(f.alerts)) keys.push_back(s.Alert + "@" + s.Hop);
  EXPECT_EQ(keys, (std::vector<std::string>{"a1@10.0.0.1", "a1@10.0.0.3", "a1@192.0.2.5",
                                            "a2@10.0.0.1", "a2@10.0.0.3"}));
  for (const AlertState& s : f.al->states(f.alerts)) {
    // One round is too little for either alert: jitter still reports none, and mos waits for its
    // MinSamples.
    EXPECT_EQ(s.Condition, s.Alert == "a1" ? "no rounds yet" : "waiting for 5 rounds");
  }
}

TEST(AlertEvaluation, Conditions) {
  struct Case {
    Alert a;
    bool dstAnswers;
    // Exact condition text; when empty, only `firing` is checked.
    std::string desc;
    bool firing;
  };
  // Each case sees four rounds of 50 ms with the destination at TTL 3, answering or lost. The
  // first case looks at the last 3 rounds, all lost, which passes its limit of 2. The second asks
  // for 100 rounds but has 4, all over 40 ms, and 4 stays below 20.
  const Case cases[] = {
      {{.Condition = "latency-count", .Samples = 3, .Count = 2, .OverMs = 9999}, false,
       "3 of the last 3 rounds lost (limit 2)", true},
      {{.Condition = "latency-count", .Samples = 100, .Count = 20, .OverMs = 40}, true,
       "4 of the last 4 rounds over 40 ms or lost (limit 20)", false},
      {{.Condition = "mos", .Seconds = 600, .Value = 4, .MinSamples = 2}, true,
       "MOS 4.38 (limit 4.00)", false},
      {{.Condition = "quality", .Seconds = 300, .Profile = "voip", .Level = "fair"}, false,
       "", true},
      // A profile that is not built in rates with the first one.
      {{.Condition = "quality", .Seconds = 300, .Profile = "conference", .Level = "fair"}, false,
       "VoIP quality poor: loss 100% ≥ 3% (poor for VoIP)", true},
      {{.Condition = "ip-in-route", .IP = "10.0.0.0", .Mask = "255.255.255.0"}, true,
       "10.0.0.2 is in the route at hop 2", true},
      {{.Condition = "ip-in-route", .IP = "10.9.0.0/16"}, true, "10.9.0.0/16 is not in the route",
       false},
      {{.Condition = "route-changed"}, true, "the route matches the first route", false},
      {{.Condition = "new-asn"}, true, "AS numbers unknown (turn on ASN lookup)", false},
  };
  for (const Case& c : cases) {
    Feed f;
    Alert a = c.a;
    a.ID = "a1";
    a.Name = "n";
    a.Enabled = true;
    f.alerts = {a};
    f.rt.t.Alerts = {"a1"};
    for (int i = 0; i < 4; ++i) f.round({"192.0.2.1", "10.0.0.2"}, 50, c.dstAnswers);
    std::vector<AlertState> st = f.al->states(f.alerts);
    // The assertion leaves the test on a mismatch, so st[0] below is not read from an empty list.
    ASSERT_EQ(st.size(), 1u) << a.Condition;
    if (!c.desc.empty()) EXPECT_EQ(st[0].Condition, c.desc) << a.Condition;
    EXPECT_EQ(st[0].Firing, c.firing) << a.Condition << ": " << st[0].Condition;
  }
}

TEST(AlertEvaluation, UnreachableCountsFromTheFirstSilentRound) {
  Feed f;
  f.alerts = {{.ID = "a1", .Name = "down", .Enabled = true, .Condition = "unreachable", .Seconds = 30}};
  f.rt.t.Alerts = {"a1"};
  f.rt.sched.track.lastDstLost = 2;
  // round() does not maintain the loss count or its start, so both are set here. The first round
  // is judged at 29 s, one short of the limit; the clock then advances 2.5 s, and the second is
  // judged at 31.5 s and fires.
  f.rt.sched.track.dstLostSince = f.now - 29s;
  f.round({"10.0.0.1"}, 5, false);
  EXPECT_EQ(f.al->states(f.alerts)[0].Condition, "no answer from the destination for 29 s (2 rounds)");
  EXPECT_FALSE(f.al->states(f.alerts)[0].Firing);
  f.rt.sched.track.lastDstLost = 3;
  f.round({"10.0.0.1"}, 5, false);
  EXPECT_TRUE(f.al->states(f.alerts)[0].Firing);
  f.rt.sched.track.lastDstLost = 0;
  f.round({"10.0.0.1"}, 5);
  EXPECT_EQ(f.al->states(f.alerts)[0].Condition, "the destination answers");
  EXPECT_FALSE(f.al->states(f.alerts)[0].Firing);
}

// The variables a hop instance's action is queued with: the hop as the
// watched host, the destination beside it, the statistics and the newest
// rounds of the hop's series.
TEST(AlertEvaluation, VariablesOfAHopInstance) {
  Feed f;
  f.rt.t.Label = "uplink";
  f.rt.dst = A("198.51.100.1");
  f.rt.destTTL = 3;
  f.alerts = {{.ID = "a1", .Name = "slow hop", .Enabled = true, .Condition = "latency-time",
               .Seconds = 600, .OverMs = 100, .Percent = 50, .Mask = "10.0.0.2",
               .Actions = std::vector<model::Action>{{.Type = "notify", .When = "each-firing"}}}};
  f.rt.t.Alerts = {"a1"};
  // The fraction of 200.04 ms must vanish from Latency and HistoryData, which both print 200.
  for (int i = 0; i < 3; ++i) f.round({"10.0.0.1", "10.0.0.2"}, 200.04);
  std::vector<pendingAction> due = f.al->takePending();
  ASSERT_EQ(due.size(), 3u);  // one per round, each with the variables of its time
  EXPECT_EQ(due[0].vars["ConditionFailedCount"], "1");
  TemplateVars& v = due[2].vars;
  EXPECT_EQ(v["Host.IPAddress"], "10.0.0.2");
  EXPECT_EQ(v["Host.TTL"], "2");
  EXPECT_EQ(v["Host.HostID"], "t1#2");
  EXPECT_EQ(v["Host.FullDisplayName"], "10.0.0.2");
  EXPECT_EQ(v["Hop"], "10.0.0.2 (hop 2)");
  EXPECT_EQ(v["DestinationHost.FullDisplayName"], "uplink (198.51.100.1)");
  EXPECT_EQ(v["DestinationHost.TTL"], "3");
  EXPECT_EQ(v["State"], "firing");
  EXPECT_EQ(v["Latency"], "200");
  EXPECT_EQ(v["PacketLoss"], "0");
  EXPECT_EQ(v["ConditionFailedCount"], "3");
  EXPECT_EQ(v["Message"], "uplink hop 2 (10.0.0.2): " + v["Condition"]);
  std::string history;
  // Oldest first, one line per round at 0, 2.5 and 5 s after kT0.
  for (int i = 0; i < 3; ++i) history += WallText(kT0 + i * 2500ms, kSecondsClock) + "  200 ms\n";
  EXPECT_EQ(v["HistoryData"], history);
}

}  // namespace
}  // namespace tarnd::core
