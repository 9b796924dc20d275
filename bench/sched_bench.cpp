// Scheduler cost per probe slot: 10,000 targets of 15 hops at a 2.5 s
// interval, a prober that answers every probe at once, the clock moved by
// hand one millisecond per step. Reports the time per slot (a slot is a
// probe sent or a slot served by another target's probe) and the heap
// bytes and resident bytes per target in steady state (after two
// intervals), and the heap allocations per slot and per recorded round
// (operator new calls, counted by this binary).
#include <benchmark/benchmark.h>
#include <malloc.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <new>

#include <memory>
#include <string>
#include <vector>

#include "core/rounds/recorder.h"
#include "core/sched/scheduler.h"
#include "core/testing/fake_prober.h"

// Every operator new of the process is counted; the benchmark reads the
// count around its timed loop.
std::atomic<uint64_t> gAllocs{0};

void* operator new(size_t n) {
  gAllocs.fetch_add(1, std::memory_order_relaxed);
  if (void* p = std::malloc(n == 0 ? 1 : n)) return p;
  throw std::bad_alloc();
}
// The pair frees what the replaced operator new took from malloc.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
void operator delete(void* p) noexcept { std::free(p); }
void operator delete(void* p, size_t) noexcept { std::free(p); }
#pragma GCC diagnostic pop

namespace tarnd::core {
namespace {

using std::chrono::milliseconds;

constexpr int kTargets = 10'000;
constexpr int kHops = 15;

IpAddr V4(uint32_t v) { return IpAddr::V4({uint8_t(v >> 24), uint8_t(v >> 16), uint8_t(v >> 8), uint8_t(v)}); }

// Target i sits at 10.67.x.y behind two common hops and 12 hops of its own.
IpAddr DstOf(int i) { return V4((10u << 24) | (67u << 16) | static_cast<uint32_t>(i)); }
IpAddr RouterOf(int i, int ttl) {
  if (ttl <= 2) return V4((10u << 24) | (66u << 16) | static_cast<uint32_t>(ttl));
  return V4((10u << 24) | (static_cast<uint32_t>(68 + ttl) << 16) | static_cast<uint32_t>(i));
}

struct World {
  WallTime now = FromUnixMillis(1'800'000'000'000);
  std::vector<probe::Request> pending;  // sent, not yet answered
  testing::RecordingProber prober{&pending};
  std::vector<std::unique_ptr<targetRT>> targets;
  std::vector<int> indexOf;  // by the destination's low bits
  roundRecorder rec{recordHooks{}};
  scheduler sched{hooks()};
  uint64_t recorded = 0;

  schedHooks hooks() {
    schedHooks h;
    h.now = [this] { return now; };
    h.record = [this](targetRT& rt, const round& rd, WallTime t) {
      rec.recordRound(rt, rd, t);
      ++recorded;
    };
    return h;
  }

  World() {
    model::Settings s = model::DefaultSettings();
    s.MaxPPS = 1'000'000;
    s.ShareHops = true;
    sched.applySettings(s);
    sched.setProber(&prober, {});
    model::Config cfg = model::DefaultConfig();
    for (int i = 0; i < kTargets; ++i) {
      auto rt = std::make_unique<targetRT>();
      rt->t.ID = "t" + std::to_string(i);
      rt->t.IntervalMs = 2500;
      rt->cfg = cfg;
      rt->dst = DstOf(i);
      rt->phase = milliseconds(2500LL * i / kTargets);
      sched.track(*rt);
      targets.push_back(std::move(rt));
    }
  }

  std::vector<probe::Request> batch;  // kept, so the benchmark allocates nothing itself

  void answer() {
    batch.clear();
    batch.swap(pending);
    for (const probe::Request& q : batch) {
      probe::Result r;
      r.Tag = q.Tag;
      r.TTL = q.TTL;
      r.RTT = milliseconds(4);
      int i = static_cast<int>(q.Dst.v4_uint() & 0xffff);
      if (q.TTL < kHops) {
        r.Kind = "ttl";
        r.From = RouterOf(i, q.TTL);
      } else {
        r.Kind = "reply";
        r.From = q.Dst;
      }
      sched.handleResult(r);
    }
  }

  void tick() {
    sched.stepLocked(now);
    answer();
    now += milliseconds(1);
  }
};

// Resident set size in bytes (the second field of /proc/self/statm).
size_t ResidentBytes() {
  long pages = 0, resident = 0;
  if (FILE* f = std::fopen("/proc/self/statm", "r")) {
    if (std::fscanf(f, "%ld %ld", &pages, &resident) != 2) resident = 0;
    std::fclose(f);
  }
  return static_cast<size_t>(resident) * static_cast<size_t>(sysconf(_SC_PAGESIZE));
}

void BM_StepAndResultPerSlot(benchmark::State& state) {
  size_t before = mallinfo2().uordblks;
  size_t rssBefore = ResidentBytes();
  World w;
  // Two intervals to learn the paths, then steady state.
  for (int i = 0; i < 5000; ++i) w.tick();
  size_t after = mallinfo2().uordblks;
  size_t rssAfter = ResidentBytes();
  uint64_t slots0 = w.sched.stats().sent + w.sched.stats().coalesced;
  uint64_t rounds0 = w.recorded;
  uint64_t allocs0 = gAllocs.load();
  for (auto _ : state) w.tick();
  uint64_t allocs = gAllocs.load() - allocs0;
  uint64_t slots = w.sched.stats().sent + w.sched.stats().coalesced - slots0;
  uint64_t rounds = w.recorded - rounds0;
  state.counters["slots"] = static_cast<double>(slots);
  state.counters["time_per_slot"] =
      benchmark::Counter(static_cast<double>(slots), benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
  state.counters["coalesced_share"] =
      static_cast<double>(w.sched.stats().coalesced) / static_cast<double>(w.sched.stats().sent + w.sched.stats().coalesced);
  state.counters["bytes_per_target"] = static_cast<double>(after - before) / kTargets;
  state.counters["rss_per_target"] = static_cast<double>(rssAfter - rssBefore) / kTargets;
  state.counters["rounds_recorded"] = static_cast<double>(rounds);
  state.counters["allocs_per_slot"] = static_cast<double>(allocs) / static_cast<double>(slots);
  state.counters["allocs_per_round"] = static_cast<double>(allocs) / static_cast<double>(rounds);
}
BENCHMARK(BM_StepAndResultPerSlot)->Iterations(5000)->Unit(benchmark::kMicrosecond);

}  // namespace
}  // namespace tarnd::core
