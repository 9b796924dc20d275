// Heap a target's history costs.
//
// HistoryMemoryPerTarget: 1,000 targets, each with a store on disk, a rollup
// aggregator and a ring, fed the rounds of a 6-hop path at 2.5 s for ten
// simulated minutes (stores synced every 5 s as the engine does). Reports
// heap bytes per target for the store alone (open files and their buffers),
// for the aggregator and for the ring, and the ring's bytes per held round.
//
// RingOfOneTarget: the ring of one target after it has run long enough to be
// full at 2.5 s: 2 hours (2,880 rounds) for a target with a store on disk,
// 24 hours (34,560 rounds) for a memory-only one; heap bytes in total and
// per held round.
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <cstdint>
#include <filesystem>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "core/history/aggregator.h"
#include "core/history/ring.h"
#include "core/history/store_sync.h"
#include "core/history/store_testing.h"
#include "core/history/tstore.h"

namespace {

using namespace tarnd::core;

using namespace testing::bench;
using testing::HeapInUse;
constexpr int kRounds = 240;  // ten minutes

struct Target {
  std::shared_ptr<tstore> store;
  aggregator agg;
  ring recent = ring::forStore(true);
};

void BM_HistoryMemoryPerTarget(benchmark::State& state) {
  std::string tmpl = (std::filesystem::temp_directory_path() / "tarnd-bench-XXXXXX").string();
  if (mkdtemp(tmpl.data()) == nullptr) std::abort();
  std::mt19937 rng(1);
  for (auto _ : state) {
    std::vector<Target> targets(kTargets);
    std::vector<std::shared_ptr<tstore>> stores;
    int64_t h0 = HeapInUse();
    for (int i = 0; i < kTargets; ++i) {
      auto st = openTStore(tmpl + "/targets/t" + std::to_string(i));
      if (!st) std::abort();
      targets[i].store = std::shared_ptr<tstore>(std::move(*st));
      stores.push_back(targets[i].store);
    }
    int64_t storeBytes = 0, aggBytes = 0, ringBytes = 0;
    int64_t h1 = HeapInUse();
    storeBytes += h1 - h0;
    std::vector<csample> batch(kTargets);
    for (int r = 0; r < kRounds; ++r) {
      const int64_t t = kStart + r * kIntervalMs;
      for (auto& cs : batch) cs = testing::RandomRound(t, kHops, rng);
      int64_t a = HeapInUse();
      for (int i = 0; i < kTargets; ++i) targets[i].store->appendSample(batch[i]);
      int64_t b = HeapInUse();
      for (int i = 0; i < kTargets; ++i) {
        Target& tg = targets[i];
        tg.agg.add(batch[i], [&](const aggRecord& rec) { tg.store->appendAgg(rec); });
      }
      int64_t c = HeapInUse();
      for (int i = 0; i < kTargets; ++i) targets[i].recent.push(batch[i]);
      int64_t d = HeapInUse();
      storeBytes += b - a;
      aggBytes += c - b;
      ringBytes += d - c;
      if (r % 2 == 1) {
        int64_t e = HeapInUse();
        syncStores(stores);
        storeBytes += HeapInUse() - e;
      }
    }
    state.counters["store_bytes_per_target"] = static_cast<double>(storeBytes) / kTargets;
    state.counters["agg_bytes_per_target"] = static_cast<double>(aggBytes) / kTargets;
    state.counters["ring_bytes_per_target"] = static_cast<double>(ringBytes) / kTargets;
    state.counters["ring_bytes_per_round"] = static_cast<double>(ringBytes) / kTargets / kRounds;
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations()) * kTargets * kRounds);
  std::filesystem::remove_all(tmpl);
}
BENCHMARK(BM_HistoryMemoryPerTarget)->Iterations(1)->Unit(benchmark::kMillisecond);

// Argument: 1 for a target with a store on disk, 0 for a memory-only one.
void BM_RingOfOneTarget(benchmark::State& state) {
  const bool persistent = state.range(0) != 0;
  const int64_t spanMs = persistent ? kRingPersistentMaxMs : kRingMemoryMaxMs;
  const int rounds = static_cast<int>(spanMs / kIntervalMs);
  std::mt19937 rng(1);
  for (auto _ : state) {
    int64_t before = HeapInUse();
    ring r = ring::forStore(persistent);
    for (int i = 0; i < rounds; ++i) r.push(testing::RandomRound(kStart + i * kIntervalMs, kHops, rng));
    const int64_t heap = HeapInUse() - before;
    state.counters["rounds_held"] = static_cast<double>(r.len());
    state.counters["ring_bytes"] = static_cast<double>(heap);
    state.counters["ring_bytes_per_round"] = static_cast<double>(heap) / static_cast<double>(r.len());
    // What the ring counts itself: its blocks and their index.
    state.counters["held_bytes_per_round"] =
        static_cast<double>(r.heldBytes()) / static_cast<double>(r.len());
  }
}
BENCHMARK(BM_RingOfOneTarget)->Arg(1)->Arg(0)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace
