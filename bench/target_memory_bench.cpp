// Heap a target's history costs: 1,000 targets, each with a store on disk,
// a rollup aggregator and a ring, fed the rounds of a 6-hop path at 2.5 s
// for ten simulated minutes (stores synced every 5 s as the engine does).
// Reports heap bytes per target for the store alone (open files and their
// buffers), for the aggregator and for the ring; the heap that the csample
// objects take before the ring holds them counts as the ring's.
#include <benchmark/benchmark.h>
#include <malloc.h>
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
#include "core/history/tstore.h"

namespace {

using namespace tarnd::core;

constexpr int kTargets = 1000;
constexpr int kHops = 6;
constexpr int64_t kIntervalMs = 2500;
constexpr int64_t kStart = 1767225600000;  // 2026-01-01T00:00:00Z
constexpr int kRounds = 240;               // ten minutes

size_t HeapInUse() { return mallinfo2().uordblks; }

csample Round(int64_t t, std::mt19937& rng) {
  csample s;
  s.t = t;
  s.route = 1;
  for (int ttl = 1; ttl <= kHops; ++ttl) {
    chop h{.ttl = static_cast<uint8_t>(ttl), .fl = 0, .kind = 1, .code = 0, .rtt = 0};
    if (ttl >= 4) {
      h.fl = ttl == 4 ? kHopDst : 0;
      h.kind = 2;
    }
    h.rtt = static_cast<uint32_t>(200 + ttl * 60 + rng() % 400);
    s.hops.push_back(h);
  }
  return s;
}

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
    size_t h0 = HeapInUse();
    for (int i = 0; i < kTargets; ++i) {
      auto st = openTStore(tmpl + "/targets/t" + std::to_string(i));
      if (!st) std::abort();
      targets[i].store = std::shared_ptr<tstore>(std::move(*st));
      stores.push_back(targets[i].store);
    }
    size_t storeBytes = 0, aggBytes = 0, ringBytes = 0;
    size_t h1 = HeapInUse();
    storeBytes += h1 - h0;
    std::vector<std::shared_ptr<const csample>> batch(kTargets);
    for (int r = 0; r < kRounds; ++r) {
      const int64_t t = kStart + r * kIntervalMs;
      size_t pre = HeapInUse();
      for (auto& cs : batch) cs = std::make_shared<const csample>(Round(t, rng));
      size_t a = HeapInUse();
      for (int i = 0; i < kTargets; ++i) targets[i].store->appendSample(*batch[i]);
      size_t b = HeapInUse();
      for (int i = 0; i < kTargets; ++i) {
        Target& tg = targets[i];
        tg.agg.add(*batch[i], [&](const aggRecord& rec) { tg.store->appendAgg(rec); });
      }
      size_t c = HeapInUse();
      for (int i = 0; i < kTargets; ++i) targets[i].recent.push(std::move(batch[i]));
      size_t d = HeapInUse();
      storeBytes += b - a;
      aggBytes += c - b;
      ringBytes += (d - c) + (a - pre);
      if (r % 2 == 1) {
        size_t e = HeapInUse();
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

}  // namespace
