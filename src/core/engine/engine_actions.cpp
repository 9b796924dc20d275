// The action runner: the actions that alert transitions made due run as
// tasks of their own, each with its time limit, and report their outcome as
// alert events; testing one action of an alert; the output folders.
#include <algorithm>
#include <thread>

#include <fmt/format.h>

#include "core/actions/launch.h"
#include "core/alerts/definition.h"
#include "core/engine/engine.h"
#include "core/engine/errors.h"
#include "core/templates/variables.h"

namespace tarnd::core {
namespace {

// Actions that only touch the engine, the app or local files start at
// once. Deliveries over the network and programs may each hang until their
// limit, so each kind has its own bound on how many run at once: neither
// holds up the other, nor anything else.
enum lane : size_t { kLaneLocal, kLaneNetwork, kLanePrograms };
constexpr size_t kNetworkAtOnce = 16;
constexpr size_t kProgramsAtOnce = 8;
// Handed to the pool with each submitted action. A launch that goes through runProgram also gets
// the shorter kLaunchLimit of 60 seconds.
constexpr auto kActionLimit = std::chrono::minutes(5);
constexpr auto kTestLimit = std::chrono::minutes(2);
constexpr std::string_view kTestDesc = "test of the alert action";

lane LaneOf(std::string_view type) {
  if (type == model::kActionEmail || type == model::kActionWebhook) return kLaneNetwork;
  if (type == model::kActionLaunch) return kLanePrograms;
  return kLaneLocal;
}

std::shared_ptr<actionTasks> NewRunner(const AsyncFunc& async) {
  return actionTasks::New(async, {0, kNetworkAtOnce, kProgramsAtOnce});
}

// An action due on every evaluation of an instance may wait behind slow
// ones; a newer run of it then takes the waiting one's place, so the wait
// never grows past one per instance. Runs for a transition are all kept.
std::string WaitKey(const pendingAction& p) {
  if (p.when != model::kWhenEachFiring && p.when != model::kWhenEachNotFiring) return "";
  return fmt::format("{}\x1f{}\x1f{}\x1f{}\x1f{}", p.alertID, p.index, p.target, p.hop, p.when);
}

// Types whose success is worth an event of its own; the others show
// themselves (a sound, a notification, a log line, a comment).
bool ReportsSuccess(std::string_view type) {
  using namespace model;
  for (std::string_view t : {kActionEmail, kActionRoute, kActionExport, kActionLaunch, kActionReport,
                             kActionSummary, kActionWebhook}) {
    if (type == t) return true;
  }
  return false;
}

// A context that ends after `limit` or with `parent`, whichever is first.
class deadlineContext {
 public:
  deadlineContext(const Context& parent, std::chrono::nanoseconds limit)
      : ctx_(parent.WithCancel()), timer_([ctx = ctx_, done = done_, limit] {
          // A false result from WaitFor means the limit passed before the destructor cancelled
          // done, so the work's context is cancelled.
          if (!done.WaitFor(limit)) ctx.Cancel();
        }) {}
  ~deadlineContext() {
    // Wakes the timer thread early; without this the join would hold up a finished action until
    // the whole limit had run out.
    done_.Cancel();
    timer_.join();
  }
  const Context& ctx() const { return ctx_; }

