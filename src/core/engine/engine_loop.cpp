// The main loop: one task that steps the scheduler, ticks once a second and
// sleeps until the next due time, a probe result, a wake-up or the end of
// its context; and the persistence task beside it.
#include <atomic>
#include <chrono>
#include <thread>

#include "core/engine/engine.h"

namespace tarnd::core {
namespace {

constexpr auto kTickEvery = std::chrono::seconds(1);
constexpr auto kSyncEvery = std::chrono::seconds(5);
constexpr auto kProberCloseLimit = std::chrono::seconds(10);
// Results handled after the first one of a wake-up before the loop steps
// again, so sending keeps its pace under a flood of answers.
constexpr int kMaxExtraResults = 512;

}  // namespace

std::optional<WallTime> Engine::Step(WallTime now) {
  std::optional<WallTime> next;
  std::vector<pendingAction> actions;
  {
    std::lock_guard lock(mu_);
    ++loopStats_.steps;
    sched_.setProber(prober_.get(), proberCaps_);
    sched_.applySettings(st_.Settings);
    trackTargetsLocked();
    next = sched_.stepLocked(now);
    actions = takeAlertActionsLocked();
  }
  // Alert actions of recorded rounds run after the lock is released.
  runAlertActions(std::move(actions));
  return next;
}

void Engine::HandleResult(const probe::Result& r) {
  std::vector<pendingAction> actions;
  {
    std::lock_guard lock(mu_);
    ++loopStats_.results;
    sched_.handleResult(r);
    actions = takeAlertActionsLocked();
  }
  runAlertActions(std::move(actions));
}

std::optional<probe::Result> Engine::waitForWork(std::chrono::steady_clock::duration d) {
  std::stop_source src;
  {
    std::lock_guard lock(wakeMu_);
    if (wakePending_) {
      wakePending_ = false;
      return results_->TryPop();
    }
    wakeSrc_ = &src;
  }
  std::optional<probe::Result> r;
  {
    std::stop_callback on_end(loopCtx_.token(), [&] { src.request_stop(); });
    r = results_->PopUntil(src.get_token(), std::chrono::steady_clock::now() + d);
  }
  std::lock_guard lock(wakeMu_);
  wakeSrc_ = nullptr;
  wakePending_ = false;
  return r;
}

void Engine::loop() {
  while (!loopCtx_.Done()) {
    WallTime now = clock_->Now();
    std::optional<WallTime> next = Step(now);
    bool tick_due;
    WallTime last_tick;
    {
      std::lock_guard lock(mu_);
      ++loopStats_.passes;
      tick_due = !ticked_ || now - lastTick_ >= kTickEvery || now < lastTick_;
    }
    if (tick_due) Tick(now);
    {
      std::lock_guard lock(mu_);
      last_tick = lastTick_;
    }
    WallTime wake = last_tick + kTickEvery;
    if (next && *next < wake) wake = *next;
    auto d = std::max(std::chrono::nanoseconds(0), wake - clock_->Now());
    std::optional<probe::Result> r =
        waitForWork(std::chrono::duration_cast<std::chrono::steady_clock::duration>(d));
    if (!r) continue;
    HandleResult(*r);
    uint64_t handled = 1;
    for (int i = 0; i < kMaxExtraResults; ++i) {
      std::optional<probe::Result> more = results_->TryPop();
      if (!more) break;
      HandleResult(*more);
      ++handled;
    }
    std::lock_guard lock(mu_);
    loopStats_.maxResultsInPass = std::max(loopStats_.maxResultsInPass, handled);
  }
  closeProber();
  {
    std::unique_lock lock(mu_);
    shutdownLocked(lock, clock_->Now());
  }
  {
    std::lock_guard lock(doneMu_);
    done_ = true;
  }
  doneCv_.notify_all();
}

void Engine::closeProber() {
  std::shared_ptr<probe::Prober> p;
  {
    std::lock_guard lock(mu_);
    p = std::move(prober_);
  }
  if (!p) return;
  auto closed = std::make_shared<std::atomic<bool>>(false);
  std::thread([p, closed] {
    (void)p->Close();
    closed->store(true);
  }).detach();
  // Drain (and drop) results meanwhile, so a prober that delivers its last
  // results while closing never waits for room.
  auto deadline = std::chrono::steady_clock::now() + kProberCloseLimit;
  while (!closed->load()) {
    if (std::chrono::steady_clock::now() >= deadline) {
      opt_.Log(LogLevel::kWarn, "the prober did not close within 10 s");
      break;
    }
    (void)results_->PopUntil(std::stop_token{}, std::min(deadline, std::chrono::steady_clock::now() +
                                                                       std::chrono::milliseconds(20)));
  }
  while (results_->TryPop()) {
  }
}

void Engine::syncer() {
  for (;;) {
    if (!opt_.Sleep(loopCtx_, kSyncEvery)) return;
    if (loopCtx_.Done()) return;
    persist(clock_->Now());
  }
}

}  // namespace tarnd::core
