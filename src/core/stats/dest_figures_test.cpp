// The destination figures read where the ring holds its rounds (destAcc
// over ring::forEach) and kept running (ring::destIn with totalsHop) agree
// with the figures computed over copies of the same window's rounds, as the
// window slides over losses, outages, route changes, gaps, rounds that age
// out or are pushed out of a full ring, a clock that goes back, and a reset.
#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <string>
#include <vector>

#include "core/history/ring.h"
#include "core/stats/hop_acc.h"
#include "core/stats/trace_stats.h"

namespace tarnd::core {
namespace {

constexpr int64_t kWindowMs = 600'000;
constexpr int64_t kT0 = 1'768'046'400'000;

IpAddr A(const char* s) { return *IpAddr::Parse(s); }

// Two routes to the same destination; the second reaches it one hop deeper.
const std::map<int32_t, route>& Routes() {
  static const std::map<int32_t, route> routes = {
      {1, route{.id = 1, .dstTTL = 3, .dst = A("192.0.2.1"),
                .ips = {A("10.0.0.1"), A("10.0.0.2"), A("192.0.2.1")}}},
      {2, route{.id = 2, .dstTTL = 4, .dst = A("192.0.2.1"),
                .ips = {A("10.0.0.1"), A("10.0.1.2"), A("10.0.1.3"), A("192.0.2.9")}}},
  };
  return routes;
}

const route* Lookup(int32_t id) {
  auto it = Routes().find(id);
  return it != Routes().end() ? &it->second : nullptr;
}

// What a round looks like, decided from its index.
struct RoundShape {
  bool lost = false;         // the destination probe was lost
  bool noDst = false;        // the round never reached the destination
  bool finalOnly = false;    // only the final hop was probed
  int32_t route = 1;
  bool otherAddr = false;    // the destination answered from an address of its own
};

csample MakeRound(int64_t t, int i, const RoundShape& s) {
  csample cs;
  cs.t = t;
  cs.route = s.route;
  const int dstTTL = s.route == 2 ? 4 : 3;
  const uint32_t rtt = 2000 + static_cast<uint32_t>((i * 7919) % 3001);
  if (s.finalOnly) {
    cs.fl = kSampleFinalOnly;
    cs.hops.push_back(chop{.ttl = static_cast<uint8_t>(dstTTL),
                           .fl = static_cast<uint8_t>(kHopDst | (s.lost ? kHopLost : 0)),
                           .rtt = s.lost ? 0 : rtt});
    return cs;
  }
  for (int ttl = 1; ttl <= dstTTL; ++ttl) {
    chop h{.ttl = static_cast<uint8_t>(ttl), .kind = 1, .rtt = static_cast<uint32_t>(500 * ttl)};
    if (ttl == dstTTL) {
      if (s.noDst) {
        h.fl = kHopLost;
        h.rtt = 0;
      } else {
        h.fl = kHopDst;
        h.kind = 2;
        h.rtt = rtt;
        if (s.lost) {
          h.fl |= kHopLost;
          h.rtt = 0;
        }
      }
    }
    cs.hops.push_back(h);
  }
  if (s.otherAddr && !s.lost && !s.noDst) cs.ips[static_cast<uint8_t>(dstTTL)] = A("192.0.2.77");
  return cs;
}

// One step of a case: push a round (with its shape) or reset the ring.
struct Event {
  int64_t t = 0;  // ms after kT0
  RoundShape shape;
  bool reset = false;
};

struct Case {
  std::string name;
  int ringN = kRingPersistentMaxN;
  int64_t ringMs = kRingPersistentMaxMs;
  std::vector<Event> events;
  // Query times (ms after kT0) after the events up to and including the
  // one at the same index are pushed; every event is followed by queries
  // at its own time and at `extra` further times.
  std::vector<int64_t> extra;
};

// Rounds every `every` ms over [from, to), shaped by `shape(i)`.
void Rounds(std::vector<Event>& out, int64_t from, int64_t to, int64_t every,
            const std::function<RoundShape(int)>& shape) {
  int i = static_cast<int>(out.size());
  for (int64_t t = from; t < to; t += every, ++i) out.push_back(Event{.t = t, .shape = shape(i)});
}

std::vector<Case> Cases() {
  std::vector<Case> cases;
  auto steady = [](int) { return RoundShape{}; };
  {
    Case c{.name = "steady answers, then ageing out"};
    Rounds(c.events, 0, 900'000, 2500, steady);
    c.extra = {1'000'000, 1'400'000, 1'499'999, 1'500'000, 1'500'001, 2'000'000};
    cases.push_back(c);
  }
  {
    Case c{.name = "scattered loss"};
    Rounds(c.events, 0, 1'200'000, 1000, [](int i) { return RoundShape{.lost = i % 7 == 3}; });
    c.extra = {1'300'000, 1'800'000};
    cases.push_back(c);
  }
  {
    Case c{.name = "outage then recovery"};
    Rounds(c.events, 0, 300'000, 2500, steady);
    Rounds(c.events, 300'000, 420'000, 2500, [](int) { return RoundShape{.lost = true}; });
    Rounds(c.events, 420'000, 1'300'000, 2500, steady);
    c.extra = {1'320'000, 1'900'000};
    cases.push_back(c);
  }
  {
    Case c{.name = "route changes, final-only rounds, other addresses, no destination"};
    Rounds(c.events, 0, 1'500'000, 1500, [](int i) {
      return RoundShape{.lost = i % 11 == 0,
                        .noDst = i % 13 == 5,
                        .finalOnly = i % 5 == 1,
                        .route = (i / 40) % 2 == 0 ? 1 : 2,
                        .otherAddr = i % 9 == 2};
    });
    c.extra = {1'600'000, 2'000'000, 2'200'000};
    cases.push_back(c);
  }
  {
    Case c{.name = "gaps longer than the window"};
    Rounds(c.events, 0, 200'000, 2500, [](int i) { return RoundShape{.lost = i % 4 == 0}; });
    Rounds(c.events, 1'000'000, 1'100'000, 2500, steady);
    Rounds(c.events, 1'900'000, 1'910'000, 2500, [](int) { return RoundShape{.lost = true}; });
    c.extra = {1'950'000, 2'600'000};
    cases.push_back(c);
  }
  {
    Case c{.name = "full ring drops rounds still inside the window", .ringN = 100};
    Rounds(c.events, 0, 900'000, 1000, [](int i) { return RoundShape{.lost = i % 6 == 0}; });
    c.extra = {950'000};
    cases.push_back(c);
  }
  {
    Case c{.name = "short ring span", .ringN = 1000, .ringMs = 300'000};
    Rounds(c.events, 0, 900'000, 2000, [](int i) { return RoundShape{.lost = i % 5 == 0}; });
    c.extra = {950'000, 1'300'000};
    cases.push_back(c);
  }
  {
    Case c{.name = "clock went back: queries before held rounds"};
    Rounds(c.events, 0, 900'000, 2500, [](int i) { return RoundShape{.lost = i % 3 == 0}; });
    c.extra = {400'000, 899'999, 100'000, -5'000, 700'000, 1'000'000};
    cases.push_back(c);
  }
  {
    Case c{.name = "reset, then a new history"};
    Rounds(c.events, 0, 500'000, 2500, [](int i) { return RoundShape{.lost = i % 4 == 1}; });
    c.events.push_back(Event{.t = 500'000, .reset = true});
    Rounds(c.events, 501'000, 900'000, 2500, [](int i) { return RoundShape{.lost = i % 9 == 1}; });
    c.extra = {1'000'000};
    cases.push_back(c);
  }
  return cases;
}

// The figures as computed before the ring kept totals: over copies of the
// window's rounds, nothing at all for an empty window.
model::Hop Copied(const ring& r, int64_t nowMs) {
  std::vector<csample> rounds;
  r.forEach(nowMs - kWindowMs, nowMs + 1, [&](const csample& s) { rounds.push_back(s); });
  if (rounds.empty()) return {};
  return destStats(rounds, Lookup);
}

model::Hop InPlace(const ring& r, int64_t nowMs) {
  const RouteLookup routes = Lookup;
  destAcc a(routes);
  bool any = false;
  r.forEach(nowMs - kWindowMs, nowMs + 1, [&](const csample& cs) {
    any = true;
    a.add(cs);
  });
  return any ? a.hop() : model::Hop{};
}

TEST(DestFigures, InPlaceAndRunningMatchCopiedRounds) {
  for (const Case& c : Cases()) {
    SCOPED_TRACE(c.name);
    ring r(c.ringN, c.ringMs);
    int checked = 0;
    auto check = [&](int64_t at) {
      const int64_t nowMs = kT0 + at;
      SCOPED_TRACE(at);
      const model::Hop want = Copied(r, nowMs);
      ASSERT_EQ(InPlace(r, nowMs), want);
      const model::Hop brief = totalsHop(r.destIn(nowMs - kWindowMs, nowMs + 1), 0);
      ASSERT_EQ(brief.Count, want.Count);
      ASSERT_EQ(brief.Lost, want.Lost);
      ASSERT_EQ(brief.PL, want.PL);
      ASSERT_EQ(brief.Avg, want.Avg);
      ASSERT_EQ(brief.Cur, want.Cur);
      ++checked;
    };
    for (size_t i = 0; i < c.events.size(); ++i) {
      const Event& ev = c.events[i];
      if (ev.reset) {
        r.clear();
      } else {
        r.push(MakeRound(kT0 + ev.t, static_cast<int>(i), ev.shape));
      }
      // A tick's worth of queries: at the round, and a second later.
      check(ev.t);
      check(ev.t + 1000);
      if (HasFatalFailure()) return;
    }
    for (int64_t at : c.extra) check(at);
    EXPECT_GT(checked, 0);
  }
}

TEST(DestFigures, WindowFiguresAreTheFiguresOfItsProbes) {
  // A fixed window with known figures, so agreement above is not
  // agreement on a wrong answer: answered 2, 4, 6 ms, one loss, newest
  // lost.
  ring r(100, 0);
  const uint32_t rtts[] = {2000, 4000, 6000, 0};
  for (int i = 0; i < 4; ++i) {
    csample cs;
    cs.t = kT0 + i * 1000;
    cs.route = 1;
    chop h{.ttl = 3, .fl = kHopDst, .kind = 2, .rtt = rtts[i]};
    if (rtts[i] == 0) h.fl |= kHopLost;
    cs.hops.push_back(h);
    r.push(cs);
  }
  const int64_t now = kT0 + 3000;
  const model::Hop full = InPlace(r, now);
  EXPECT_EQ(full.Count, 4);
  EXPECT_EQ(full.Lost, 1);
  EXPECT_EQ(full.PL, 25);
  EXPECT_EQ(full.Avg, 4);
  EXPECT_EQ(full.Min, 2);
  EXPECT_EQ(full.Max, 6);
  EXPECT_EQ(full.Cur, -1);
  EXPECT_EQ(full.Jitter, 2);
  EXPECT_EQ(full.IP, "192.0.2.1");
  EXPECT_EQ(full.TTL, 3);
  const model::Hop brief = totalsHop(r.destIn(now - kWindowMs, now + 1), 0);
  EXPECT_EQ(brief.Count, 4);
  EXPECT_EQ(brief.PL, 25);
  EXPECT_EQ(brief.Avg, 4);
  EXPECT_EQ(brief.Cur, -1);
}

}  // namespace
}  // namespace tarnd::core
