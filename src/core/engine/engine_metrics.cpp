// The metrics text: counters and each target's recent rounds (packed) are
// copied under the engine lock; the rounds are decoded, and the per-hop
// statistics and the text made, outside it (metrics_render.h).
#include <algorithm>
#include <cmath>

#include "core/engine/engine.h"
#include "core/metrics/metrics_render.h"

namespace tarnd::core {
namespace {

// The hop statistics cover the last minute of rounds.
constexpr int64_t kMetricsWindowMs = 60'000;

}  // namespace

std::string Engine::Metrics() {
  metricsSnap snap;
  {
    std::lock_guard lock(mu_);
    const WallTime now = clock_->Now();
    const int64_t nowMs = UnixMillis(now);
    snap.sent = sched_.stats().sent;
    snap.coalesced = sched_.stats().coalesced;
    snap.pps = std::round(sched_.pps(now) * 10) / 10;
    snap.overscheduled = sched_.stats().overscheduled;
    snap.pending = static_cast<int64_t>(sched_.queued());
    std::vector<targetRT*> order = sortedTargets();
    snap.targets.reserve(order.size());
    for (const targetRT* rt : order) {
      metricsTarget& m = snap.targets.emplace_back();
      m.id = rt->t.ID;
      m.label = rt->t.Label;
      if (rt->dst.valid()) m.address = rt->dst.ToString();
      m.rounds = rt->samples;
      m.routeChanges = static_cast<int64_t>(rt->changes.size());
      m.finalOnly = rt->t.FinalHopOnly;
      m.recent = rt->recent.window(nowMs - kMetricsWindowMs, nowMs + 1);
      // The table is shared and locks itself; routes are never removed.
      std::shared_ptr<routeTable> table = rt->sched.track.routes;
      m.routes = [table](int32_t id) -> const route* { return table->get(id).get(); };
    }
    // Instances of alerts that no longer exist are left out; the renderer
    // sorts what remains.
    for (const AlertState& a : al_.states(st_.Alerts)) {
      const bool exists = std::any_of(st_.Alerts.begin(), st_.Alerts.end(),
                                      [&](const model::Alert& x) { return x.ID == a.Alert; });
      if (!exists) continue;
      snap.alerts.push_back({a.Alert, a.Name, a.Target, a.Hop, a.Firing});
    }
  }
  return RenderMetrics(snap);
}

}  // namespace tarnd::core
