// Instances, their transitions, quiet hours and the queueing of actions.
#include <algorithm>

#include <fmt/format.h>

#include "core/alerts/alert_engine.h"
#include "core/alerts/quiet.h"
#include "core/text/number_text.h"
#include "model/codec.h"

namespace tarnd::core {
namespace {

using namespace model;
using std::chrono::seconds;

// Action types that reach a person and so keep quiet hours.
bool Disturbs(std::string_view type) {
  // Other types, such as the "log" action in the tests, run during quiet hours too. They do not
  // set startRan either, so a log written at night does not cause an end message later.
  return type == kActionEmail || type == kActionSound || type == kActionLaunch ||
         type == kActionNotify || type == kActionWebhook;
}

// Searches from the back, so the last of several alerts with one ID wins. The pointer refers into
// the given vector and is good only while that vector is unchanged.
const Alert* FindAlert(const std::vector<Alert>& alerts, const std::string& id) {
  for (auto it = alerts.rbegin(); it != alerts.rend(); ++it) {
    if (it->ID == id) return &*it;
  }
  return nullptr;
}

}  // namespace

std::string displayName(const targetRT& rt, const alertInst& inst) {
  std::string name = rt.t.Label.empty() ? rt.t.Address : rt.t.Label;
  if (inst.key.hop.empty()) return name;
  return fmt::format("{} hop {} ({})", name, inst.hopTTL, inst.key.hop);
}

void WriteJson(JsonWriter& w, const AlertState& s) {
  w.BeginObject();
  w.Key("alert");
  w.String(s.Alert);
  w.Key("name");
  w.String(s.Name);
  w.Key("target");
  w.String(s.Target);
  w.Key("hop");
  w.String(s.Hop);
  w.Key("firing");
  w.Bool(s.Firing);
  w.Key("since");
  w.Time(s.Since, TimeZone::kLocal);
  w.Key("pending");
  w.Bool(s.Pending);
  w.Key("clearing");
  w.Bool(s.Clearing);
  w.Key("suppressed");
  w.Bool(s.Suppressed);
  w.Key("condition");
  w.String(s.Condition);
  w.Key("failed");
  w.Int(s.Failed);
  w.EndObject();
}

std::string ToJson(const std::vector<AlertState>& list) {
  JsonWriter w;
  w.BeginArray();
  for (const AlertState& s : list) WriteJson(w, s);
  w.EndArray();
  return w.Take();
}

alertInst& alertEngine::instance(const instKey& k) {
  auto [it, fresh] = inst_.try_emplace(k);
  // A new instance has to learn its own key, because log and displayName read the target and hop
  // from it.
  if (fresh) it->second.key = k;
  return it->second;
}

void alertEngine::log(const targetRT* rt, const Alert& a, const alertInst& inst,
                      std::string_view state, std::string message) {
  if (!env_.logEvent) return;
  AlertEvent ev;
  ev.Alert = a.Name;
  ev.AlertID = a.ID;
  // The target can be gone by the time its instance is dropped; the key still holds the ID.
  ev.Target = rt ? rt->t.ID : inst.key.target;
  ev.Hop = inst.key.hop;
  ev.State = std::string(state);
  ev.Message = std::move(message);
  env_.logEvent(std::move(ev));
}

std::optional<std::string> alertEngine::unreachableParent(const targetRT& rt,
                                                          const Alert& a) const {
  // An alert on the parent itself must not wait for the parent, or its own outage would suppress
  // it.
  if (a.DependsOn.empty() || a.DependsOn == rt.t.ID || !env_.target) return std::nullopt;
  const targetRT* parent = env_.target(a.DependsOn);
  if (!parent || parent->t.Paused) return std::nullopt;
  const trackState& tr = parent->sched.track;
  // One lost answer is not an outage; it takes at least two. A parent that has never answered does
  // not suppress, so a wrong or silent parent cannot mute its dependents for good.
  if (tr.lastDstLost <= 1 || IsZero(tr.lastDstAnswer)) return std::nullopt;
  return !parent->t.Label.empty() ? parent->t.Label : parent->t.Address;
}

// Returns true when the caller must stop for this step. The event is logged only on the change
// into suppression, and the flag is reset once the parent no longer counts as unreachable, so the
// next outage is logged again.
bool alertEngine::suppress(const targetRT& rt, const Alert& a, alertInst& inst, WallTime now) {
  std::optional<std::string> parent = unreachableParent(rt, a);
  if (!parent) {
    inst.suppressed = false;
    return false;
  }
  (void)now;
  if (!inst.suppressed) {
    inst.suppressed = true;
    log(&rt, a, inst, kEventSuppressed,
        fmt::format("{}: suppressed while {} is unreachable", displayName(rt, inst), *parent));
  }
  // The trigger wait starts over after the outage. The firing flag is left alone, so an alert that
  // fired before stays firing until a later unsuppressed step clears it.
  inst.condSince = WallTime{};
  return true;
}

// Takes one evaluation of the condition through four cases: waiting to fire or firing, still
// firing, waiting to clear or clearing, and idle. condSince and clearSince mark where each wait
// began, with zero meaning no wait is running, so a condition that flips back before its time is
// up starts from nothing.
void alertEngine::transition(const targetRT& rt, const Alert& a, alertInst& inst, bool holds,
                             WallTime now) {
  if (suppress(rt, a, inst, now)) return;
  if (holds && !inst.firing) {
    inst.clearSince = WallTime{};
    if (IsZero(inst.condSince)) inst.condSince = now;
    // With TriggerSec 60, a condition first seen at second 100 is pending at 159 and fires at 160.
    if (now - inst.condSince < alertSeconds(a.TriggerSec)) {
      queue(rt, a, inst, {kWhenEachNotFiring}, now);
      return;
    }
    // Set before queue is called: queue reads firing for the action's state text and to decide
    // which held actions still apply.
    inst.firing = true;
    inst.since = now;
    log(&rt, a, inst, kEventFiring, displayName(rt, inst) + ": " + inst.desc);
    queue(rt, a, inst, {kWhenStart, kWhenEachFiring}, now);
  } else if (holds) {
    // A condition that returns while the alert is clearing cancels the wait, without an event.
    inst.clearSince = WallTime{};
    queue(rt, a, inst, {kWhenEachFiring}, now);
  } else if (inst.firing) {
    inst.condSince = WallTime{};
    if (IsZero(inst.clearSince)) inst.clearSince = now;
    if (now - inst.clearSince < alertSeconds(a.ClearSec)) {
      // Until ClearSec has passed the alert still counts as firing, so its repeating actions go
      // on.
      queue(rt, a, inst, {kWhenEachFiring}, now);
      return;
    }
    inst.firing = false;
    log(&rt, a, inst, kEventCleared,
        fmt::format("{}: cleared after {} ({})", displayName(rt, inst), humanDuration(now - inst.since),
                    inst.desc));
    inst.clearSince = WallTime{};
    queue(rt, a, inst, {kWhenEnd, kWhenEachNotFiring}, now);
  } else {
    inst.condSince = WallTime{};
    queue(rt, a, inst, {kWhenEachNotFiring}, now);
  }
}

// Queues the actions whose trigger is among those given, plus those held back earlier in quiet
// hours. Held starts and ends are remembered per instance and looked at again on each call, so
// nothing is released until a transition calls this after the quiet hours. With 22:00-07:00, a
// start at 23:00 goes into heldStart and is queued by the first call from 07:00 on, if the alert
// is still firing.
void alertEngine::queue(const targetRT& rt, const Alert& a, alertInst& inst,
                        std::initializer_list<std::string_view> triggers, WallTime now) {
  if (!a.Actions) return;
  const bool quiet = inQuiet(a.Quiet, now, env_.zone);
  const std::vector<Action>& acts = *a.Actions;
  std::optional<TemplateVars> vars;
  // Firing again while the end of the last episode is held: to the person
  // the alert never stopped, so neither that end nor this start is told.
  bool resumed = false;
  if (quiet && !inst.heldEnd.empty() &&
      std::find(triggers.begin(), triggers.end(), kWhenStart) != triggers.end()) {
    inst.heldEnd.clear();
    resumed = true;
  }
  // The position in the list identifies an action in heldStart, heldEnd and lastAction, so these
  // marks mean something only as long as the list keeps its order.
  for (size_t i = 0; i < acts.size(); ++i) {
    const Action& act = acts[i];
    const std::string_view when = act.When.empty() ? kWhenStart : std::string_view(act.When);
    bool due = std::find(triggers.begin(), triggers.end(), when) != triggers.end();
    // The triggers of this call may be just each-firing or each-not-firing, so held starts and
    // ends have to be looked up here. The firing test drops a start whose episode is over and an
    // end whose alert fires again.
    if (!due && !quiet) {
      due = (when == kWhenStart && inst.heldStart.count(i) && inst.firing) ||
            (when == kWhenEnd && inst.heldEnd.count(i) && !inst.firing);
    }
    if (!due) continue;
    if (quiet && Disturbs(act.Type)) {
      if (when == kWhenEnd) {
        // The end is worth telling later only when its start was told.
        if (inst.startRan) inst.heldEnd.insert(i);
      } else if (when == kWhenStart && !resumed) {
        inst.heldStart.insert(i);
      }
      // Leaves before the pacing below, so a held action does not use up its EveryMin interval.
      continue;
    }
    if (when == kWhenEnd) {
      inst.heldEnd.erase(i);
    } else if (when == kWhenStart) {
      inst.heldStart.erase(i);
      if (Disturbs(act.Type)) inst.startRan = true;
    }
    if (act.EveryMin > 0) {
      auto last = inst.lastAction.find(i);
      // A last run later than now means the clock went back; pacing is skipped then, or the action
      // could stay blocked until the clock caught up.
      if (last != inst.lastAction.end() && last->second <= now &&
          now - last->second < std::chrono::minutes(act.EveryMin)) {
        continue;
      }
    }
    inst.lastAction[i] = now;
    pendingAction p;
    p.alertID = a.ID;
    p.alertName = a.Name;
    p.index = i;
    p.action = act;
    p.target = rt.t.ID;
    p.hop = inst.key.hop;
    p.display = displayName(rt, inst);
    p.desc = inst.desc;
    p.when = std::string(when);
    p.state = inst.firing ? "firing" : "not-firing";
    // One map per queueing, shared by the actions it makes due.
    if (!vars) vars = this->vars(rt, a, inst, now);
    p.vars = *vars;
    pending_.push_back(std::move(p));
  }
  if (!quiet) {
    // An episode that began and ended within quiet hours loses its held start here and is never
    // told.
    if (!inst.firing) inst.heldStart.clear();
    if (inst.firing) inst.heldEnd.clear();
    // The episode is over once nothing of it is held back.
    if (!inst.firing && inst.heldEnd.empty()) inst.startRan = false;
  }
}

// Logs the end of a firing episode but queues no end action. An instance that is not firing goes
// silently.
void alertEngine::closeEpisode(const targetRT* rt, const Alert& a, const alertInst& inst,
                               WallTime now, std::string_view why) {
  if (!inst.firing) return;
  std::string name = rt ? displayName(*rt, inst) : inst.key.target;
  log(rt, a, inst, kEventCleared,
      fmt::format("{}: cleared after {} ({})", name, humanDuration(now - inst.since), why));
}

void alertEngine::dropAlert(const Alert& a, WallTime now, std::string_view why,
                            const std::function<const targetRT*(const std::string&)>& targetOf) {
  for (auto it = inst_.begin(); it != inst_.end();) {
    if (it->first.alert != a.ID) {
      ++it;
      continue;
    }
    // Must come before the erase, because it reads the instance. Erasing also forgets held actions
    // and pacing.
    closeEpisode(targetOf ? targetOf(it->first.target) : nullptr, a, it->second, now, why);
    it = inst_.erase(it);
  }
}

void alertEngine::dropAlertOn(const Alert& a, const targetRT& rt, WallTime now,
                              std::string_view why) {
  for (auto it = inst_.begin(); it != inst_.end();) {
    // The hop is not compared, so every hop instance of the alert on this target goes.
    if (it->first.alert != a.ID || it->first.target != rt.t.ID) {
      ++it;
      continue;
    }
    closeEpisode(&rt, a, it->second, now, why);
    it = inst_.erase(it);
  }
}

void alertEngine::dropTarget(const targetRT& rt, const std::vector<Alert>& alerts, WallTime now,
                             std::string_view why) {
  for (auto it = inst_.begin(); it != inst_.end();) {
    if (it->first.target != rt.t.ID) {
      ++it;
      continue;
    }
    // Without its alert the instance is still erased, but no cleared event is logged.
    if (const Alert* a = FindAlert(alerts, it->first.alert)) closeEpisode(&rt, *a, it->second, now, why);
    it = inst_.erase(it);
  }
}

std::vector<AlertState> alertEngine::states(const std::vector<Alert>& alerts) const {
  std::vector<AlertState> out;
  for (const auto& [k, in] : inst_) {
    const Alert* a = FindAlert(alerts, k.alert);
    AlertState s;
    s.Alert = k.alert;
    s.Name = a ? a->Name : "";
    s.Target = k.target;
    s.Hop = k.hop;
    s.Firing = in.firing;
    s.Since = in.since;
    // Pending and clearing are not stored; a running wait is what defines them.
    s.Pending = !in.firing && !IsZero(in.condSince);
    s.Clearing = in.firing && !IsZero(in.clearSince);
    s.Suppressed = in.suppressed;
    s.Condition = in.desc;
    s.Failed = in.failed;
    out.push_back(std::move(s));
  }
  std::sort(out.begin(), out.end(), [](const AlertState& x, const AlertState& y) {
    return std::tie(x.Target, x.Alert, x.Hop) < std::tie(y.Target, y.Alert, y.Hop);
  });
  return out;
}

void alertEngine::onTick(targetRT& rt, const std::vector<Alert>& alerts, WallTime now) {
  for (const std::string& id : rt.t.Alerts) {
    const Alert* a = FindAlert(alerts, id);
    if (!a || !a->Enabled || a->Condition != kCondTimer) continue;
    instKey k{a->ID, rt.t.ID, ""};
    auto it = inst_.find(k);
    if (it == inst_.end()) {
      // The first tick only sets the schedule, so a new timer does not fire at once.
      instance(k).timerNext = timerNext(a->Start, a->Seconds, now, env_.zone);
      continue;
    }
    alertInst& inst = it->second;
    if (now < inst.timerNext) continue;
    // Computed from now, so several periods missed between ticks give one firing. It is done
    // before the suppression check, which means a suppressed firing is used up and not made up for
    // later.
    inst.timerNext = timerNext(a->Start, a->Seconds, now, env_.zone);
    inst.desc = "timer every " + humanDuration(alertSeconds(a->Seconds));
    ++inst.failed;
    inst.since = now;
    if (suppress(rt, *a, inst, now)) continue;
    log(&rt, *a, inst, kEventFiring, displayName(rt, inst) + ": " + inst.desc);
    // Firing is true only while the actions are queued. They see the state "firing", and the timer
    // is idle again afterwards, so each due time is a start of its own.
    inst.firing = true;
    queue(rt, *a, inst, {kWhenStart, kWhenEachFiring}, now);
    inst.firing = false;
  }
}

}  // namespace tarnd::core
