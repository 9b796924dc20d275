// Alert evaluation after one recorded round of one target: three alerts over
// 600-second windows (latency-time and MOS on the destination, jitter on
// every hop through the "*" mask), a ring holding two hours of rounds every
// 2.5 s along 15 hops. The engine evaluates this once per recorded round, so
// 1,000 such targets cost 400 x the time per iteration per second. The
// "Queueing" run gives each alert actions due on every round, so that every
// instance queues one action per round: the cost of handing actions over.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <random>
#include <vector>

#include "core/alerts/alert_engine.h"

namespace {

using namespace tarnd;
using namespace tarnd::core;

constexpr int kHops = 15;
constexpr int64_t kStepMs = 2500;

struct Target {
  targetRT rt;
  std::vector<model::Alert> alerts;
  alertEngine al{alertEnv{}};
  int64_t t = 1'765'000'000'000;
  std::mt19937 rng{7};
  routeRef r;

  explicit Target(bool withActions) {
    rt.t.ID = "t1";
    rt.t.Address = "10.66.9.9";
    rt.recent = ring::forStore(true);
    route rr;
    rr.dst = IpAddr::V4({10, 66, 9, 9});
    rr.dstTTL = kHops;
    for (int ttl = 1; ttl <= kHops; ++ttl) {
      rr.ips.push_back(ttl == kHops ? rr.dst : IpAddr::V4({10, 66, 1, static_cast<uint8_t>(ttl)}));
    }
    r = rt.sched.track.routes->intern(rr, t).r;
    rt.lastRoute = static_cast<uint64_t>(r->id);
    rt.sched.track.firstRoute = r;
    alerts = {{.ID = "a1", .Name = "slow", .Enabled = true, .Condition = "latency-time",
               .Seconds = 600, .OverMs = 250, .Percent = 5},
              {.ID = "a2", .Name = "mos", .Enabled = true, .Condition = "mos", .Seconds = 600,
               .Value = 4, .MinSamples = 5},
              {.ID = "a3", .Name = "jitter", .Enabled = true, .Condition = "jitter",
               .Seconds = 600, .Value = 30, .Mask = "*"}};
    rt.t.Alerts = {"a1", "a2", "a3"};
    if (withActions) {
      auto action = [](std::string_view type, std::string_view when) {
        model::Action act;
        act.Type = type;
        act.When = when;
        act.Summary = "s1";
        return act;
      };
      for (model::Alert& a : alerts) {
        a.Actions = std::vector<model::Action>{action(model::kActionLog, model::kWhenEachFiring),
                                               action(model::kActionLog, model::kWhenEachNotFiring),
                                               action(model::kActionSummary, model::kWhenEachNotFiring)};
      }
    }
    for (int i = 0; i < 7200 * 1000 / kStepMs; ++i) push();
  }
  void push() {
    csample cs;
    cs.t = t;
    cs.route = r->id;
    std::uniform_int_distribution<uint32_t> rtt(5'000, 40'000);
    for (int ttl = 1; ttl <= kHops; ++ttl) {
      chop h{.ttl = static_cast<uint8_t>(ttl), .kind = 1, .rtt = rtt(rng)};
      if (ttl == kHops) h.fl = kHopDst;
      if (rng() % 100 == 0) h = chop{.ttl = h.ttl, .fl = static_cast<uint8_t>(h.fl | kHopLost)};
      cs.hops.push_back(h);
    }
    rt.recent.push(cs);
    t += kStepMs;
  }
};

void BM_EvaluateRound(benchmark::State& state, bool withActions) {
  Target tg(withActions);
  std::vector<double> us;
  double queued = 0;
  for (auto _ : state) {
    state.PauseTiming();
    tg.push();
    state.ResumeTiming();
    auto start = std::chrono::steady_clock::now();
    tg.al.onRound(tg.rt, tg.alerts, FromUnixMillis(tg.t));
    us.push_back(std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - start).count());
    queued += static_cast<double>(tg.al.takePending().size());
  }
  std::sort(us.begin(), us.end());
  if (!us.empty()) {
    state.counters["p50_us"] = us[us.size() / 2];
    state.counters["p99_us"] = us[us.size() * 99 / 100];
    // Share of one core for 1,000 targets at one round per 2.5 s each.
    double mean = 0;
    for (double v : us) mean += v;
    mean /= static_cast<double>(us.size());
    state.counters["core_pct_1000_targets"] = mean * 1e-6 * 400 * 100;
  }
  state.counters["instances"] = static_cast<double>(tg.al.instances());
  state.counters["actions_per_round"] = queued / static_cast<double>(std::max<size_t>(us.size(), 1));
}
BENCHMARK_CAPTURE(BM_EvaluateRound, Plain, false)->Unit(benchmark::kMicrosecond)->Iterations(2000);
BENCHMARK_CAPTURE(BM_EvaluateRound, Queueing, true)->Unit(benchmark::kMicrosecond)->Iterations(2000);

}  // namespace
