// The scheduler against a scripted prober and a hand-moved clock.
#include "core/sched/scheduler.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <set>
#include <memory>
#include <string>
#include <vector>

#include "core/rounds/recorder.h"
#include "core/sched/cargo.h"
#include "probe/errors.h"

namespace tarnd::core {
namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;

IpAddr A(const std::string& s) { return *IpAddr::Parse(s); }
const WallTime kT0 = FromUnixMillis(1'800'000'000'000);

class FakeProber : public probe::Prober {
 public:
  probe::Caps caps;
  std::vector<probe::Request> sent;
  std::optional<Error> fail;
  probe::Caps Caps() const override { return caps; }
  Expected<void> Close() override { return {}; }
  Expected<void> Send(const probe::Request& r) override {
    if (fail) return Fail(*fail);
    sent.push_back(r);
    return {};
  }
};

// Scripted paths: the routers before each destination, which answers at
// the TTL after the last router.
struct Harness {
  WallTime now = kT0;
  FakeProber prober;
  std::vector<std::unique_ptr<targetRT>> targets;
  std::map<IpAddr, std::vector<IpAddr>> paths;
  std::set<IpAddr> silent;  // destinations that never answer (their routers do)
  std::vector<std::pair<targetRT*, csample>> recorded;
  std::vector<std::string> logs;
  model::Settings settings = model::DefaultSettings();
  roundRecorder rec{recordHooks{}};
  scheduler sched{hooks()};
  size_t answered = 0;  // prober.sent entries answered so far

  schedHooks hooks() {
    schedHooks h;
    h.log = [this](LogLevel, std::string_view s) { logs.emplace_back(s); };
    h.now = [this] { return now; };
    h.record = [this](targetRT& rt, const round& rd, WallTime t) { rec.recordRound(rt, rd, t); };
    return h;
  }

  Harness() {
    recordHooks rh;
    rh.keep = [this](targetRT& rt, const csample& cs) { recorded.emplace_back(&rt, cs); };
    rec = roundRecorder(rh);
    sched.setProber(&prober, prober.caps);
  }

  targetRT& add(const std::string& id, const std::string& dst, std::vector<std::string> routers,
                milliseconds phase = milliseconds(0)) {
    auto rt = std::make_unique<targetRT>();
    rt->t.ID = id;
    rt->t.Address = dst;
    rt->t.IntervalMs = 2500;
    rt->cfg = model::DefaultConfig();
    rt->dst = A(dst);
    rt->phase = phase;
    for (auto& r : routers) paths[rt->dst].push_back(A(r));
    sched.track(*rt);
    targets.push_back(std::move(rt));
    return *targets.back();
  }

  std::optional<WallTime> step() {
    sched.applySettings(settings);
    return sched.stepLocked(now);
  }

  probe::Result resultFor(const probe::Request& q) {
    probe::Result r;
    r.Tag = q.Tag;
    r.TTL = q.TTL;
    r.RTT = milliseconds(3);
    const auto& hops = paths[q.Dst];
    if (q.TTL <= static_cast<int>(hops.size())) {
      r.Kind = std::string(probe::kKindTTL);
      r.From = hops[q.TTL - 1];
    } else if (silent.count(q.Dst)) {
      r.Kind = std::string(probe::kKindTimeout);
      r.RTT = {};
    } else {
      r.Kind = std::string(probe::kKindReply);
      r.From = q.Dst;
    }
    return r;
  }

  // Answers every probe sent so far, in order or newest first.
  void answerAll(bool reversed = false) {
    std::vector<probe::Result> rs;
    for (; answered < prober.sent.size(); ++answered) rs.push_back(resultFor(prober.sent[answered]));
    if (reversed) std::reverse(rs.begin(), rs.end());
    for (auto& r : rs) sched.handleResult(r);
  }

  // Steps every millisecond for `d`, answering at once when asked to.
  void run(milliseconds d, bool answer = true) {
    for (WallTime end = now + d; now < end; now += milliseconds(1)) {
      step();
      if (answer) answerAll();
    }
  }

