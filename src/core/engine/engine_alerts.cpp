// Alerts inside the engine: the stored definitions (save, delete, attach,
// masked lists), the alert engine's hooks (events, other targets) and the
// hand-over of due actions to the runner outside the lock.
#include <unistd.h>

#include <algorithm>

#include <fmt/format.h>

#include "base/ids.h"
#include "base/quote.h"
#include "core/alerts/definition.h"
#include "core/engine/engine.h"
#include "core/engine/errors.h"
#include "core/names/name_cache.h"
#include "model/codec.h"

namespace tarnd::core {
namespace {

// The machine's name for the "AgentName" variable.
std::string HostName() {
  // The buffer starts as zeros and the call is given one byte less, so the text stays terminated
  // even if a long name is cut without a terminator. A failed call gives an empty name.
  char buf[256] = {};
  if (::gethostname(buf, sizeof buf - 1) != 0) return "";
  return buf;
}

// Searches from the end, so of several alerts with one ID the last wins. The pointer leads into
// the vector: use it only under mu_ and before an alert is added or erased.
model::Alert* FindLast(std::vector<model::Alert>& alerts, const std::string& id) {
  auto it = std::find_if(alerts.rbegin(), alerts.rend(),
                         [&](const model::Alert& a) { return a.ID == id; });
  return it == alerts.rend() ? nullptr : &*it;
}

}  // namespace

alertEnv Engine::makeAlertEnv() {
  alertEnv env;
  env.logEvent = [this](model::AlertEvent ev) { logAlertEvent(std::move(ev)); };
  env.target = [this](const std::string& id) -> const targetRT* {
    auto it = targets_.find(id);
    return it == targets_.end() ? nullptr : it->second.get();
  };
  // Called under the lock, like everything of the alert engine.
  env.alias = [this](const std::string& target, const std::string& ip) -> std::string {
    for (const std::string& scope : {target, std::string()}) {
      auto per = st_.Aliases.find(scope);
      if (per == st_.Aliases.end()) continue;
      if (auto a = per->second.find(ip); a != per->second.end()) return a->second;
    }
    return "";
  };
  // Names and AS data come from the name cache only: DNS never runs under
  // the lock. An address it does not know yet (or whose answer is stale) is
  // queued for its workers, so a later evaluation sees it.
  env.asOf = [this](const IpAddr& ip) -> std::pair<int64_t, std::string> {
    names_->request(ip);
    HopInfo info = names_->get(ip);
    return {info.asn, std::move(info.asName)};
  };
  env.hostName = [this](const std::string& ip) -> std::string {
    std::optional<IpAddr> addr = IpAddr::Parse(ip);
    if (!addr) return "";
    names_->request(*addr);
    return names_->get(*addr).name;
  };
  env.agent = HostName();
  return env;
}

void Engine::logAlertEvent(model::AlertEvent ev) {
  // Only a missing time is filled in, and before the event is stored, so the history and the
  // emitted event carry the same time.
  if (IsZero(ev.T)) ev.T = clock_->Now();
  events_->add(ev);
  emit("alert", model::ToJson(ev));
}

std::vector<model::AlertEvent> Engine::AlertEvents(WallTime after, int64_t limit) {
  return events_->list(after, limit);
}

void Engine::runAlertActions(std::vector<pendingAction> list) {
  if (list.empty()) return;
  // With a runner configured the list is handed to it and this returns; otherwise runActions gets
  // the list directly.
  if (opt_.Actions) {
    opt_.Actions->Run(std::move(list));
    return;
  }
  runActions(std::move(list));
}

void Engine::forgetAlertInstancesLocked(const targetRT& rt, std::string_view why) {
  al_.dropTarget(rt, st_.Alerts, clock_->Now(), why);
}

void Engine::validateLoadedAlertsLocked() {
  for (model::Alert& a : st_.Alerts) {
    // Validation works on a copy because it may alter the alert. On failure the stored definition
    // keeps its content and is only switched off, so nothing the user entered is lost; on success
    // the checked form replaces it.
    model::Alert checked = a;
    if (Expected<void> r = validateAlert(checked); !r) {
      a.Enabled = false;
      opt_.Log(LogLevel::kWarn, fmt::format("alert {} disabled: {}", Quote(a.Name), r.error().message()));
      continue;
    }
    a = std::move(checked);
  }
}

std::vector<model::Alert> Engine::Alerts() {
  std::lock_guard lock(mu_);
  std::vector<model::Alert> out;
  out.reserve(st_.Alerts.size());
  for (const model::Alert& a : st_.Alerts) out.push_back(maskAlert(a));
  return out;
}

Expected<model::Alert> Engine::AlertByID(const std::string& id) {
  std::lock_guard lock(mu_);
  // Returns the alert as stored, without the masking that Alerts applies.
  if (model::Alert* a = FindLast(st_.Alerts, id)) return *a;
  return Fail(Errorf(kErrNotFound, "no alert {}", id));
}

model::Alert Engine::UnmaskAlertFrom(const std::string& id, const model::Alert& incoming) {
  std::lock_guard lock(mu_);
  // An empty or unknown ID passes a null pointer, meaning that there is no stored alert to take
  // values from.
  return unmaskAlert(incoming, id.empty() ? nullptr : FindLast(st_.Alerts, id));
}

// An empty ID creates an alert with a new ID. An ID that is given but not stored is kept and the
// alert appended, so this does not fail with "not found".
Expected<model::Alert> Engine::SaveAlert(model::Alert a) {
  if (Expected<void> ok = validateAlert(a); !ok) return Fail(ok.error());
  // Locals are destroyed in reverse order, so this must be declared before the lock guard to act
  // after it.
  saveOnReturn save{*this};  // after the lock is released
  std::lock_guard lock(mu_);
  const WallTime now = clock_->Now();
  model::Alert* stored = a.ID.empty() ? nullptr : FindLast(st_.Alerts, a.ID);
  if (a.ID.empty()) a.ID = NewID('a');
  // The running state is dropped while *stored is still the old definition, hence before the
  // assignment.
  if (stored) {
    // The changed alert starts afresh; an episode in progress is closed.
    al_.dropAlert(*stored, now, "the alert was changed", makeAlertEnv().target);
    *stored = a;
  } else {
    st_.Alerts.push_back(a);
  }
  markDirty();
  return a;
}

Expected<void> Engine::DeleteAlert(const std::string& id) {
  saveOnReturn save{*this};  // after the lock is released
  std::lock_guard lock(mu_);
  auto it = std::find_if(st_.Alerts.rbegin(), st_.Alerts.rend(),
                         [&](const model::Alert& a) { return a.ID == id; });
  if (it == st_.Alerts.rend()) return Fail(Errorf(kErrNotFound, "no alert {}", id));
  al_.dropAlert(*it, clock_->Now(), "the alert was deleted", makeAlertEnv().target);
  // A reverse iterator's base() points one element further on, so it is advanced first. For the
  // last alert, base() would be end(), and next(it).base() is the alert itself. The erase follows
  // dropAlert, which still needs *it.
  st_.Alerts.erase(std::next(it).base());
  for (auto& [tid, rt] : targets_) {
    if (std::erase(rt->t.Alerts, id) > 0) replaceTargetLocked(rt->t);
  }
  // The saved targets hold ID lists of their own, apart from the running ones above, and must lose
  // the ID as well.
  for (model::Target& t : st_.Targets) std::erase(t.Alerts, id);
  markDirty();
  return {};
}

Expected<int> Engine::AttachAlert(const std::string& id, const std::vector<std::string>& targets,
                                  bool attach) {
  saveOnReturn save{*this};  // after the lock is released
  std::lock_guard lock(mu_);
  model::Alert* a = FindLast(st_.Alerts, id);
  if (!a) return Fail(Errorf(kErrNotFound, "no alert {}", id));
  int changed = 0;
  // Unknown targets and those already in the wanted state are skipped and not counted. Attaching
  // to {A, A, unknown} returns 1 if A did not have the alert.
  for (const std::string& tid : targets) {
    auto it = targets_.find(tid);
    if (it == targets_.end()) continue;
    targetRT& rt = *it->second;
    const bool has = std::find(rt.t.Alerts.begin(), rt.t.Alerts.end(), id) != rt.t.Alerts.end();
    if (attach == has) continue;
    if (attach) {
      rt.t.Alerts.push_back(id);
    } else {
      std::erase(rt.t.Alerts, id);
      // Ends the alert's state on this target only; its other targets keep theirs.
      al_.dropAlertOn(*a, rt, clock_->Now(), "the alert was detached");
    }
    replaceTargetLocked(rt.t);
    ++changed;
  }
  if (changed > 0) markDirty();
  return changed;
}

std::vector<AlertState> Engine::AlertStates() {
  std::lock_guard lock(mu_);
  return al_.states(st_.Alerts);
}

}  // namespace tarnd::core
