// Metrics rendering for 1,000 targets of 15 hops with a minute of rounds
// each (one a second): the part the engine does under its lock (copying the
// counters and the references to the last minute of ring rounds) and the
// statistics and text made outside it.
#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include <memory>
#include <vector>

#include "core/history/ring.h"
#include "core/metrics/metrics_render.h"

namespace tarnd::core {
namespace {

constexpr int kHops = 15;
constexpr int kRounds = 60;
constexpr int64_t kNowMs = 1'800'000'000'000;

struct Fleet {
  std::vector<ring> rings;
  std::shared_ptr<std::vector<route>> routes;  // one per target, id = index + 1
};

Fleet MakeFleet(int targets) {
  Fleet f;
  f.routes = std::make_shared<std::vector<route>>(targets);
  for (int i = 0; i < targets; ++i) {
    route& r = (*f.routes)[i];
    r.id = i + 1;
    r.dstTTL = kHops;
    for (int h = 1; h <= kHops; ++h) {
      r.ips.push_back(*IpAddr::Parse(fmt::format("10.{}.{}.{}", h, i / 250, i % 250 + 1)));
    }
    r.dst = r.ips.back();
    ring rg(kRingPersistentMaxN, kRingPersistentMaxMs);
    for (int k = 0; k < kRounds; ++k) {
      auto cs = std::make_shared<csample>();
      cs->t = kNowMs - (kRounds - k) * 1000;
      cs->route = r.id;
      for (int h = 1; h <= kHops; ++h) {
        bool lost = (k + h + i) % 17 == 0;
        cs->hops.push_back(chop{static_cast<uint8_t>(h),
                                static_cast<uint8_t>((lost ? kHopLost : 0) | (h == kHops ? kHopDst : 0)),
                                uint8_t(lost ? 0 : 1), 0,
                                lost ? 0u : static_cast<uint32_t>(1000 * h + 37 * k)});
      }
      rg.push(*cs);
    }
    f.rings.push_back(std::move(rg));
  }
  return f;
}

// What the engine copies under its lock.
metricsSnap Collect(const Fleet& f) {
  metricsSnap snap;
  snap.sent = 123'456'789;
  snap.targets.reserve(f.rings.size());
  for (size_t i = 0; i < f.rings.size(); ++i) {
    metricsTarget& m = snap.targets.emplace_back();
    m.id = fmt::format("t{:012x}", i);
    m.label = fmt::format("target {}", i);
    m.address = (*f.routes)[i].dst.ToString();
    m.rounds = 1000;
    m.recent = f.rings[i].window(kNowMs - 60'000, kNowMs + 1);
    auto routes = f.routes;
    m.routes = [routes](int32_t id) -> const route* {
      return id >= 1 && id <= static_cast<int32_t>(routes->size()) ? &(*routes)[id - 1] : nullptr;
    };
  }
  return snap;
}

void BM_MetricsCollect(benchmark::State& state) {
  Fleet f = MakeFleet(static_cast<int>(state.range(0)));
  for (auto _ : state) benchmark::DoNotOptimize(Collect(f));
}
BENCHMARK(BM_MetricsCollect)->Arg(1000)->Unit(benchmark::kMillisecond);

void BM_MetricsRender(benchmark::State& state) {
  Fleet f = MakeFleet(static_cast<int>(state.range(0)));
  metricsSnap snap = Collect(f);
  size_t bytes = 0;
  for (auto _ : state) bytes = RenderMetrics(snap).size();
  state.counters["bytes"] = static_cast<double>(bytes);
}
BENCHMARK(BM_MetricsRender)->Arg(1000)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace tarnd::core
