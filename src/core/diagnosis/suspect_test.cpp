#include <gtest/gtest.h>

#include "core/diagnosis/dctx.h"
#include "core/diagnosis/diag_testing.h"
#include "core/history/store_testing.h"

namespace tarnd::core {
namespace {

using namespace testing;

// The steady-loss search over `n` rounds every second along a path of
// `hops` TTLs (the last the destination); lost(i, ttl) tells the lost
// probes.
persistentResult PersistentOver(int n, int hops, const std::function<bool(int, int)>& lost) {
  route rt = PathRoute(hops);
  std::vector<csample> rounds;
  for (int i = 0; i < n; ++i) {
    rounds.push_back(PathRound(kJan1 + i * 1000, hops,
                               [&](int ttl) { return lost(i, ttl) ? 0u : 1000u * ttl; }));
  }
  diagInput in;
  in.target.IntervalMs = 1000;
  in.rounds = rounds;
  in.routes = [&](int32_t id) { return id == 1 ? &rt : nullptr; };
  in.from = kJan1;
  in.to = kJan1 + n * 1000;
  dctx ctx(in);
  ctx.buildSeries();
  ctx.tagSilent();
  return ctx.persistentSuspect();
}

// Loss spread evenly: 2% at the destination (TTL 7); hops 4 to 6 lose a
// little more (not significantly: hop 4 is where it starts) or much more
// (significantly: the list of hops 4 onwards, no single hop named).
TEST(Suspect, PersistentLoss) {
  struct Case {
    std::string name;
    int extra4, extra56;  // extra lost rounds of 5,000 at hop 4 and hops 5, 6
    int suspect;
    std::vector<int> list;
  };
  for (const Case& c : std::vector<Case>{
           {"slightly more from hop 4", 5, 2, 4, {}},
           {"much more from hop 4", 100, 100, 0, {4, 5, 6}},
           {"the same loss from hop 4 on", 0, 0, 4, {}},
       }) {
    persistentResult r = PersistentOver(5000, 7, [&](int i, int ttl) {
      return (ttl >= 4 && i % 50 == 0) || (ttl == 4 && i % 50 == 1 && i / 50 < c.extra4) ||
             (ttl >= 5 && ttl <= 6 && i % 50 == 2 && i / 50 < c.extra56);
    });
    EXPECT_NEAR(r.destLoss, 2, 1e-9) << c.name;
    EXPECT_EQ(r.suspect, c.suspect) << c.name;
    EXPECT_EQ(r.list, c.list) << c.name;
    EXPECT_NEAR(r.floors[4], 2, 1e-9) << c.name;
    EXPECT_NEAR(r.floors[1], 0, 1e-9) << c.name;
  }
}

// The hop is the first of the run whose loss cannot be told apart from the
// level of the hops after it. Each hop loses lost[ttl] of 300 rounds, the
// destination (TTL 5) lost[5].
TEST(Suspect, PersistentLossOnIntervals) {
  struct Case {
    std::string name;
    std::vector<int> lost;  // per TTL 1..5 (index 0 unused)
    int suspect, later;
    std::vector<int> list;
  };
  for (const Case& c : std::vector<Case>{
           // 15 % everywhere, hop 3 drawing low: noise, the fault is at or
           // before hop 1.
           {"the same level, one hop drawn low", {0, 45, 48, 33, 46, 47}, 1, 0, {}},
           {"the same level, the destination drawn high", {0, 42, 44, 40, 41, 58}, 1, 0, {}},
           {"the same level, the destination drawn low", {0, 46, 47, 46, 48, 28}, 1, 0, {}},
           // Hop 2 is clean beyond doubt: the loss starts at hop 3.
           {"a clean hop, then the level", {0, 0, 0, 45, 44, 46}, 3, 0, {}},
           // Hop 3 is probably lower but not clearly: hop 3 is named, hop 4
           // is the other candidate.
           {"a hop probably lower", {0, 0, 0, 30, 48, 47}, 3, 4, {}},
           // The last hop clearly cleaner: the destination.
           {"the destination alone", {0, 0, 0, 0, 0, 45}, 0, 0, {}},
           // Every hop of the run clearly above the destination: the list.
           {"every hop of the run far above", {0, 0, 0, 90, 95, 30}, 0, 0, {3, 4}},
       }) {
    // Lost rounds spread evenly through the window.
    persistentResult r = PersistentOver(300, 5, [&](int i, int ttl) {
      int L = c.lost[static_cast<size_t>(ttl)];
      return L > 0 && (i * L) / 300 != ((i + 1) * L) / 300;
    });
    EXPECT_EQ(r.suspect, c.suspect) << c.name;
    EXPECT_EQ(r.later, c.later) << c.name;
    EXPECT_EQ(r.list, c.list) << c.name;
  }
}

}  // namespace
}  // namespace tarnd::core