 private:
  Context ctx_;
  Context done_ = Context::Background().WithCancel();
  // Must stay the last member: members are initialised in declaration order, and the thread's
  // lambda copies ctx_ and done_, which have to exist by then.
  std::thread timer_;
};

}  // namespace

core::OutputDirs Engine::OutputDirs() const { return outputDirs(opt_.Dir, opt_.OutputDir); }

void Engine::runActions(std::vector<pendingAction> list) {
  if (list.empty()) return;
  std::shared_ptr<actionTasks> tasks;
  {
    std::lock_guard lock(actionsMu_);
    if (!actions_) actions_ = NewRunner(opt_.Async);
    tasks = actions_;
  }
  for (pendingAction& p : list) {
    auto shared = std::make_shared<pendingAction>(std::move(p));
    // Refused only once the engine is stopping: nothing is left to report to.
    (void)tasks->Submit(
        LaneOf(shared->action.Type), WaitKey(*shared),
        [this, shared](const Context& ctx) { reportAction(runAction(ctx, *shared), *shared); },
        kActionLimit);
  }
}

void Engine::stopActions() {
  std::shared_ptr<actionTasks> tasks;
  {
    std::lock_guard lock(actionsMu_);
    // A runner made now is stopped at once: actions queued later are refused.
    if (!actions_) actions_ = NewRunner(opt_.Async);
    tasks = actions_;
  }
  tasks->Stop();  // waits for the running actions without holding actionsMu_
}

// Failures of every type become error events, while a success is logged only for the types
// ReportsSuccess names. A failed sound thus leaves an event and a played one does not.
void Engine::reportAction(const Expected<std::string>& result, const pendingAction& p) {
  model::AlertEvent ev;
  ev.Alert = p.alertName;
  ev.AlertID = p.alertID;
  ev.Target = p.target;
  ev.Hop = p.hop;
  if (!result) {
    ev.State = model::kEventError;
    ev.Message = fmt::format("{} action failed: {}", p.action.Type, result.error().message());
  } else if (ReportsSuccess(p.action.Type)) {
    ev.State = model::kEventAction;
    ev.Message = *result;
  } else {
    return;
  }
  std::lock_guard lock(mu_);  // events leave with the engine lock held
  logAlertEvent(std::move(ev));
}

// Only launch, webhook and email receive ctx; the other types run without seeing the time limit or
// a cancellation.
Expected<std::string> Engine::runAction(const Context& ctx, const pendingAction& p) {
  using namespace model;
  const std::string& t = p.action.Type;
  if (t == kActionSound) return soundAction(p);
  if (t == kActionNotify) return notifyAction(p);
  if (t == kActionComment) return commentAction(p);
  if (t == kActionLog) return logAction(p);
  if (t == kActionRoute) return routeAction(p);
  if (t == kActionSummary) return summaryAction(p);
  if (t == kActionExport || t == kActionReport) return fileAction(p);
  if (t == kActionLaunch) return launchAction(ctx, p);
  if (t == kActionWebhook) return webhookAction(ctx, p);
  if (t == kActionEmail) return emailAction(ctx, p, false);
  return Fail(fmt::format("unknown action {}", t));
}

Expected<void> Engine::launchAllowed() {
  bool allowed;
  {
    std::lock_guard lock(mu_);
    // Copied under mu_ at each launch, so a changed setting counts from the next launch on, and
    // the file check below runs without the lock.
    allowed = st_.Settings.AllowLaunch;
  }
  if (!allowed) {
    return Fail(CodedError(kErrForbidden, "launching programs is turned off (Settings → Allow launch)"));
  }
  if (!opt_.Privileged) return {};
  // With an empty Dir the path below would become "/allow-launch" in the root folder, so this case
  // is refused first.
  if (opt_.Dir.empty()) return Fail(CodedError(kErrForbidden, "the background service cannot launch programs"));
  const std::string file = opt_.Dir + "/allow-launch";
  if (!checkPermissionFile(file)) {
    return Fail(CodedError(
        kErrForbidden, "the background service launches programs only after an administrator creates " + file));
  }
  return {};
}

Expected<TestResult> Engine::TestAlertAction(const std::string& id, int64_t index) {
  Expected<model::Alert> a = AlertByID(id);
  if (!a) return Fail(a.error());
  return testAlert(index, *a);
}

Expected<TestResult> Engine::TestAlertDraft(int64_t index, model::Alert a) {
  const size_t n = a.Actions ? a.Actions->size() : 0;
  if (index < 0 || static_cast<size_t>(index) >= n) {
    return Fail(Errorf(kErrBadParams, "the alert has no action {}", index));
  }
  // The index check has to come first, because this line dereferences Actions and indexes into it.
  if (Expected<void> ok = validateAction((*a.Actions)[static_cast<size_t>(index)]); !ok) {
    return Fail(ok.error());
  }
  if (a.Name.empty()) a.Name = "Test alert";
  return testAlert(index, a);
}

Expected<TestResult> Engine::testAlert(int64_t index, const model::Alert& a) {
  const size_t n = a.Actions ? a.Actions->size() : 0;
  // Repeated here because TestAlertAction passes its index on unchecked. With two actions, 0 and 1
  // pass, while -1 and 2 are refused; a null Actions counts as zero.
  if (index < 0 || static_cast<size_t>(index) >= n) {
    return Fail(Errorf(kErrBadParams, "the alert has no action {}", index));
  }
  pendingAction p;
  p.alertID = a.ID;
  p.alertName = a.Name;
  p.index = static_cast<size_t>(index);
  p.action = (*a.Actions)[p.index];
  p.when = model::kWhenStart;
  p.state = "firing";
  {
    std::lock_guard lock(mu_);
    const WallTime now = clock_->Now();
    // With sorted targets A, B and C and the alert listed on B and C, the test uses B. An alert
    // listed on none of them falls back to A.
    std::vector<targetRT*> sorted = sortedTargets();
    targetRT* rt = nullptr;
    for (targetRT* t : sorted) {
      if (std::find(t->t.Alerts.begin(), t->t.Alerts.end(), a.ID) != t->t.Alerts.end()) {
        rt = t;
        break;
      }
    }
    if (!rt && !sorted.empty()) rt = sorted.front();
    if (rt) {
      alertInst inst;
      // The empty last part matches p.hop, which is never set in a test, so summaryAction works
      // with a TTL of 0.
      inst.key = {a.ID, rt->t.ID, ""};
      inst.firing = true;
      inst.since = now;
      inst.desc = std::string(kTestDesc);
      inst.stats = destStatsLocked(*rt, now, std::chrono::seconds(60));
      p.target = rt->t.ID;
      p.display = displayName(*rt, inst);
      p.desc = inst.desc;
      p.vars = al_.vars(*rt, a, inst, now);
    } else {
      // Without targets p.target stays empty and only these variables and the clock's are filled,
      // so an action that looks its target up, such as a comment, reports that it is gone.
      p.vars["Condition"] = std::string(kTestDesc);
      p.vars["AlertName"] = a.Name;
      p.vars["AlertID"] = a.ID;
      p.vars["Message"] = a.Name + ": " + std::string(kTestDesc);
      clockVars(p.vars, now);
    }
    // Has to follow both branches, since al_.vars replaces the whole map. Message texts then show
    // "test", although p.state stays "firing".
    p.vars["State"] = "test";
  }
  // Starts after mu_ is released, because actions such as commentAction lock it themselves. The
  // action runs for real on the caller's thread, not in the pool, and ends early if jobsCtx_ is
  // cancelled.
  deadlineContext dl(jobsCtx_, kTestLimit);
  Expected<std::string> r =
      p.action.Type == model::kActionEmail ? emailAction(dl.ctx(), p, true) : runAction(dl.ctx(), p);
  // A failed action is still a completed test: the caller gets false with the message, and an
  // Expected error is kept for a bad id, index or draft. No alert event is written, as
  // reportAction is not called.
  if (!r) return TestResult{false, r.error().message()};
  return TestResult{true, *r};
}

}  // namespace tarnd::core