  std::vector<csample> roundsOf(const targetRT& rt) const {
    std::vector<csample> out;
    for (auto& [p, cs] : recorded)
      if (p == &rt) out.push_back(cs);
    return out;
  }
};

TEST(Scheduler, TargetsWithCommonFirstHopsShareProbes) {
  struct Case {
    const char* name;
    bool paris, parisCaps, share;
    uint64_t perRound;  // coalesced slots per round once routes are known
  };
  const Case cases[] = {
      {"classic", false, false, true, 3},
      {"paris without support is classic", true, false, true, 3},
      {"paris is never shared", true, true, true, 0},
      {"sharing switched off", false, false, false, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Harness h;
    h.prober.caps.ParisICMP = c.parisCaps;
    h.sched.setProber(nullptr, {});
    h.sched.setProber(&h.prober, h.prober.caps);
    h.settings.ShareHops = c.share;
    targetRT& a = h.add("ta", "10.66.9.1", {"10.66.0.1", "10.66.0.2", "10.66.0.3", "10.66.1.4"});
    targetRT& b = h.add("tb", "10.66.9.2", {"10.66.0.1", "10.66.0.2", "10.66.0.3", "10.66.2.4"},
                        milliseconds(300));
    a.cfg.Paris = b.cfg.Paris = c.paris;
    h.run(milliseconds(2500));  // first rounds: no routes yet
    EXPECT_EQ(h.sched.stats().coalesced, 0u);
    uint64_t sentBefore = h.sched.stats().sent;
    h.run(milliseconds(2500));
    EXPECT_EQ(h.sched.stats().coalesced, c.perRound);
    h.run(milliseconds(2500));
    EXPECT_EQ(h.sched.stats().coalesced, 2 * c.perRound);
    // Each round of a probes 1 … 7 (destination at 5 + 2); b joins 1 … 3.
    EXPECT_EQ(h.sched.stats().sent - sentBefore, 2 * (7 + 7 - c.perRound));
    // The shared answers reach b's rounds like its own.
    auto rb = h.roundsOf(b);
    ASSERT_EQ(rb.size(), 3u);
    for (const csample& cs : rb) {
      ASSERT_EQ(cs.hops.size(), 5u);
      EXPECT_FALSE(cs.hops[0].lost());
      EXPECT_TRUE(cs.hops[4].dst());
    }
    EXPECT_EQ(b.destTTL, 5);
  }
}

TEST(Scheduler, RoundDepthFollowsTheDestinationAndTheDeepestHop) {
  Harness h;
  targetRT& t = h.add("t", "10.66.9.1", {});
  t.cfg.MaxHops = 30;
  struct Case {
    int64_t destTTL, deepest;
    uint64_t seq;
    size_t want;
  };
  const Case cases[] = {{8, 0, 1, 10}, {0, 12, 1, 17}, {0, 12, 20, 30}, {0, 0, 1, 30}, {29, 0, 1, 30}};
  for (const Case& c : cases) {
    h.sched.dropTarget(t);
    h.prober.sent.clear();
    t.destTTL = c.destTTL;
    t.sched.track.deepest = c.deepest;
    t.seq = t.nextFinal = c.seq;
    h.now += seconds(3);
    h.run(milliseconds(1000), false);
    EXPECT_EQ(h.prober.sent.size(), c.want) << c.destTTL << " " << c.deepest << " " << c.seq;
  }
}

// Results that come slowly must not make the rounds started meanwhile probe
// the full depth: that would feed the very backlog that delays them.
TEST(Scheduler, SlowResultsDoNotDeepenRounds) {
  {
    // The first round waits for its TTL 1 probe until it expires; the
    // destination's answer to it is already there.
    Harness h;
    targetRT& t = h.add("t", "10.66.9.1", {"10.66.0.1", "10.66.0.2", "10.66.0.3"});
    t.cfg.MaxHops = 30;
    t.cfg.TimeoutMs = 1000;
    h.step();
    h.answered = 1;
    h.run(milliseconds(6500));  // rounds at 0, 2.5 and 5 s; the first is recorded after 6 s
    ASSERT_FALSE(h.roundsOf(t).empty());
    ASSERT_GT(h.prober.sent.size(), 30u);
    for (size_t i = 30; i < h.prober.sent.size(); ++i) EXPECT_LE(h.prober.sent[i].TTL, 6) << i;
    EXPECT_EQ(h.prober.sent.size(), 30u + 6 + 6);
  }
}

// A step looks only at due and changed targets; the host tells the
// scheduler about changes the way the engine does (track, dropTarget).
TEST(Scheduler, TracksTargetsThroughPauseAddressAndRemoval) {
  Harness h;
  targetRT& a = h.add("ta", "10.66.9.1", {}, milliseconds(100));
  targetRT& b = h.add("tb", "10.66.9.2", {}, milliseconds(200));
  targetRT& c = h.add("tc", "10.66.9.3", {}, milliseconds(300));
  for (targetRT* t : {&a, &b, &c}) t->t.FinalHopOnly = true;
  const IpAddr bAddr = b.dst;
  b.dst = IpAddr();  // its name is not resolved yet
  c.t.Paused = true;
  auto sentTo = [&](const IpAddr& dst) {
    return std::count_if(h.prober.sent.begin(), h.prober.sent.end(), [&](auto& q) { return q.Dst == dst; });
  };
  std::optional<WallTime> next = h.step();
  ASSERT_TRUE(next);
  EXPECT_EQ(*next, kT0 + milliseconds(100)) << "the paused target and the one without an address wait";
  h.run(milliseconds(1000));
  EXPECT_EQ(sentTo(a.dst), 1);
  EXPECT_EQ(sentTo(bAddr), 0);
  EXPECT_EQ(sentTo(c.dst), 0);

  // The address arrives: the next step places the target by its phase.
  b.dst = bAddr;
  h.step();
  EXPECT_EQ(b.nextRound, h.now + milliseconds(200));
  // Resumed as the engine resumes a target: a new phase, tracked again.
  c.t.Paused = false;
  c.nextRound = WallTime{};
  h.sched.track(c);
  h.run(milliseconds(2500));
  EXPECT_EQ(sentTo(a.dst), 2);
  EXPECT_EQ(sentTo(bAddr), 1);
  EXPECT_EQ(sentTo(c.dst), 1);

  // Paused in place: no longer counted for the next due time.
  a.t.Paused = true;
  next = h.step();
  ASSERT_TRUE(next);
  EXPECT_EQ(*next, std::min(b.nextRound, c.nextRound));
  h.run(milliseconds(2500));
  EXPECT_EQ(sentTo(a.dst), 2);

  // Removed: dropped, then destroyed; the index forgets it by itself.
  EXPECT_EQ(h.sched.tracked(), 3u);
  h.sched.dropTarget(b);
  std::erase_if(h.targets, [&](const auto& t) { return t.get() == &b; });
  EXPECT_EQ(h.sched.tracked(), 2u);
  const size_t sent = h.prober.sent.size();
  h.run(milliseconds(2500));
  EXPECT_EQ(h.prober.sent.size(), sent + 1) << "only c probes";
}

TEST(Scheduler, RateLimitSpacesProbes) {
  Harness h;
  h.settings.MaxPPS = 10;
  for (int i = 0; i < 100; ++i) {
    targetRT& t = h.add("t" + std::to_string(i), "10.66.9." + std::to_string(i + 1), {});
    t.t.FinalHopOnly = true;
  }
  std::optional<WallTime> next = h.step();
  EXPECT_EQ(h.prober.sent.size(), 10u) << "the burst";
  ASSERT_TRUE(next);
  EXPECT_EQ(*next, kT0 + milliseconds(100) + std::chrono::microseconds(1));
  h.now = *next;
  h.step();
  EXPECT_EQ(h.prober.sent.size(), 11u);
  h.now += milliseconds(50);
  h.step();
  EXPECT_EQ(h.prober.sent.size(), 11u);
  // When the next rounds come due most of the first ones are still unsent.
  h.run(milliseconds(2500));
  EXPECT_EQ(h.prober.sent.size(), 36u);
  EXPECT_GT(h.sched.stats().overscheduled, 0u);
  h.run(milliseconds(4500));
  EXPECT_DOUBLE_EQ(h.sched.pps(h.now), 10.0);
}

// A full bucket at a high rate does not go out in one step: a step sends
// at most 1,024 probes and asks to be stepped again at once for the rest.
TEST(Scheduler, OneStepSendsABoundedBatch) {
  Harness h;
  h.settings.MaxPPS = 100000;  // a burst of 20,000 tokens
  for (int i = 0; i < 3000; ++i) {
    targetRT& t = h.add("t" + std::to_string(i), "10.67." + std::to_string(i / 250) + "." + std::to_string(i % 250 + 1), {});
    t.t.FinalHopOnly = true;
  }
  std::optional<WallTime> next = h.step();
  EXPECT_EQ(h.prober.sent.size(), 1024u);
  ASSERT_TRUE(next);
  EXPECT_EQ(*next, h.now) << "the rest is due now";
  h.step();
  EXPECT_EQ(h.prober.sent.size(), 2048u);
  next = h.step();
  EXPECT_EQ(h.prober.sent.size(), 3000u);
  ASSERT_TRUE(next);
  EXPECT_GT(*next, h.now) << "nothing left to send now";
}

TEST(Scheduler, ResultsOutOfOrderRecordRoundsInOrder) {
  Harness h;
  targetRT& t = h.add("t", "10.66.9.1", {"10.66.0.1", "10.66.0.2"});
  t.t.IntervalMs = 100;
  h.run(milliseconds(300), false);  // three rounds planned and sent, none answered
  ASSERT_GE(h.prober.sent.size(), 9u);
  ASSERT_TRUE(h.recorded.empty());
  h.answerAll(true);  // newest first
  auto rs = h.roundsOf(t);
  ASSERT_EQ(rs.size(), 3u);
  EXPECT_LT(rs[0].t, rs[1].t);
  EXPECT_LT(rs[1].t, rs[2].t);
  EXPECT_EQ(rs[0].t, UnixMillis(kT0));
  // A second answer for a tag already answered is ignored.
  h.sched.handleResult(h.resultFor(h.prober.sent[0]));
  EXPECT_EQ(h.roundsOf(t).size(), 3u);
}

TEST(Scheduler, ProbeWithoutResultExpires) {
  Harness h;
  targetRT& t = h.add("t", "10.66.9.1", {"10.66.0.1"});
  t.cfg.TimeoutMs = 1000;
  h.step();
  ASSERT_EQ(h.prober.sent.size(), 1u);
  h.run(milliseconds(100), false);
  // Everything but the first probe is answered.
  const uint64_t lostTag = h.prober.sent[0].Tag;
  h.answered = 1;
  h.answerAll();
  EXPECT_TRUE(h.recorded.empty());
  EXPECT_EQ(h.sched.inflight(), 1u);
  h.run(milliseconds(6500));  // past the timeout + 5 s; later probes are answered
  EXPECT_EQ(h.sched.inflight() , 0u);
  auto rs = h.roundsOf(t);
  ASSERT_FALSE(rs.empty());
  EXPECT_TRUE(rs[0].hops[0].lost());
  EXPECT_EQ(rs[0].hops.size(), 2u);
  probe::Result late;
  late.Tag = lostTag;
  h.sched.handleResult(late);  // unknown by now: ignored
}

// Answered probes do not keep their expiry entries for the seconds until
// they would have expired; one still in flight keeps its own through that.
TEST(Scheduler, AnsweredProbesLeaveNoExpiryBehind) {
  Harness h;
  h.settings.MaxPPS = 100000;
  targetRT& lost = h.add("lost", "10.66.9.1", {"10.66.0.1"});
  lost.cfg.TimeoutMs = 1000;
  h.step();
  ASSERT_EQ(h.prober.sent.size(), 1u);
  h.answered = 1;  // never answered
  for (int i = 0; i < 40; ++i) {
    const std::string n = std::to_string(i);
    targetRT& t = h.add("f" + n, "10.67." + n + ".1", {"10.68." + n + ".1", "10.69." + n + ".1"});
    t.t.IntervalMs = 100;
  }
  h.run(milliseconds(3000));
  EXPECT_GT(h.prober.sent.size(), 3000u);
  EXPECT_LE(h.sched.expiriesHeld(), 1024u + 2 * h.sched.inflight());
  EXPECT_TRUE(h.roundsOf(lost).empty());
  h.run(milliseconds(3500));  // past the lost probe's timeout + 5 s
  auto rs = h.roundsOf(lost);
  ASSERT_FALSE(rs.empty());
  EXPECT_TRUE(rs[0].hops[0].lost());
}

TEST(Scheduler, ClockJumpRestartsRounds) {
  Harness h;
  targetRT& t = h.add("t", "10.66.9.1", {"10.66.0.1"}, milliseconds(200));
  h.run(milliseconds(300), false);
  ASSERT_FALSE(t.sched.rounds.empty());
  std::vector<probe::Request> before = h.prober.sent;
  h.now += std::chrono::minutes(10);
  h.step();
  ASSERT_EQ(h.logs.size(), 1u);
  EXPECT_EQ(h.logs[0].rfind("clock jumped by ", 0), 0u) << h.logs[0];
  EXPECT_NE(h.logs[0].find("(sleep or clock change): restarting rounds"), std::string::npos);
  EXPECT_TRUE(t.sched.rounds.empty()) << "the next round waits for the phase";
  EXPECT_EQ(t.nextRound, h.now + milliseconds(200));
  EXPECT_EQ(h.sched.inflight(), 0u);
  for (auto& q : before) h.sched.handleResult(h.resultFor(q));
  EXPECT_TRUE(h.recorded.empty()) << "answers from before the jump are dropped";
  h.answered = h.prober.sent.size();
  const WallTime jumped = h.now;
  h.run(milliseconds(1200));
  ASSERT_EQ(h.roundsOf(t).size(), 1u);
  EXPECT_EQ(h.roundsOf(t)[0].t, UnixMillis(jumped + milliseconds(200)));
}

TEST(Scheduler, SendFailureCompletesTheProbeWithTheTargetsError) {
  struct Case {
    Error err;
    std::string proto, want;
  };
  const Case cases[] = {
      {probe::Unsupported("raw sockets need root"), "udp",
       "UDP probes are not available here: this probe type is not available here: raw sockets need root"},
      {Error("probe: size 9 out of range"), "icmp", "probe: size 9 out of range"},
  };
  for (const Case& c : cases) {
    Harness h;
    targetRT& t = h.add("t", "10.66.9.1", {});
    t.cfg.Protocol = c.proto;
    t.t.FinalHopOnly = true;
    h.prober.fail = c.err;
    h.step();
    EXPECT_EQ(t.err, c.want);
    auto rs = h.roundsOf(t);
    ASSERT_EQ(rs.size(), 1u) << "a refused probe never blocks its round";
    EXPECT_TRUE(rs[0].hops[0].lost());
  }
}

TEST(Scheduler, RequestFields) {
  Harness h;
  h.prober.caps.ParisUDP = true;
  h.sched.setProber(nullptr, {});
  h.sched.setProber(&h.prober, h.prober.caps);
  targetRT& t = h.add("t0123456789ab", "10.66.9.1", {});
  t.cfg.Protocol = "udp";
  t.cfg.Port = 33434;
  t.cfg.PortEnd = 33435;
  t.cfg.Cargo = "id=\\SEQNUM\\x00";
  t.cfg.Interface = "10.66.0.7";
  t.t.FinalHopOnly = true;
  t.t.IntervalMs = 100;
  h.run(milliseconds(300));
  ASSERT_EQ(h.prober.sent.size(), 3u);
  std::vector<int> ports;
  for (auto& q : h.prober.sent) ports.push_back(q.Port);
  EXPECT_EQ(ports, (std::vector<int>{33434, 33435, 33434}));
  const probe::Request& q = h.prober.sent[0];
  EXPECT_EQ(q.TTL, 64);
  EXPECT_EQ(q.FlowID, 0) << "paris is off";
  EXPECT_EQ(q.Src, A("10.66.0.7"));
  EXPECT_EQ(q.Iface, "");
  std::vector<uint8_t> want = {'i', 'd', '='};
  for (char c : std::to_string(q.Tag)) want.push_back(static_cast<uint8_t>(c));
  want.push_back(0);
  EXPECT_EQ(q.Payload, want);
  // With paris: constant port and a flow id from the target id.
  t.cfg.Paris = true;
  h.run(milliseconds(100));
  const probe::Request& p = h.prober.sent.back();
  EXPECT_EQ(p.Port, 33434);
  uint32_t f = 40389;
  for (char c : std::string("t0123456789ab")) f = ((f ^ static_cast<uint8_t>(c)) * 403) % 65536;
  EXPECT_EQ(p.FlowID, static_cast<uint16_t>(f | 1));
}

TEST(Cargo, Escapes) {
  struct Case {
    std::string pattern;
    std::vector<uint8_t> want;
  };
  auto B = [](std::string s) { return std::vector<uint8_t>(s.begin(), s.end()); };
  const Case cases[] = {
      {"id=\\SEQNUM\\x00", {'i', 'd', '=', '4', '2', 0}},
      {"\\SAMPLENUM/\\HOPNUM", B("7/3")},
      {"\\65\\066\\300\\9x", {65, 66, 255, 9, 'x'}},
      {"a\\\\b\\n\\r\\t", B("a\\b\n\r\t")},
      {"\\q\\x4\\", B("\\q\\x4\\")},
  };
  for (const Case& c : cases) EXPECT_EQ(expandCargo(c.pattern, 7, 42, 3), c.want) << c.pattern;
}

TEST(Scheduler, ProbeClassAndKeys) {
  Harness h;
  targetRT& t = h.add("tx", "10.66.9.1", {"10.66.0.1", "10.66.0.2"});
  t.cfg.Cargo = "ab";
  t.cfg.Protocol = "tcp";
  t.cfg.Port = 443;
  t.cfg.DF = true;
  t.cfg.Interface = "eth0";
  EXPECT_EQ(h.sched.probeClass(t), "tcp|eth0|s56df|t3000|p443|c" + std::to_string(fnv1a64("ab")) + "|");
  EXPECT_EQ(h.sched.directKey(t, A("10.66.0.2")), "direct|eth0|s56|t3000df|10.66.0.2");
  route r;
  r.dst = t.dst;
  r.dstTTL = 3;
  r.ips = {A("10.66.0.1"), A("10.66.0.2"), t.dst};
  t.lastRoute = static_cast<uint64_t>(t.sched.track.routes->intern(r, 0).r->id);
  h.sched.applySettings(h.settings);
  auto keys = h.sched.prefixKeys(t, 5);
  std::string base = h.sched.probeClass(t) + "4";
  EXPECT_EQ(keys, (std::vector<std::string>{"", base + "|10.66.0.1", base + "|10.66.0.1|10.66.0.2", "", "", ""}));
}

// Recorded rounds are reused for the rounds planned after them, also by
// other targets: a final-hop-only target whose destination stays silent,
// planned right after a traced target with a direct ping, must record
// nothing but its one lost entry.
TEST(Scheduler, ReusedRoundsCarryNothingOver) {
  Harness h;
  targetRT& a = h.add("ta", "10.66.9.1", {"10.66.0.1", "10.66.0.2"});
  a.t.DirectHops = {1};
  targetRT& b = h.add("tb", "10.66.9.2", {}, milliseconds(300));
  b.t.FinalHopOnly = true;
  h.silent.insert(b.dst);
  h.run(milliseconds(7500));
  auto ra = h.roundsOf(a), rb = h.roundsOf(b);
  ASSERT_EQ(ra.size(), 3u);
  ASSERT_EQ(rb.size(), 3u);
  EXPECT_EQ(ra[2].hops.size(), 3u);
  EXPECT_EQ(ra[2].direct.size(), 1u) << "the direct ping follows the first route";
  for (const csample& cs : rb) {
    ASSERT_EQ(cs.hops.size(), 1u);
    EXPECT_TRUE(cs.hops[0].lost());
    EXPECT_TRUE(cs.hops[0].dst());
    EXPECT_TRUE(cs.direct.empty());
    EXPECT_TRUE(cs.ips.empty());
    EXPECT_TRUE(cs.mpls.empty());
  }
}

// A record goes back to its pool when the last reference goes and comes
// out again as if new: nothing of the probe before it (result, key,
// subscribers, state) may reach the next one.
TEST(ProbePool, RecycledRecordStartsClean) {
  probePool pool;
  targetRT rt;
  round rd;
  probeRec* first = nullptr;
  {
    probePtr p = pool.make();
    first = p.get();
    probePtr other = p;
    p->tag = 7;
    p->done = p->queued = p->inflight = true;
    p->subs.push_back(sub{&rt, &rd, 3, false});
    p->key = makeShareKey("k");
    p->res.lost = true;
    p->res.mpls = {16};
    probe::Request q;
    q.Dst = A("10.0.0.1");
    q.Proto = "gre";
    q.Iface = "eth0";
    p->setRequest(q);
    p.reset();
    EXPECT_EQ(pool.spare(), 0u) << "still referenced";
  }
  EXPECT_EQ(pool.spare(), 1u);
  probePtr q = pool.make();
  ASSERT_EQ(q.get(), first) << "the record is reused";
  EXPECT_EQ(q->tag, 0u);
  EXPECT_FALSE(q->done || q->queued || q->inflight);
  EXPECT_TRUE(q->subs.empty());
  EXPECT_TRUE(q->key.empty());
  EXPECT_FALSE(q->res.lost);
  EXPECT_TRUE(q->res.mpls.empty());
  EXPECT_EQ(q->extra, nullptr);
  EXPECT_FALSE(q->dst.valid());
  EXPECT_EQ(q->refs, 1u);
}

}  // namespace
}  // namespace tarnd::core
