#include <gtest/gtest.h>

#include "core/diagnosis/dctx.h"
#include "core/diagnosis/diag_testing.h"
#include "core/history/store_testing.h"

namespace tarnd::core {
namespace {

using namespace testing;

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
    route rt = PathRoute(7);
    std::vector<csample> rounds;
    for (int i = 0; i < 5000; ++i) {
      rounds.push_back(PathRound(kJan1 + i * 1000, 7, [&](int ttl) {
        bool lost = (ttl >= 4 && i % 50 == 0) || (ttl == 4 && i % 50 == 1 && i / 50 < c.extra4) ||
                    (ttl >= 5 && ttl <= 6 && i % 50 == 2 && i / 50 < c.extra56);
        return lost ? 0u : 1000u * ttl;
      }));
    }
    diagInput in;
    in.target.IntervalMs = 1000;
    in.rounds = rounds;
    in.routes = [&](int32_t id) { return id == 1 ? &rt : nullptr; };
    in.from = kJan1;
    in.to = kJan1 + 5'000'000;
    dctx ctx(in);
    ctx.buildSeries();
    ctx.tagSilent();
    persistentResult r = ctx.persistentSuspect();
    EXPECT_NEAR(r.destLoss, 2, 1e-9) << c.name;
    EXPECT_EQ(r.suspect, c.suspect) << c.name;
    EXPECT_EQ(r.list, c.list) << c.name;
    EXPECT_NEAR(r.floors[4], 2, 1e-9) << c.name;
    EXPECT_NEAR(r.floors[1], 0, 1e-9) << c.name;
  }
}

}  // namespace
}  // namespace tarnd::core
