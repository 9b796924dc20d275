// The hop table of one target over 24 hours of rounds: 34,560 rounds (one
// every 2.5 s) of 15 hops, the destination at TTL 15, a little loss, two
// routes that alternate now and then and an occasional address that differs
// from the route.
#include <benchmark/benchmark.h>

#include <map>
#include <random>
#include <vector>

#include "core/stats/trace_stats.h"

namespace {

using tarnd::IpAddr;
using tarnd::core::chop;
using tarnd::core::csample;
using tarnd::core::route;

constexpr int kRounds = 34'560;
constexpr int kHops = 15;

// Each round names its route by id, and routes is keyed by that same id.
struct Day {
  std::map<int32_t, route> routes;
  std::vector<csample> rounds;
};

IpAddr Addr(uint8_t a, uint8_t b) { return IpAddr::V4({10, 66, a, b}); }

// The generator has a fixed seed, so repeated runs of one build measure the same data.
Day MakeDay() {
  Day d;
  for (int32_t id : {1, 2}) {
    route r;
    r.id = id;
    r.dstTTL = kHops;
    r.dst = Addr(9, 9);
    for (int ttl = 1; ttl <= kHops; ++ttl) {
      r.ips.push_back(ttl == kHops ? r.dst
                                   : Addr(static_cast<uint8_t>(id), static_cast<uint8_t>(ttl)));
    }
    d.routes[id] = r;
  }
  std::mt19937 rng(1);
  std::uniform_real_distribution<double> jitter(0, 4000);
  std::uniform_int_distribution<int> pct(0, 99);
  d.rounds.reserve(kRounds);
  for (int i = 0; i < kRounds; ++i) {
    csample s;
    s.t = 1'700'000'000'000 + int64_t{i} * 2500;
    // Route 2 carries one block of 500 rounds in every seven: rounds 1500 to 1999, then 5000 to
    // 5499, and so on. Route 1 carries the rest.
    s.route = (i / 500) % 7 == 3 ? 2 : 1;
    for (int ttl = 1; ttl <= kHops; ++ttl) {
      chop h;
      h.ttl = static_cast<uint8_t>(ttl);
      if (ttl == kHops) h.fl |= tarnd::core::kHopDst;
      // About 2 in 100 hops are lost. A lost hop keeps its default kind and rtt, and a lost last
      // hop still carries kHopDst.
      if (pct(rng) < 2) {
        h.fl |= tarnd::core::kHopLost;
      } else {
        h.kind = ttl == kHops ? 2 : 1;
        // Grows with the TTL: 3000 to 7000 at TTL 1, 31000 to 35000 at TTL 15.
        h.rtt = static_cast<uint32_t>(1000 + ttl * 2000 + jitter(rng));
      }
      s.hops.push_back(h);
    }
    if (pct(rng) < 1) s.ips[7] = Addr(3, 7);
    d.rounds.push_back(std::move(s));
  }
  return d;
}

void BM_ComputeTrace24h(benchmark::State& state) {
  // Static, so the day is built once and shared by both arguments, and the lookup can use it
  // without a capture.
  static const Day day = MakeDay();
  tarnd::core::RouteLookup lookup = [](int32_t id) -> const route* {
    auto it = day.routes.find(id);
    return it == day.routes.end() ? nullptr : &it->second;
  };
  tarnd::core::TraceOptions opts;
  opts.expire = state.range(0) != 0;
  for (auto _ : state) {
    auto hops = tarnd::core::computeTrace(day.rounds, lookup, opts);
    benchmark::DoNotOptimize(hops.data());
  }
  // An item is one hop of one round, 518,400 per iteration.
  state.SetItemsProcessed(state.iterations() * kRounds * kHops);
}
BENCHMARK(BM_ComputeTrace24h)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);

}  // namespace
