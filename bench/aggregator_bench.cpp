// The rollup aggregator's cost per round (it runs for every round of every
// target) and the heap it and an idle store hold per target: 1,000 targets
// on a 6-hop path at 2.5 s, heap measured by mallinfo2.
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <cstdint>
#include <filesystem>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "core/history/aggregator.h"
#include "core/history/store_sync.h"
#include "core/history/store_testing.h"
#include "core/history/tstore.h"

namespace {

using namespace tarnd::core;

using namespace testing::bench;
using testing::HeapInUse;
constexpr int kRoundsPerHour = 1440;

std::vector<csample> Hour(std::mt19937& rng) {
  std::vector<csample> out;
  for (int r = 0; r < kRoundsPerHour; ++r) {
    out.push_back(testing::RandomRound(kStart + r * kIntervalMs, kHops, rng));
  }
  return out;
}

// One aggregator fed round after round, closing buckets as time goes on.
// Argument: the interval in ms (2,500 as targets run; 100 fills a minute
// with 600 rounds, as the full-ring scale run does).
void BM_AggregatorAddRound(benchmark::State& state) {
  const int64_t intervalMs = state.range(0);
  std::mt19937 rng(1);
  std::vector<csample> hour = Hour(rng);
  aggregator agg;
  int64_t emitted = 0;
  auto emit = [&](const aggRecord& rec) { emitted += static_cast<int64_t>(rec.hops.size()); };
  int64_t i = 0;
  for (auto _ : state) {
    csample& cs = hour[static_cast<size_t>(i % kRoundsPerHour)];
    cs.t = kStart + i * intervalMs;
    agg.add(cs, emit);
    ++i;
  }
  benchmark::DoNotOptimize(emitted);
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_AggregatorAddRound)->Arg(kIntervalMs)->Arg(100);

// Heap of 1,000 aggregators after ten minutes and at the end of each of the
// first two hours (the one-hour buckets are fullest just before they close).
void BM_AggregatorMemoryPerTarget(benchmark::State& state) {
  std::mt19937 rng(2);
  std::vector<csample> hour = Hour(rng);
  auto noEmit = [](const aggRecord&) {};
  for (auto _ : state) {
    int64_t h0 = HeapInUse();
    auto aggs = std::make_unique<aggregator[]>(kTargets);
    int64_t at10 = 0, at60 = 0, at120 = 0;
    for (int r = 0; r < 2 * kRoundsPerHour; ++r) {
      csample& cs = hour[static_cast<size_t>(r % kRoundsPerHour)];
      cs.t = kStart + r * kIntervalMs;
      for (int i = 0; i < kTargets; ++i) aggs[i].add(cs, noEmit);
      if (r == 239) at10 = HeapInUse() - h0;
      if (r == kRoundsPerHour - 1) at60 = HeapInUse() - h0;
      if (r == 2 * kRoundsPerHour - 1) at120 = HeapInUse() - h0;
    }
    state.counters["bytes_per_target_10min"] = static_cast<double>(at10) / kTargets;
    state.counters["bytes_per_target_60min"] = static_cast<double>(at60) / kTargets;
    state.counters["bytes_per_target_120min"] = static_cast<double>(at120) / kTargets;
  }
}
BENCHMARK(BM_AggregatorMemoryPerTarget)->Iterations(1)->Unit(benchmark::kMillisecond);

// Heap of 1,000 stores (their open files and buffers) after ten minutes of
// rounds and rollups, right after a sync: what an idle store keeps.
void BM_StoreIdleMemoryPerTarget(benchmark::State& state) {
  std::string tmpl = (std::filesystem::temp_directory_path() / "tarnd-bench-XXXXXX").string();
  if (mkdtemp(tmpl.data()) == nullptr) std::abort();
  std::mt19937 rng(3);
  std::vector<csample> hour = Hour(rng);
  for (auto _ : state) {
    std::vector<aggregator> aggs(kTargets);
    int64_t h0 = HeapInUse();
    std::vector<std::shared_ptr<tstore>> stores;
    for (int i = 0; i < kTargets; ++i) {
      auto st = openTStore(tmpl + "/targets/t" + std::to_string(i));
      if (!st) std::abort();
      stores.emplace_back(std::move(*st));
    }
    int64_t opened = HeapInUse() - h0;
    for (int r = 0; r < 240; ++r) {
      const csample& cs = hour[static_cast<size_t>(r)];
      for (int i = 0; i < kTargets; ++i) {
        stores[i]->appendSample(cs);
        aggs[i].add(cs, [&](const aggRecord& rec) { stores[i]->appendAgg(rec); });
      }
      if (r % 2 == 1) syncStores(stores);
    }
    // Every level's file is open: flush the open buckets into them.
    for (int i = 0; i < kTargets; ++i) {
      aggs[i].flush(kStart / 1000 + 3600, [&](const aggRecord& rec) { stores[i]->appendAgg(rec); });
    }
    // The aggregators' own heap goes (their array was allocated before h0).
    aggs.clear();
    syncStores(stores);
    int64_t idle = HeapInUse() - h0;
    state.counters["store_bytes_open"] = static_cast<double>(opened) / kTargets;
    state.counters["store_bytes_idle"] = static_cast<double>(idle) / kTargets;
  }
  std::filesystem::remove_all(tmpl);
}
BENCHMARK(BM_StoreIdleMemoryPerTarget)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace
