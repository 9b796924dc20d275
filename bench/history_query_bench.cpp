// History queries over real files: the hop table of a day of raw rounds of
// one target (34,560 rounds of 15 hops, one every 2.5 s), of 90 days through
// rollups, the web view's 24-hour chart, and the store's share of the
// engine's start-up for a target with 30 days of history (open, load
// routes/changes/comments, find the oldest round and the last rollups,
// replay the last two hours into ring and aggregator), and reading a full
// ring back (walking it one round at a time, and decoding a range into
// shared copies).
#include <benchmark/benchmark.h>

#include <stdlib.h>

#include <climits>
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "core/history/aggregator.h"
#include "core/history/history_query.h"
#include "core/history/ring.h"
#include "core/history/store_testing.h"
#include "core/history/tstore.h"

namespace {

using namespace tarnd;
using namespace tarnd::core;

constexpr int64_t kStart = 1767225600000;  // 2026-01-01T00:00:00Z
constexpr int64_t kDay = 86'400'000;
constexpr int kHops = 15;
constexpr int64_t kInterval = 2500;

class BenchDir {
 public:
  BenchDir() {
    std::string tmpl = (std::filesystem::temp_directory_path() / "tarnd-qbench-XXXXXX").string();
    if (mkdtemp(tmpl.data()) == nullptr) std::abort();
    path_ = tmpl;
  }
  ~BenchDir() { std::filesystem::remove_all(path_); }
  std::string File(const std::string& name) const { return path_ + "/" + name; }

 private:
  std::string path_;
};

csample Round(int64_t t, std::mt19937& rng) { return testing::RandomRound(t, kHops, rng); }

route Route() {
  route r;
  r.id = 1;
  r.dstTTL = kHops;
  for (int i = 1; i <= kHops; ++i) r.ips.push_back(IpAddr::V4({10, 66, 0, static_cast<uint8_t>(i)}));
  r.dst = r.ips.back();
  return r;
}

// One target's folder with `days` of history ending at `end`: raw rounds
// for the last `rawDays`, rollups (fed from a round every `rollStep` ms)
// for all of it.
struct History {
  BenchDir dir;
  std::shared_ptr<tstore> store;
  route rt = Route();
  int64_t end;

  History(int days, int rawDays, int64_t rollStep) : end(kStart + days * kDay) {
    store = std::shared_ptr<tstore>(std::move(*openTStore(dir.File("t"))));
    store->appendRoute(rt);
    aggregator agg;
    std::mt19937 rng(1);
    auto emit = [&](const aggRecord& rec) { store->appendAgg(rec); };
    int64_t rawFrom = end - rawDays * kDay;
    for (int64_t t = kStart; t < end;) {
      csample cs = Round(t, rng);
      if (t >= rawFrom) store->appendSample(cs);
      agg.add(cs, emit);
      t += t >= rawFrom ? kInterval : rollStep;
    }
    agg.flush(end / 1000, emit);
    store->close();
  }

  tsnap Snap() const {
    tsnap s;
    s.store = store;
    s.routes = [this](int32_t id) { return id == rt.id ? &rt : nullptr; };
    s.nowMs = end;
    return s;
  }
};

void BM_TraceRawDay(benchmark::State& state) {
  static History h(1, 1, kInterval);
  tsnap s = h.Snap();
  size_t n = 0;
  for (auto _ : state) {
    auto [rounds, capped] = s.rounds(h.end - kDay, h.end);
    TraceOptions opts;
    auto hops = computeTrace(rounds, s.routes, opts);
    n = rounds.size();
    benchmark::DoNotOptimize(hops);
  }
  state.counters["rounds"] = static_cast<double>(n);
}
BENCHMARK(BM_TraceRawDay)->Unit(benchmark::kMillisecond);

void BM_TraceDayAsServed(benchmark::State& state) {  // over 6 h: from minute rollups
  static History h(1, 1, kInterval);
  tsnap s = h.Snap();
  for (auto _ : state) benchmark::DoNotOptimize(traceWindow(s, "t", h.end - kDay, h.end));
}
BENCHMARK(BM_TraceDayAsServed)->Unit(benchmark::kMillisecond);

// The web view's 24-hour chart of one target: 240 points of the destination
// over a day of rounds every 2.5 s, as "timeline.get" computes them.
void BM_TimelineDayAsServed(benchmark::State& state) {
  static History h(1, 1, kInterval);
  tsnap s = h.Snap();
  for (auto _ : state) {
    Expected<TimelineWindow> w = timelineWindow(h.end - kDay, 240, h.end, h.end);
    benchmark::DoNotOptimize(timeline(s, 0, *w));
  }
}
BENCHMARK(BM_TimelineDayAsServed)->Unit(benchmark::kMillisecond);

void BM_Trace90Days(benchmark::State& state) {
  static History h(90, 1, 30'000);
  tsnap s = h.Snap();
  int64_t count = 0;
  for (auto _ : state) {
    model::Trace tr = traceWindow(s, "t", h.end - 90 * kDay, h.end);
    count = tr.SampleCount;
    benchmark::DoNotOptimize(tr);
  }
  state.counters["rounds"] = static_cast<double>(count);
}
BENCHMARK(BM_Trace90Days)->Unit(benchmark::kMillisecond);

void BM_OpenStore30Days(benchmark::State& state) {
  static History h(30, 30, 30'000);
  std::string dir = h.store->dir();
  for (auto _ : state) {
    auto st = std::move(*openTStore(dir));
    std::vector<route> routes;
    st->loadRoutes([&](route r) { routes.push_back(std::move(r)); });
    auto changes = st->loadChanges();
    auto comments = st->loadComments();
    int64_t oldest = st->oldestRaw();
    aggregator agg;
    for (int l = 0; l < kAggLevels; ++l) agg.done[l] = st->lastAgg(l);
    ring r = ring::forStore(true);
    st->readRaw(h.end - 2 * 3'600'000, h.end, [&](const csample& cs) {
      r.push(cs);
      agg.add(cs, [](const aggRecord&) {});
      return true;
    });
    benchmark::DoNotOptimize(oldest);
    benchmark::DoNotOptimize(r.len());
  }
}
BENCHMARK(BM_OpenStore30Days)->Unit(benchmark::kMillisecond);

// A persistent target's full ring: two hours of rounds, with an address
// that differs from the route's and an MPLS stack now and then.
const ring& FullRing() {
  static const ring r = [] {
    ring out = ring::forStore(true);
    std::mt19937 rng(1);
    for (int64_t t = kStart; t < kStart + kRingPersistentMaxMs; t += kInterval) {
      csample cs = Round(t, rng);
      if (rng() % 10 == 0) cs.ips[3] = IpAddr::V4({10, 77, 0, 3});
      if (rng() % 10 == 0) {
        cs.hops[4].fl |= kHopMpls;
        cs.mpls[cs.hops[4].ttl] = {16001, 24002};
      }
      out.push(cs);
    }
    return out;
  }();
  return r;
}

void BM_RingForEach(benchmark::State& state) {
  const ring& r = FullRing();
  int64_t sum = 0;
  for (auto _ : state) {
    r.forEach(INT64_MIN, INT64_MAX, [&](const csample& cs) { sum += cs.hops.back().rtt; });
  }
  benchmark::DoNotOptimize(sum);
  state.SetItemsProcessed(state.iterations() * static_cast<int64_t>(r.len()));
}
BENCHMARK(BM_RingForEach)->Unit(benchmark::kMicrosecond);

void BM_RingWindow(benchmark::State& state) {
  const ring& r = FullRing();
  for (auto _ : state) benchmark::DoNotOptimize(r.window(INT64_MIN, INT64_MAX));
  state.SetItemsProcessed(state.iterations() * static_cast<int64_t>(r.len()));
}
BENCHMARK(BM_RingWindow)->Unit(benchmark::kMicrosecond);

// trace.get over the last hour of a full ring: the snapshot, taken under
// the engine lock, and then the hop table read from it without the lock.
tsnap RingHourSnap(const ring& r, const route& rt) {
  const int64_t end = *r.newestTime() + 1;
  tsnap s;
  s.routes = [&rt](int32_t id) { return id == rt.id ? &rt : nullptr; };
  s.ring = r.window(end - 3'600'000, end);
  s.ringFrom = *r.oldestTime();
  s.nowMs = end;
  return s;
}

void BM_RingSnapshotHour(benchmark::State& state) {
  const ring& r = FullRing();
  static const route rt = Route();
  for (auto _ : state) benchmark::DoNotOptimize(RingHourSnap(r, rt));
}
BENCHMARK(BM_RingSnapshotHour)->Unit(benchmark::kMicrosecond);

void BM_TraceHourFromRing(benchmark::State& state) {
  const ring& r = FullRing();
  static const route rt = Route();
  for (auto _ : state) {
    tsnap s = RingHourSnap(r, rt);
    benchmark::DoNotOptimize(traceWindow(s, "t", s.nowMs - 3'600'000, s.nowMs));
  }
}
BENCHMARK(BM_TraceHourFromRing)->Unit(benchmark::kMicrosecond);

}  // namespace
