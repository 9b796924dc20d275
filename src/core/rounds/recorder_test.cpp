// Round recording: destination TTL decisions, routes, route changes, clock
// order and the destination-answer bookkeeping, on hand-made rounds.
#include "core/rounds/recorder.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace tarnd::core {
namespace {

// Dereferences the parse result directly, so the argument must be a valid address literal.
IpAddr A(const std::string& s) { return *IpAddr::Parse(s); }
IpAddr Hop(int i) { return A("10.66.1." + std::to_string(i)); }
const IpAddr kDst = A("10.66.9.9");
// A fixed start time keeps every recorded stamp, and the differences the tests compare, the same
// on each run.
const WallTime kT0 = FromUnixMillis(1'800'000'000'000);

// One answer of a scripted round: who answered at a TTL and how.
struct Ans {
  int ttl;
  uint8_t kind;  // kKind*
  IpAddr ip;
  // In milliseconds, while records hold whole microseconds: FinalOnlyRound expects 1.2345 to
  // become 1235.
  double rtt = 5;
  bool late = false;
};

// The router's last octet equals its TTL, so an address that turns up at the wrong hop is easy to
// spot in a failure.
Ans R(int ttl) { return {ttl, kKindTTL, Hop(ttl)}; }
Ans D(int ttl) { return {ttl, kKindReply, kDst}; }

hopResult HR(IpAddr ip, double rtt, uint8_t kind, int code = 0, bool lost = false, bool late = false) {
  hopResult h;
  h.ip = ip;
  h.rtt = rtt;
  h.kind = kind;
  h.code = code;
  h.lost = lost;
  h.late = late;
  return h;
}

// `ip` is the address that was probed and `res.ip` the one that answered. The two differ in the
// direct-ping test, where that mismatch makes the ping count as lost.
roundSlot Slot(int ttl, IpAddr ip, hopResult res) {
  roundSlot s;
  s.ttl = ttl;
  s.ip = ip;
  s.filled = true;
  s.res = std::move(res);
  return s;
}

// A target with a recorder whose hooks collect what they are given. The hooks capture `this`, so
// an instance must stay where it was built: a copy's recorder would still write into the
// original's vectors. `rewind` and `recover` stay empty here, and a test that needs one installs
// its own recorder.
struct Rec {
  targetRT rt;
  // The round helpers return a reference to the last element, which the next recorded round may
  // invalidate by growing the vector. Tests that need a round for longer copy it or its time
  // first.
  std::vector<csample> kept;
  std::vector<route> newRoutes;
  std::vector<model::RouteChange> changes;
  std::vector<std::string> logs;
  roundRecorder rec{hooks()};
  uint64_t seq = 0;
  WallTime now = kT0;

  recordHooks hooks() {
    recordHooks h;
    h.log = [this](LogLevel, std::string_view s) { logs.emplace_back(s); };
    h.newRoute = [this](targetRT&, const route& r) { newRoutes.push_back(r); };
    h.keep = [this](targetRT&, const csample& cs) { kept.push_back(cs); };
    h.routeChange = [this](targetRT&, const model::RouteChange& c) { changes.push_back(c); };
    return h;
  }

  Rec() {
    rt.t.Address = "host.test";
    rt.dst = kDst;
  }

  // Records a full round probing 1 … n with the given answers (others lost).
  const csample& full(int n, const std::vector<Ans>& answers, std::vector<roundSlot> direct = {}) {
    round rd;
    rd.seq = seq++;
    rd.t = now;
    rd.maxTTL = n;
    // The round carries the destination TTL known when it starts, so a change made by one round
    // shows up in the input of the next.
    rd.destTTL = rt.destTTL;
    rd.slots.resize(n);
    // Every slot starts as filled and lost, so a TTL without a scripted answer counts as probed
    // and silent rather than as not probed.
    for (int i = 0; i < n; ++i) {
      rd.slots[i].ttl = i + 1;
      rd.slots[i].filled = true;
      rd.slots[i].res.lost = true;
    }
    for (const Ans& a : answers) {
      // The TTL indexes the slots directly and must lie within 1 … n. `path` checks its
      // destination against n for this reason.
      hopResult& h = rd.slots[a.ttl - 1].res;
      // A late answer is passed on as lost and without a time, but it keeps its address, which can
      // still name the hop.
      h = HR(a.ip, a.late ? 0 : a.rtt, a.kind, 0, a.late, a.late);
    }
    rd.direct = std::move(direct);
    size_t before = kept.size();
    rec.recordRound(rt, rd, now);
    // Moving on two seconds puts each round after the previous one, so the clock-order handling
    // stays out of tests that are not about it.
    now += std::chrono::seconds(2);
    EXPECT_EQ(kept.size(), before + 1);
    return kept.back();
  }

