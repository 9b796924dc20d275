// Creating, starting and stopping the engine; the pieces every concern
// shares (wake-ups, events, target order, background jobs).
#include "core/engine/engine.h"

#include <algorithm>
#include <thread>
#include <unordered_set>

#include <fmt/format.h>

#include "base/thread_name.h"
#include "core/history/store_sync.h"
#include "core/names/name_cache.h"
#include "core/resolve/cares_resolver.h"
#include "core/state/atomic_write.h"
#include "core/state/state_file.h"

namespace tarnd::core {
namespace {

// Builds an engine from its options, loads the saved state into one runtime object per target,
// runs it on two threads and winds it down. New creates the folders before loadState reads them;
// Start sets up the result queue and prober under mu_, then launches both threads on a context
// derived from the caller's. Close, for an engine that is not running, and shutdownLocked, for a
// running one, both settle the targets' stores first, then save the state, then close the event
// log.
class SystemClockImpl final : public Clock {
 public:
  WallTime Now() const override {
    return std::chrono::time_point_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now());
  }
};

}  // namespace

std::shared_ptr<Clock> SystemClock() { return std::make_shared<SystemClockImpl>(); }

Engine::Engine(Options opt) : opt_(std::move(opt)) {
  if (!opt_.Clock) opt_.Clock = SystemClock();
  if (!opt_.Resolver) opt_.Resolver = std::make_shared<CaresResolver>(SystemCaresOptions());
  if (opt_.Mode.empty()) opt_.Mode = std::string(kModeChild);
  if (opt_.Version.empty()) opt_.Version = "dev";
  if (!opt_.Log) opt_.Log = DiscardLog();
  if (!opt_.Exec) opt_.Exec = DefaultExec();
  if (!opt_.Sleep) {
    opt_.Sleep = [](const Context& ctx, std::chrono::nanoseconds d) -> Expected<void> {
      if (ctx.WaitFor(d)) return Fail("context canceled");
      return {};
    };
  }
  if (!opt_.Async) {
    opt_.Async = [](std::function<void()> job) {
      std::thread([job = std::move(job)] {
        NameThread("engine-async");
        job();
      }).detach();
    };
  }
  clock_ = opt_.Clock;
  resolver_ = opt_.Resolver;
  started_ = clock_->Now();
  names_ = std::make_unique<nameCache>(resolver_, opt_.Log, [clock = clock_] { return clock->Now(); });
  jobsCtx_ = Context::Background().WithCancel();
  gate_ = std::make_shared<JobGate>();
  gate_->engine = this;
}

Expected<std::unique_ptr<Engine>> Engine::New(Options opt) {
  std::unique_ptr<Engine> e(new Engine(std::move(opt)));
  if (!e->opt_.Dir.empty()) {
    if (auto r = MakeDirs(e->opt_.Dir + "/targets", 0755); !r) return Fail(r.error());
  }
  e->loadState();
  return e;
}

void Engine::loadState() {
  std::lock_guard lock(mu_);
  WallTime now = clock_->Now();
  if (opt_.Dir.empty()) {
    st_ = BuiltinState();
  } else {
    LoadedState loaded = LoadStateFile(opt_.Dir, now, opt_.Log);
    st_ = std::move(loaded.st);
    stateWritable_ = loaded.writable;
    stateErr_ = loaded.error;
  }
  // Comes before the steps below because they read the settings and targets from st_.
  NormalizeState(st_, opt_.Log);
  names_->configure(st_.Settings.ReverseDNS, st_.Settings.ASNLookup);
  validateLoadedAlertsLocked();
  events_ = eventLog::open(opt_.Dir);
  // The scheduler's token bucket, the name cache, the event log and the
  // alert engine are created here by their units, from st_.Settings.
  for (const model::Target& t : st_.Targets) {
    // A target that fails here is logged and skipped but stays in st_.Targets, so that list can
    // hold ids targets_ lacks; sortedTargets allows for this.
    Expected<std::unique_ptr<targetRT>> rt = newTargetRT(t);
    if (!rt) {
      opt_.Log(LogLevel::kError, fmt::format("target {}: {}", t.Address, rt.error().message()));
      continue;
    }
    // Moving the unique_ptr leaves the object where it is, so this reference stays valid after the
    // move.
    targetRT& ref = **rt;
    targets_[t.ID] = std::move(*rt);
    targetsChangedLocked();
    assignPhase(ref);
  }
}

Engine::~Engine() {
  bool joinable = loopThread_.joinable() || syncThread_.joinable();
  if (joinable) {
    // The threads run until this context ends, so cancelling must precede the joins. mu_ is not
    // held here, leaving the threads free to take it while they finish.
    loopCtx_.Cancel();
    if (loopThread_.joinable()) loopThread_.join();
    if (syncThread_.joinable()) syncThread_.join();
  }
  stopActions();
  jobsCtx_.Cancel();
  std::lock_guard lock(gate_->mu);
  gate_->engine = nullptr;
}

