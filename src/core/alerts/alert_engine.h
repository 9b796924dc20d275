// alertEngine: the live state of every alert on every target (and hop), its
// evaluation after each recorded round and on the engine's tick, and the
// actions those evaluations make due.
//
// An instance moves through quiet -> pending -> firing -> clearing -> quiet,
// with "suppressed" laid over it while the target it depends on is
// unreachable. Transitions are logged through alertEnv::logEvent and due
// actions are collected until the owner takes them (takePending) and hands
// them to an ActionSink after releasing its lock.
//
// Thread safety: none; the engine calls everything under its lock.
#pragma once

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/ip_addr.h"
#include "base/wall_time.h"
#include "core/targets/target_rt.h"
#include "core/templates/expand.h"
#include "core/text/zone.h"
#include "model/alert.h"
#include "model/hop.h"
#include "model/json_writer.h"

namespace tarnd::core {

struct instKey {
  std::string alert;
  std::string target;
  std::string hop;  // the watched hop's address; empty for the whole target
  auto operator<=>(const instKey&) const = default;
};

struct alertInst {
  instKey key;
  bool firing = false;
  WallTime condSince;   // the condition began to hold while not firing
  WallTime clearSince;  // it stopped holding while firing
  WallTime since;       // firing began (timers: the last firing)
  int64_t failed = 0;
  std::string desc;
  std::map<size_t, WallTime> lastAction;  // action index -> last queued
  WallTime timerNext;
  bool suppressed = false;
  int hopTTL = 0;
  IpAddr hopIP;
  model::Hop stats;
  // Quiet hours: starts and ends held back by action index, and whether a
  // start of the current episode reached the user (only then is its end
  // worth delivering once quiet hours are over).
  std::set<size_t> heldStart, heldEnd;
  bool startRan = false;
};

// One action made due by a transition, with what its runner needs.
struct pendingAction {
  std::string alertID;   // the alert's id and name, for the "action" event
  std::string alertName;
  size_t index = 0;  // the action's place in the alert's list
  model::Action action;
  std::string target;   // target id
  std::string hop;      // hop key
  std::string display;  // the target (and hop) as a person reads it
  std::string desc;     // the evaluation's description
  std::string when;     // the trigger that made it due
  std::string state;    // "firing" or "not-firing"
  TemplateVars vars;    // the message variables, taken when it was queued
};

// Runs the actions that alert transitions made due. Called without the
// engine lock, on the engine's own threads; must not block for long.
class ActionSink {
 public:
  virtual ~ActionSink() = default;
  virtual void Run(std::vector<pendingAction> actions) = 0;
};

// One instance as the app sees it.
struct AlertState {
  std::string Alert;
  std::string Name;
  std::string Target;
  std::string Hop;
  bool Firing = false;
  WallTime Since;
  bool Pending = false;
  bool Clearing = false;
  bool Suppressed = false;
  std::string Condition;
  int64_t Failed = 0;
};
void WriteJson(model::JsonWriter& w, const AlertState& s);
std::string ToJson(const std::vector<AlertState>& list);

// What the alert engine needs from its owner.
struct alertEnv {
  // Records an event (time filled in when zero) and pushes it to the app.
  std::function<void(model::AlertEvent)> logEvent;
  // Another target by id, or nullptr.
  std::function<const targetRT*(const std::string& id)> target;
  // AS number and name of an address (0 when unknown).
  std::function<std::pair<int64_t, std::string>(const IpAddr&)> asOf;
  Zone zone = Zone::Local();
  // For the message variables: the reverse name of an address (empty when
  // unknown), the alias of an address on a target (else the global alias),
  // and the name of the machine.
  std::function<std::string(const std::string& ip)> hostName;
  std::function<std::string(const std::string& target, const std::string& ip)> alias;
  std::string agent;
};

// The result of evaluating one condition on one instance.
struct evalResult {
  bool holds = false;
  int64_t failed = 0;
  std::string desc;
  model::Hop stats;
};

class alertEngine {
 public:
  explicit alertEngine(alertEnv env) : env_(std::move(env)) {}

  // After a round of `rt` was recorded: evaluates every enabled alert the
  // target lists (timers excepted) that exists in `alerts`.
  void onRound(targetRT& rt, const std::vector<model::Alert>& alerts, WallTime now);
  // Timers of one target.
  void onTick(targetRT& rt, const std::vector<model::Alert>& alerts, WallTime now);

  // Instance clean-up. A firing instance that goes logs "cleared" with
  // `why`, so its episode is closed in the log. `targetOf` names targets
  // for the message (nullptr: the target id is used).
  void dropAlert(const model::Alert& a, WallTime now, std::string_view why,
                 const std::function<const targetRT*(const std::string&)>& targetOf);
  void dropAlertOn(const model::Alert& a, const targetRT& rt, WallTime now, std::string_view why);
  void dropTarget(const targetRT& rt, const std::vector<model::Alert>& alerts, WallTime now,
                  std::string_view why);

  // Sorted by target, alert, hop; names from `alerts`.
  std::vector<AlertState> states(const std::vector<model::Alert>& alerts) const;
  std::vector<pendingAction> takePending() { return std::exchange(pending_, {}); }
  size_t instances() const { return inst_.size(); }

  // The steps of one evaluation, public for tests that drive the state
  // machine with a fake clock.
  void transition(const targetRT& rt, const model::Alert& a, alertInst& inst, bool holds,
                  WallTime now);
  void queue(const targetRT& rt, const model::Alert& a, alertInst& inst,
             std::initializer_list<std::string_view> triggers, WallTime now);
  evalResult evaluate(targetRT& rt, const model::Alert& a, const alertInst& inst, WallTime now);
  alertInst& instance(const instKey& k);
  // The message variables of an action run on this instance at `now`.
  TemplateVars vars(const targetRT& rt, const model::Alert& a, const alertInst& inst,
                    WallTime now) const;

 private:
  struct hopCandidate {
    int ttl;
    IpAddr ip;
  };
  std::vector<hopCandidate> instancesFor(targetRT& rt, const model::Alert& a);
  // The parent's display text when `a` depends on an unreachable target.
  std::optional<std::string> unreachableParent(const targetRT& rt, const model::Alert& a) const;
  // Whether the dependency holds the instance back (logging it once).
  bool suppress(const targetRT& rt, const model::Alert& a, alertInst& inst, WallTime now);
  void log(const targetRT* rt, const model::Alert& a, const alertInst& inst, std::string_view state,
           std::string message);
  // Logs "cleared" for a firing instance that is being dropped.
  void closeEpisode(const targetRT* rt, const model::Alert& a, const alertInst& inst, WallTime now,
                    std::string_view why);

  alertEnv env_;
  std::map<instKey, alertInst> inst_;
  std::vector<pendingAction> pending_;
};

// A count of seconds from a definition as a duration that cannot overflow
// when compared with or added to a WallTime (at most about 95 years).
inline std::chrono::seconds alertSeconds(int64_t s) {
  return std::chrono::seconds(std::clamp<int64_t>(s, -3'000'000'000, 3'000'000'000));
}

// The newest `n` rounds of the ring as (time, RTT in ms, NaN when lost) of
// the destination (ip nullptr) or of the hop answering from `ip`.
std::vector<std::pair<WallTime, double>> recentSeries(const targetRT& rt, const IpAddr* ip, size_t n);

// The target's label or address; for a hop instance "%s hop %d (%s)".
std::string displayName(const targetRT& rt, const alertInst& inst);

}  // namespace tarnd::core