  // A path of routers 1 … k-1 and the destination at k, probed to n;
  // routers silentFrom … silentTo do not answer.
  const csample& path(int n, int dstAt, int silentFrom = 0, int silentTo = 255) {
    std::vector<Ans> as;
    // With `silentFrom` 0 all routers answer, whatever `silentTo` says. Example: path(11, 11, 9,
    // 10) gives routers 1 … 8, silence at 9 and 10, and the destination at 11.
    for (int i = 1; i < dstAt && i <= n; ++i)
      if (silentFrom == 0 || i < silentFrom || i > silentTo) as.push_back(R(i));
    // A `dstAt` beyond n scripts a destination that does not answer, as in path(11, 99, 7):
    // routers 1 … 6 answer and 7 … 11 are silent.
    if (dstAt <= n) as.push_back(D(dstAt));
    return full(n, as);
  }

  // Routers 1 … k-1 answer, nothing from k on.
  const csample& silentFrom(int n, int k) {
    std::vector<Ans> as;
    // With k = n + 1 every probed TTL is answered by a router, which means the path goes on past
    // the last probe.
    for (int i = 1; i < k; ++i) as.push_back(R(i));
    return full(n, as);
  }
};

// Returns the TTL of the first entry flagged as destination, not its position in `hops`. 0 can
// mean "none" because probed TTLs start at 1.
int dstIndex(const csample& cs) {
  for (const chop& h : cs.hops)
    if (h.dst()) return h.ttl;
  return 0;
}

TEST(RecordRound, DestinationAnsweringIsRecordedAtItsTTL) {
  Rec r;
  const csample& cs = r.path(30, 9);
  // All 30 TTLs were probed, but the record ends at the destination: the 21 entries behind it are
  // dropped.
  ASSERT_EQ(cs.hops.size(), 9u);
  EXPECT_EQ(dstIndex(cs), 9);
  EXPECT_FALSE(cs.hops[8].lost());
  EXPECT_EQ(r.rt.destTTL, 9);
  EXPECT_EQ(r.rt.sched.track.deepest, 9);
  ASSERT_EQ(r.newRoutes.size(), 1u);
  EXPECT_EQ(r.newRoutes[0].dstTTL, 9);
  EXPECT_EQ(r.newRoutes[0].ips[8], kDst);
  EXPECT_EQ(cs.route, 1);
  EXPECT_EQ(r.rt.lastRoute, 1u);
}

TEST(RecordRound, SilentDestinationIsPlacedBehindTheDeepestAnswer) {
  Rec r;
  // Hops 1 … 6 answer, the host never does.
  for (int i = 0; i < 3; ++i) {
    const csample& cs = r.path(11, 99, 7);
    ASSERT_EQ(cs.hops.size(), 7u);
    EXPECT_EQ(dstIndex(cs), 7);
    EXPECT_TRUE(cs.hops[6].lost());
  }
  // The place at 7 is an assumption made for the record, so it must not become the target's known
  // destination TTL.
  EXPECT_EQ(r.rt.destTTL, 0);
  // Hop 6 falls silent: the place holds at 7 for 19 rounds, moves on the 20th.
  for (int i = 1; i <= 20; ++i) {
    // Routers 1 … 5 answer, which alone would put the destination at 6. The delay keeps a briefly
    // silent last router from shortening the path.
    const csample& cs = r.path(11, 99, 6);
    EXPECT_EQ(dstIndex(cs), i < 20 ? 7 : 6) << "round " << i;
  }
  // Hop 8 answers: the place moves deeper at once.
  std::vector<Ans> as;
  for (int i = 1; i <= 8; ++i) as.push_back(R(i));
  EXPECT_EQ(dstIndex(r.full(13, as)), 9);
}

TEST(RecordRound, PathGoingOnBeyondTheLastProbedTTLHasNoDestinationEntry) {
  Rec r;
  std::vector<Ans> as;
  // The deepest answer is at the last probed TTL, so the destination lies at 11 or beyond, where
  // nothing was sent. A lost entry there would report a loss that was not measured.
  for (int i = 1; i <= 10; ++i) as.push_back(R(i));
  const csample& cs = r.full(10, as);
  EXPECT_EQ(cs.hops.size(), 10u);
  EXPECT_EQ(dstIndex(cs), 0);
  EXPECT_EQ(r.rt.destTTL, 0);
}

// The destination answers deeper while the hops between are silent, which could be a lost answer
// at the old TTL as well as a longer path. How many rounds it takes to believe the move depends on
// how long ago the old TTL last answered.
TEST(RecordRound, KnownDestinationMovesDeeperOnlyAfterAStreak) {
  struct Case {
    const char* name;
    int atNineFirst;       // rounds answered at 9 before the move
    int silentBefore;      // rounds where the destination did not answer at all, after those
    int adoptAfter;        // rounds answering at 11 until 11 is adopted
  };
  const Case cases[] = {
      {"recently at 9: the 8th round in a row", 1, 0, 8},
      {"long since at 9: the 3rd round in a row", 1, 20, 3},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Rec r;
    for (int i = 0; i < c.atNineFirst; ++i) r.path(30, 9);
    ASSERT_EQ(r.rt.destTTL, 9);
    // Routers 1 … 8 answer and 9 … 11 are silent. This ages the last answer at 9 without giving
    // evidence for another TTL, so 9 stays known.
    for (int i = 0; i < c.silentBefore; ++i) r.path(11, 99, 9);
    ASSERT_EQ(r.rt.destTTL, 9);
    for (int i = 1; i <= c.adoptAfter; ++i) {
      // Hops 9 and 10 stay silent, the destination answers the probe of 11.
      const csample& cs = r.path(11, 11, 9, 10);
      if (i < c.adoptAfter) {
        // Until the move is adopted, the reply to the probe of 11 is left out and the record still
        // ends with a lost destination at 9.
        EXPECT_EQ(dstIndex(cs), 9);
        EXPECT_TRUE(cs.hops[8].lost()) << "a non-destination answer at 9 is recorded lost";
        EXPECT_EQ(cs.hops.size(), 9u);
        EXPECT_EQ(r.rt.destTTL, 9) << "round " << i;
      }
    }
    EXPECT_EQ(r.rt.destTTL, 11);
  }
}

// Cases that are settled in a single round, starting from a destination known at 9. A reply at a
// lower TTL, or a router answering at 9 itself, contradicts the old place directly, so no streak
// is needed. Plain silence at 9 contradicts nothing and keeps it.
TEST(RecordRound, DestinationAnsweringEarlierOrPathGettingLonger) {
  struct Case {
    const char* name;
    std::vector<Ans> answers;
    int wantDst;
    int64_t wantDestTTL;
  };
  auto routers = [](int to) {
    std::vector<Ans> as;
    for (int i = 1; i <= to; ++i) as.push_back(R(i));
    return as;
  };
  std::vector<Ans> earlier = routers(5);
  earlier.push_back(D(6));
  std::vector<Ans> longer = routers(9);
  longer.push_back(D(10));
  const Case cases[] = {
      {"earlier", earlier, 6, 6},
      {"longer, destination found deeper", longer, 10, 10},
      {"longer, destination not found", routers(11), 0, 0},
      {"no answer from the destination", routers(8), 9, 9},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Rec r;
    r.path(30, 9);
    // Probing ends at 11, so routers(11) answers every probe. The old TTL is then disproved with
    // no replacement found, and the known value falls back to 0.
    const csample& cs = r.full(11, c.answers);
    EXPECT_EQ(dstIndex(cs), c.wantDst);
    EXPECT_EQ(r.rt.destTTL, c.wantDestTTL);
  }
}

TEST(RecordRound, SilentHopKeepsItsAddressAndTheRoute) {
  Rec r;
  r.path(30, 5);
  std::vector<Ans> as = {R(1), R(3), R(4), D(5)};  // hop 2 silent
  const csample& cs = r.full(7, as);
  // The silent hop takes its address from the earlier route, so the path interns to the same id.
  // Without this, each lost answer would create a route with a gap and look like a route change.
  EXPECT_EQ(cs.route, 1);
  EXPECT_TRUE(cs.hops[1].lost());
  EXPECT_EQ(r.newRoutes.size(), 1u);
  // A late answer names the hop even though it counts as lost.
  std::vector<Ans> late = {R(1), {2, kKindTTL, A("10.66.7.2"), 0, true}, R(3), R(4), D(5)};
  const csample& cl = r.full(7, late);
  EXPECT_NE(cl.route, 1);
  EXPECT_TRUE(cl.hops[1].late());
}

TEST(RecordRound, AlternatingAddressIsReportedOnce) {
  Rec r;
  auto with4 = [&](const IpAddr& four) { return r.full(7, {R(1), R(2), R(3), {4, kKindTTL, four}, D(5)}); };
  const IpAddr x = Hop(4), y = A("10.66.2.4");
  with4(x);
  with4(y);
  ASSERT_EQ(r.changes.size(), 1u);
  EXPECT_EQ(r.changes[0].From, 1);
  EXPECT_EQ(r.changes[0].To, 2);
  EXPECT_EQ(r.changes[0].Changed, std::vector<int64_t>{4});
  // y appears at every third round, so neither address is away for more than two rounds. Both
  // count as known for hop 4, and switching between them reports nothing.
  for (int i = 0; i < 30; ++i) with4(i % 3 ? x : y);
  EXPECT_EQ(r.changes.size(), 1u);
  EXPECT_EQ(r.rt.changes.size(), 1u);
  // An address gone for more than 20 rounds is new again.
  for (int i = 0; i < 25; ++i) with4(x);
  // y was last seen at i = 27 of the mixed loop. Two more rounds there and the 25 above make 27
  // rounds without it, past the limit of 20.
  with4(y);
  EXPECT_EQ(r.changes.size(), 2u);
}

TEST(RecordRound, RoundEndingEarlyDoesNotReplaceTheLongerPath) {
  Rec r;
  r.silentFrom(10, 11);  // ten routers, the path goes on
  ASSERT_EQ(r.rt.lastRoute, 1u);
  ASSERT_EQ(r.rt.destTTL, 0);
  // Only hops 1 … 3 answer: the silent destination is placed at 4, and the
  // route repeats the first three addresses only.
  const csample& cs = r.silentFrom(15, 4);
  EXPECT_EQ(dstIndex(cs), 4);
  // The record refers to the route of its own round even when that route is not adopted as the
  // target's last one.
  EXPECT_EQ(cs.route, 2);
  EXPECT_EQ(r.rt.lastRoute, 1u) << "a route repeating fewer of the same addresses is not adopted";
  // Once the destination answers, its route is adopted.
  r.path(15, 4);
  // TTL 4 now holds the destination's address where route 1 has a router, so the new route is no
  // longer a mere prefix of it.
  EXPECT_EQ(r.rt.lastRoute, 3u);
}

TEST(RecordRound, FinalOnlyRound) {
  Rec r;
  r.rt.destTTL = 7;
  round rd;
  rd.finalOnly = true;
  rd.t = kT0;
  rd.destTTL = 7;
  // The slot has no real TTL (-1), so the record must take it from the round's destination TTL, 7.
  rd.slots.push_back(Slot(-1, IpAddr(), HR(A("10.66.9.10"), 1.2345, kKindReply)));
  rd.slots[0].res.mpls = {16};
  r.rec.recordRound(r.rt, rd, kT0);
  ASSERT_EQ(r.kept.size(), 1u);
  const csample& cs = r.kept[0];
  EXPECT_TRUE(cs.finalOnly());
  ASSERT_EQ(cs.hops.size(), 1u);
  // 1.2345 ms is 1234.5 µs, and the half rounds up to 1235.
  EXPECT_EQ(cs.hops[0], (chop{7, kHopDst | kHopMpls, kKindReply, 0, 1235}));
  EXPECT_EQ(cs.ips.at(7), A("10.66.9.10"));
  EXPECT_EQ(cs.mpls.at(7), std::vector<uint32_t>{16});
  ASSERT_EQ(r.newRoutes.size(), 1u);
  EXPECT_EQ(r.newRoutes[0].dstTTL, 7);
  // An answer from elsewhere is a lost destination.
  rd.t += std::chrono::seconds(1);
  // Replacing the whole result also drops the label set above. A TTL-exceeded answer comes from a
  // router on the way, so it does not prove that the destination was reached.
  rd.slots[0].res = HR(Hop(3), 3, kKindTTL);
  r.rec.recordRound(r.rt, rd, kT0);
  EXPECT_TRUE(r.kept.back().hops[0].lost());
  EXPECT_TRUE(r.kept.back().hops[0].dst());
  EXPECT_EQ(r.rt.sched.track.lastDstLost, 1);
}

TEST(RecordRound, DirectPingsCountOnlyEchoRepliesFromThePingedHop) {
  Rec r;
  r.path(30, 5);
  // Given in descending TTL order on purpose: the record is expected to hold them in ascending
  // order.
  std::vector<roundSlot> direct = {
      Slot(3, Hop(3), HR(Hop(3), 2, kKindReply)),
      Slot(2, Hop(2), HR(Hop(9), 2, kKindReply)),
  };
  const csample& cs = r.full(7, {R(1), R(2), R(3), R(4), D(5)}, direct);
  ASSERT_EQ(cs.direct.size(), 2u);
  EXPECT_EQ(cs.direct[0].ttl, 2);
  EXPECT_TRUE(cs.direct[0].lost());
  EXPECT_EQ(cs.direct[0].kind, kKindReply);
  EXPECT_FALSE(cs.direct[1].lost());
  // The address kept is the pinged one, not that of the host that answered. The key is combined
  // with kDirectIpKey so that it stays apart from the trace address at the same TTL.
  EXPECT_EQ(cs.ips.at(2 | kDirectIpKey), Hop(2));
  EXPECT_EQ(cs.ips.at(3 | kDirectIpKey), Hop(3));
}

// In order: 0.4 µs would round to 0 but is raised to 1; 1.5 µs rounds up to 2 and code 300 is cut
// to 255; 10^10 µs saturates at 2^32-1; a lost and late answer keeps its kind but neither code nor
// time.
TEST(ChopOf, RoundsAndClamps) {
  struct Case {
    hopResult res;
    chop want;
  };
  const Case cases[] = {
      {HR(Hop(1), 0.0004, kKindTTL), {1, 0, kKindTTL, 0, 1}},
      {HR(Hop(1), 0.0015, kKindTTL, 300), {1, 0, kKindTTL, 255, 2}},
      {HR(Hop(1), 1e7, kKindTTL), {1, 0, kKindTTL, 0, 4294967295u}},
      {HR(Hop(1), 0, kKindTTL, 3, true, true), {1, kHopLost | kHopLate, kKindTTL, 0, 0}},
  };
  for (const Case& c : cases) {
    roundSlot s = Slot(1, IpAddr(), c.res);
    EXPECT_EQ(chopOf(&s, 1), c.want);
  }
  // A missing slot gives a lost entry with no kind, and TTL 300 is clamped to 255.
  EXPECT_EQ(chopOf(nullptr, 300), (chop{255, kHopLost, 0, 0, 0}));
}

// A round slightly behind the newest one, or equal to it, is moved to 1 ms after it, so stored
// times keep rising. One further back, or too far ahead of the wall clock, is refused.
TEST(StoreRound, OrderAgainstTheNewestRound) {
  struct Case {
    const char* name;
    int64_t offsetMs;  // against the newest recorded round
    bool recorded;
    int64_t wantT;     // offset of the recorded time
  };
  const Case cases[] = {
      {"after", 500, true, 500},
      {"one second before", -1000, true, 1},
      {"same time", 0, true, 1},
      {"three seconds before", -3000, false, 0},
      {"from the future", 31'000 + 500, false, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Rec r;
    r.path(30, 5);
    const int64_t newest = r.kept.back().t;
    // The wall clock is set to the newest round, so each offset is also the distance from `now`.
    // Leaving it two seconds ahead would shift the future case.
    r.now = FromUnixMillis(newest);
    csample cs = r.kept.back();
    cs.t = newest + c.offsetMs;
    r.rec.storeRound(r.rt, cs, r.rt.sched.track.routes->get(cs.route), r.now);
    EXPECT_EQ(r.kept.size(), c.recorded ? 2u : 1u);
    if (c.recorded) {
      EXPECT_EQ(r.kept.back().t, newest + c.wantT);
    }
  }
}

TEST(StoreRound, ClockBehindRefusesUntilItCatchesUp) {
  Rec r;
  r.path(30, 5);
  const csample first = r.kept.back();
  // Only the stamps of the rounds lie behind; the wall clock itself does not. This separates the
  // case from a clock that went back, which the next test covers.
  r.now = first.time();
  for (int i = 0; i < 3; ++i) {
    csample cs = first;
    cs.t -= 3000;
    r.rec.storeRound(r.rt, cs, nullptr, r.now);
  }
  EXPECT_EQ(r.rt.clockBehind, 3);
  EXPECT_EQ(r.rt.err, kClockBehindError);
  EXPECT_EQ(r.logs.size(), 1u) << "warned once per period";
  csample cs = first;
  cs.t += 1000;
  // One second after the newest round is accepted, and that clears both the counter and the error,
  // although `now` has not moved.
  r.rec.storeRound(r.rt, cs, r.rt.sched.track.routes->get(1), r.now);
  EXPECT_EQ(r.rt.clockBehind, 0);
  EXPECT_EQ(r.rt.err, "");
}

TEST(StoreRound, ClockGoneBackRewindsThenRecords) {
  Rec r;
  bool rewound = false;
  recordHooks h = r.hooks();
  // The assignment notes the call and also yields true, which tells the recorder that the rewind
  // succeeded and it may go on.
  h.rewind = [&](targetRT&, WallTime) { return rewound = true; };
  r.rec = roundRecorder(h);
  r.path(30, 5);
  r.path(30, 5);
  ASSERT_EQ(r.rt.sched.track.lastDstLost, 0);
  WallTime newest = r.rt.lastSample;
  r.now = newest - std::chrono::minutes(5);
  // Recorded at its own earlier time instead of being refused or moved behind the newest round,
  // since the rewind put the later data aside.
  r.silentFrom(7, 5);
  EXPECT_TRUE(rewound);
  EXPECT_EQ(r.kept.back().t, UnixMillis(newest - std::chrono::minutes(5)));
  EXPECT_EQ(r.rt.sched.track.lastDstLost, 1) << "bookkeeping restarted with the new time";
  EXPECT_EQ(r.rt.sched.track.dstLostSince, r.kept.back().time());
}

TEST(NoteDst, StreaksAndAnswers) {
  Rec r;
  r.path(30, 5);
  WallTime answered = r.kept.back().time();
  r.silentFrom(7, 5);
  WallTime lostFrom = r.kept.back().time();
  r.silentFrom(7, 5);
  // A reference into the target, so the checks after the next round see the updated state.
  const trackState& tr = r.rt.sched.track;
  EXPECT_EQ(tr.lastDstLost, 2);
  // The start of the streak stays at its first lost round while the counter grows, and an answer
  // resets both.
  EXPECT_EQ(tr.dstLostSince, lostFrom);
  EXPECT_EQ(tr.lastDstAnswer, answered);
  r.path(7, 5);
  EXPECT_EQ(tr.lastDstLost, 0);
  EXPECT_TRUE(IsZero(tr.dstLostSince));
}

// Stored rounds served from memory, as the store would read them.
struct FakeHistory : roundHistory {
  std::vector<csample> rounds;
  void readRaw(WallTime from, WallTime to, const std::function<void(const csample&)>& fn) override {
    for (const csample& cs : rounds)
      if (cs.time() >= from && cs.time() <= to) fn(cs);
  }
  std::optional<WallTime> oldestRaw() override {
    if (rounds.empty()) return std::nullopt;
    return rounds.front().time();
  }
};

TEST(RecoverTracking, RestoresBookkeepingFromStoredRounds) {
  Rec src;
  src.path(30, 5);                      // answered, long ago
  for (int i = 0; i < 4; ++i) src.silentFrom(7, 5);  // then lost
  FakeHistory h;
  h.rounds = src.kept;

  Rec r;
  // The routes must be in the table before recoverTracking runs, since the stored rounds refer to
  // them by id.
  for (const routeRef& rr : src.rt.sched.track.routes->all()) r.rt.sched.track.routes->load(*rr);
  WallTime start = src.kept[3].time();  // replay only the last two rounds
  WallTime now = src.now;
  int inRing = 0;
  roundRecorder::recoverTracking(r.rt, h, start, now, std::chrono::hours(1),
                                 [&](const csample&, bool ring) { inRing += ring; });
  const trackState& tr = r.rt.sched.track;
  EXPECT_EQ(inRing, 2);
  EXPECT_EQ(tr.lastDstAnswer, src.kept[0].time()) << "found by looking further back";
  // The replay sees two lost rounds. The two between the last answer and `start` are counted too,
  // so the streak does not appear to begin at the restart.
  EXPECT_EQ(tr.lastDstLost, 4);
  EXPECT_EQ(tr.dstLostSince, src.kept[1].time());
  EXPECT_EQ(r.rt.lastSample, src.kept.back().time());
  EXPECT_NE(r.rt.lastRoute, 0u);
  // New routes get ids after the stored ones.
  route fresh;
  fresh.dst = kDst;
  fresh.ips = {A("10.66.5.5")};
  // The source table numbered its routes from 1 without gaps, so its length is also its highest
  // id. Reusing an id would attach old rounds to the wrong path.
  EXPECT_GT(tr.routes->intern(fresh, 0).r->id, static_cast<int32_t>(src.rt.sched.track.routes->len()));
}

TEST(RouteTable, InternsBySignature) {
  routeTable t;
  route a;
  a.dst = kDst;
  a.dstTTL = 2;
  a.ips = {Hop(1), kDst};
  route gap = a;
  gap.ips = {IpAddr(), kDst};
  EXPECT_EQ(signature(a), "10.66.9.9|2|10.66.1.1|10.66.9.9");
  // A silent hop leaves an empty field, which keeps the later addresses at their TTLs and makes
  // this a different route from `a`.
  EXPECT_EQ(signature(gap), "10.66.9.9|2||10.66.9.9");
  auto x = t.intern(a, 100);
  auto y = t.intern(a, 200);
  auto z = t.intern(gap, 300);
  EXPECT_TRUE(x.isNew);
  EXPECT_FALSE(y.isNew);
  EXPECT_EQ(x.r->id, y.r->id);
  // Interning a known path returns the existing route, and its first-seen time stays at 100.
  EXPECT_EQ(y.r->first, 100);
  EXPECT_EQ(z.r->id, 2);
  route disk = a;
  disk.id = 10;
  // The address list must differ from that of `a`, or the two would share a signature.
  disk.ips = {Hop(7)};
  t.load(disk);
  route other;
  other.dst = kDst;
  // Loading id 10 moves the counter on, so the next id is 11 and not 3.
  EXPECT_EQ(t.intern(other, 0).r->id, 11);
  EXPECT_EQ(t.len(), 4u);
  EXPECT_EQ(t.all().back()->id, 11);
}

TEST(RouteHops, UpToTheDestination) {
  route r;
  r.dst = kDst;
  r.dstTTL = 3;
  r.ips = {Hop(1), IpAddr(), kDst};
  auto hops = routeHops(r);
  ASSERT_EQ(hops.size(), 3u);
  EXPECT_EQ(hops[0].IP, "10.66.1.1");
  // A silent hop keeps its row with an empty address, so the rows still line up with the TTLs.
  EXPECT_EQ(hops[1].IP, "");
  EXPECT_TRUE(hops[2].Dst);
  EXPECT_FALSE(hops[1].Dst);
}

}  // namespace
}  // namespace tarnd::core
