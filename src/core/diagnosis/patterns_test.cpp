#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "core/diagnosis/dctx.h"
#include "core/diagnosis/diag_testing.h"
#include "core/history/store_testing.h"

namespace tarnd::core {
namespace {

using namespace testing;
using ::testing::Contains;
using ::testing::ElementsAre;
using ::testing::HasSubstr;

// `n` rounds of a 5-hop path every `intervalMs`; dst(i) is the destination's
// RTT in µs (0: lost), the hops answer in 1 ms per TTL. A second route moves
// hop 3 to 10.66.9.3.
struct Rounds {
  std::vector<csample> rounds;
  route r1 = PathRoute(5, 1), r2 = PathRoute(5, 2);
  diagInput in;
  std::unique_ptr<dctx> c;

  Rounds(int n, int64_t intervalMs, const std::function<uint32_t(int)>& dst,
         std::vector<model::RouteChange> changes = {}) {
    r2.ips[2] = IpAddr::V4({10, 66, 9, 3});
    for (int i = 0; i < n; ++i) {
      rounds.push_back(PathRound(kJan1 + i * intervalMs, 5,
                                 [&](int ttl) { return ttl == 5 ? dst(i) : 1000u * ttl; }));
    }
    in.target.IntervalMs = intervalMs;
    in.dst = r1.dst;
    in.rounds = rounds;
    in.routes = [this](int32_t id) { return id == 1 ? &r1 : id == 2 ? &r2 : nullptr; };
    in.from = kJan1;
    in.to = kJan1 + n * intervalMs;
    in.changes = std::move(changes);
    c = std::make_unique<dctx>(in);
    c->tt.zone = Zone::Utc();
    c->buildSeries();
    c->tagSilent();
    c->setupBuckets();
  }
};

model::RouteChange Change(int64_t t, int64_t from, int64_t to) {
  return {.T = FromUnixMillis(t), .From = from, .To = to, .Changed = std::vector<int64_t>{3}};
}

TEST(Patterns, Sawtooth) {
  // Ramps from 20 ms to 120 ms over 10 rounds, then back at once.
  auto teeth = [](int count) {
    return [count](int i) {
      int tooth = i / 12;
      return tooth < count && i % 12 <= 10 ? 20'000u + 10'000u * static_cast<uint32_t>(i % 12)
                                           : 20'000u;
    };
  };
  EXPECT_TRUE(Rounds(60, 1000, teeth(2)).c->sawtooth());
  EXPECT_FALSE(Rounds(60, 1000, teeth(1)).c->sawtooth());
  EXPECT_FALSE(Rounds(15, 1000, teeth(2)).c->sawtooth());  // fewer than 20 answers
}

TEST(Patterns, PeriodicSpikesAndEvenings) {
  // A spike of 3 rounds every 60 s (± 2 s) over an hour at 1 s.
  auto spikes = [](int len) {
    return [len](int i) {
      int at = i % 60, shift = (i / 60) % 3 - 1;
      return at >= 10 + shift && at < 10 + shift + len ? 200'000u : 10'000u;
    };
  };
  Rounds r(3600, 1000, spikes(3));
  r.c->threshold = 50;
  auto [period, found] = r.c->periodicSpikes();
  EXPECT_TRUE(found);
  EXPECT_NEAR(static_cast<double>(period), 60'000, 2'000);
  Rounds longer(3600, 1000, spikes(25));  // longer than 20 rounds: no spike
  longer.c->threshold = 50;
  EXPECT_FALSE(longer.c->periodicSpikes().second);

  auto at = [](int64_t day, int64_t h, int64_t m) {
    model::Incident i;
    i.Start = FromUnixMillis(kJan1 + day * 24 * kHourMs + h * kHourMs + m * kMinMs);
    i.End = i.Start + std::chrono::minutes(5);
    return i;
  };
  r.c->incs = {at(0, 19, 10), at(1, 19, 10)};
  EXPECT_TRUE(r.c->eveningPattern());
  r.c->incs = {at(0, 16, 30), at(1, 16, 30)};
  EXPECT_FALSE(r.c->eveningPattern());
  r.c->incs = {at(0, 19, 10), at(0, 19, 50)};  // one day only
  EXPECT_FALSE(r.c->eveningPattern());
}

TEST(Patterns, RouteFlapAndStep) {
  // Four changes between two paths: a flap, and no step is looked for.
  std::vector<model::RouteChange> flaps;
  for (int i = 0; i < 4; ++i) flaps.push_back(Change(kJan1 + (20 + i * 20) * 1000, 1 + i % 2, 2 - i % 2));
  Rounds f(120, 1000, [](int i) { return i >= 40 ? 40'000u : 10'000u; }, flaps);
  f.c->patterns();
  EXPECT_THAT(f.c->dg.Patterns, ElementsAre("route-flap"));
  EXPECT_THAT(f.c->evidence,
              Contains("The route flapped: it changed 4 times, alternating between 2 paths."));

  // One change, with the destination 30 ms slower after it.
  Rounds s(120, 1000, [](int i) { return i >= 60 ? 40'000u : 10'000u; },
           {Change(kJan1 + 60'000, 1, 2)});
  s.c->patterns();
  EXPECT_THAT(s.c->dg.Patterns, ElementsAre("route-change"));
  EXPECT_THAT(s.c->evidence,
              Contains("At 00:01:00 the route changed and the destination's latency stepped from "
                       "10 ms to 40 ms."));

  // An incident that begins as the route changes is marked, with the hops
  // that changed.
  model::Incident inc;
  inc.Start = FromUnixMillis(kJan1 + 61'000);
  inc.End = inc.Start + std::chrono::seconds(30);
  inc.Kind = model::kIncidentLoss;
  std::vector<model::Incident> list{inc};
  s.c->evidence.clear();
  s.c->markRouteChanges(list);
  EXPECT_TRUE(list[0].Route);
  EXPECT_THAT(s.c->evidence, ElementsAre("The route changed at 00:01:00 (hop 3 10.66.0.3 → "
                                         "10.66.9.3) as an incident began."));
}

}  // namespace
}  // namespace tarnd::core