Expected<void> Engine::Start(const Context& ctx) {
  {
    std::lock_guard lock(mu_);
    if (running_) return Fail("already running");
    if (loopThread_.joinable()) loopThread_.join();
    if (syncThread_.joinable()) syncThread_.join();
    if (wake_.fd() < 0) {
      auto w = WakeFd::Open();
      if (!w) return Fail(Error::Wrap("engine: the loop's wake-up", w.error()));
      wake_ = std::move(*w);
    }
    running_ = true;
    startedOnce_ = true;
    {
      std::lock_guard d(doneMu_);
      done_ = false;
    }
    results_ = std::make_shared<probe::ResultQueue>(probe::ResultQueue::kDefaultCapacity);
    // The loop sleeps in poll; a result that comes while it does wakes it.
    // Cleared by closeProber, before a prober that outlives the loop could
    // push again.
    results_->SetNotify([this] { wake_.Wake(); });
    answerFd_ = -1;
    proberErr_.clear();
    proberCaps_ = {};
    if (!opt_.NewProber) {
      proberErr_ = "no prober in this build";
    } else {
      Expected<std::unique_ptr<probe::Prober>> p =
          opt_.NewProber(opt_.Privileged, results_, opt_.Log, std::chrono::nanoseconds(0));
      if (!p || !*p) {
        proberErr_ = p ? "the prober constructor returned nothing" : p.error().message();
        opt_.Log(LogLevel::kError, "the prober could not start: " + proberErr_);
      } else {
        prober_ = std::move(*p);
        proberCaps_ = prober_->Caps();
        // The loop reads the answers itself: the thread that sends also
        // receives, and an answer wakes no second thread.
        answerFd_ = prober_->TakeAnswerReading();
      }
    }
    background_ = true;
    loopCtx_ = ctx.WithCancel();
  }
  // The name cache's lookup workers start here with the loop's context.
  names_->start(loopCtx_, 4);
  loopThread_ = std::thread([this] {
    NameThread("engine-loop");
    loop();
  });
  syncThread_ = std::thread([this] {
    NameThread("engine-sync");
    syncer();
  });
  return {};
}

bool Engine::Wait(std::chrono::nanoseconds timeout) {
  {
    std::lock_guard lock(mu_);
    if (!startedOnce_) return true;
  }
  // mu_ is already released, so a shutdown that needs it can proceed during the wait. The
  // predicate also catches a finish that came before the wait.
  std::unique_lock lock(doneMu_);
  return doneCv_.wait_for(lock, timeout, [&] { return done_; });
}

void Engine::Close() {
  std::unique_lock lock(mu_);
  if (running_) return;  // the loop's shutdown does the work when its context ends
  closeTargetsLocked(clock_->Now());
  saveLocked(lock);
  events_->close();
}

void Engine::Flush() {
  WallTime now = clock_->Now();
  {
    std::lock_guard lock(mu_);
    for (auto& [id, rt] : targets_) flushAggLocked(*rt, now);
  }
  persist(now);
}

void Engine::closeTargetsLocked(WallTime now) {
  // Syncing each store's files one by one took tens of seconds at 10,000
  // targets, longer than a service manager waits for a stop.
  std::vector<std::shared_ptr<tstore>> stores;
  stores.reserve(targets_.size());
  for (auto& [id, rt] : targets_) {
    settleStoreLocked(*rt, now);
    // The shared pointers let the sync and close passes run over the whole set after every store
    // has been settled.
    stores.push_back(rt->store);
  }
  syncStores(stores);
  for (auto& st : stores) st->close();
}

void Engine::shutdownLocked(std::unique_lock<std::mutex>& lock, WallTime now) {
  if (prober_) {
    (void)prober_->Close();
    prober_.reset();
  }
  closeTargetsLocked(now);
  saveLocked(lock);
  events_->close();
  // Cleared last because saveLocked can release the lock during the file write; until then Start
  // fails and Close returns early.
  running_ = false;
}

void Engine::poke() {
  wakePending_.store(true);
  wake_.Wake();
}

void Engine::emit(std::string_view name, const std::string& payload) {
  if (!opt_.Emit) return;
  std::lock_guard lock(emitMu_);
  opt_.Emit(name, payload);
}

// With list ids c, a, c and runtime targets a, b, c, the first pass yields c, a and skips the
// repeat, then the second appends b.
const std::vector<targetRT*>& Engine::sortedTargets() {
  if (!orderStale_) return order_;
  std::vector<targetRT*>& out = order_;
  out.clear();
  out.reserve(targets_.size());
  // The views point at the keys of targets_, which stay put while this runs.
  std::unordered_set<std::string_view> seen;
  for (const model::Target& t : st_.Targets) {
    auto it = targets_.find(t.ID);
    if (it == targets_.end() || !seen.insert(it->first).second) continue;
    out.push_back(it->second.get());
  }
  for (auto& [id, rt] : targets_) {  // ascending id order
    if (!seen.count(id)) out.push_back(rt.get());
  }
  orderStale_ = false;
  return out;
}

}  // namespace tarnd::core
