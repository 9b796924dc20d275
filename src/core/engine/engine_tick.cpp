// The once-a-second tick: due name resolutions, alert timers, the "tick"
// event, the "sample" events that pacing held back and the rollup buckets
// that have ended.
#include <chrono>
#include <cmath>

#include "core/engine/engine.h"
#include "core/names/name_cache.h"
#include "core/targets/state_word.h"

namespace tarnd::core {
namespace {

constexpr auto kForegroundSaveEvery = std::chrono::seconds(5);

}  // namespace

void Engine::Tick(WallTime now) {
  TickEvent ev;
  std::vector<std::pair<std::string, std::string>> samples;  // (name, payload)
  std::vector<ResolveJob> jobs;
  std::vector<pendingAction> actions;
  bool save_due = false;
  {
    std::lock_guard lock(mu_);
    lastTick_ = now;
    ticked_ = true;
    // The name cache is re-configured from the settings here, so a settings
    // change takes effect at the next tick.
    names_->configure(st_.Settings.ReverseDNS, st_.Settings.ASNLookup);
    jobs = resolveDue(now);
    ev.PPS = std::round(sched_.pps(now) * 10) / 10;
    ev.Pending = static_cast<int64_t>(sched_.queued());
    ev.Overscheduled = sched_.stats().overscheduled;
    ev.Targets.reserve(targets_.size());
    for (targetRT* rt : sortedTargets()) {
      // Without recorded rounds in the last 10 minutes nothing is counted.
      model::Hop dest = destBriefLocked(*rt, now);
      TickTarget tt;
      tt.ID = rt->t.ID;
      tt.Cur = dest.Count > 0 ? dest.Cur : 0;
      tt.PL = dest.PL;
      tt.Avg = dest.Avg;
      tt.State = stateOf(*rt, dest);
      ev.Targets.push_back(std::move(tt));
      // A round recorded within the second after the last event waits for
      // the first tick a second after it.
      if (rt->emitPending && sampleEventDue(*rt, now)) {
        rt->emitPending = false;
        rt->lastEmit = now;
        samples.emplace_back("sample", SampleEventJson(rt->t.ID, rt->lastSample));
      }
      flushAggLocked(*rt, now);
      al_.onTick(*rt, st_.Alerts, now);
    }
    if (!background_ && now - lastSync_ >= kForegroundSaveEvery) save_due = true;
    actions = takeAlertActionsLocked();
  }
  emit("tick", ToJson(ev));
  for (const auto& [name, payload] : samples) emit(name, payload);
  runAlertActions(std::move(actions));
  startResolution(std::move(jobs));
  if (save_due) persist(now);
}

}  // namespace tarnd::core
