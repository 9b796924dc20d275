// The main loop: one task that steps the scheduler, ticks once a second and
// sleeps until the next due time, a probe result, a wake-up or the end of
// its context; and the persistence task beside it.
#include <atomic>
#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <span>
#include <thread>

#include "base/resources.h"
#include "base/thread_name.h"
#include "core/engine/engine.h"
#include "probe/send_batch.h"

namespace tarnd::core {
namespace {

constexpr auto kTickEvery = std::chrono::seconds(1);
constexpr auto kSyncEvery = std::chrono::seconds(5);
constexpr uint64_t kReturnMemoryEvery = 12;  // sync passes: a minute
constexpr auto kProberCloseLimit = std::chrono::seconds(10);
// Results taken from the queue at a time.
constexpr size_t kMaxResultsPerPass = 512;
// Results come before new probes: while full batches keep coming the loop
// goes on taking them, and steps (sends, ticks) again only when the queue
// runs dry or after this long. A loop that sent on while its answers piled
// up would see them expire unread, record the rounds as lost, lose the
// destination's depth and send full-depth rounds: more load, the same
// backlog. Results are bounded by what was sent, so this wait ends; under
// overload it slows sending, which the overscheduled count shows.
constexpr auto kMaxResultsFirst = std::chrono::milliseconds(250);
// The loop passes at most once in this time unless woken on purpose: the
// probes due meanwhile then leave in one batch and the results that came
// are taken together, instead of one pass (and thread wake-up) per probe
// and per answer at high rates. Sends are late by at most this much. Only
// a pass that sent paces: one that only took results waits for work at
// once, so a quiet engine does not sleep and wake once more for nothing
// after its answers came (results that keep coming still pass at most
// once per reactor turn, and the next pass that sends paces again).
constexpr auto kPassEvery = std::chrono::milliseconds(1);

}  // namespace

std::optional<WallTime> Engine::Step(WallTime now) {
  std::optional<WallTime> next;
  std::vector<pendingAction> actions;
  {
    // The probes of this step leave together (one system call per socket)
    // once the lock is released.
    probe::SendBatch sends;
    std::lock_guard lock(mu_);
    ++loopStats_.steps;
    sched_.setProber(prober_.get(), proberCaps_);
    sched_.applySettings(st_.Settings);
    trackTargetsLocked();
    next = sched_.stepLocked(now);
    actions = takeAlertActionsLocked();
    if (sends.held() > 0) ++loopStats_.sendingSteps;
  }
  // Alert actions of recorded rounds run after the lock is released.
  runAlertActions(std::move(actions));
  return next;
}

void Engine::HandleResult(const probe::Result& r) { handleResults({&r, 1}); }

void Engine::handleResults(std::span<const probe::Result> rs) {
  std::vector<pendingAction> actions;
  {
    // One lock for the whole batch: the results of a wake-up are handled
    // back to back.
    std::lock_guard lock(mu_);
    for (const probe::Result& r : rs) {
      ++loopStats_.results;
      sched_.handleResult(r);
    }
    loopStats_.maxResultsInPass = std::max<uint64_t>(loopStats_.maxResultsInPass, rs.size());
    actions = takeAlertActionsLocked();
  }
  runAlertActions(std::move(actions));
}

size_t Engine::waitForWork(std::chrono::steady_clock::duration d,
                           std::chrono::steady_clock::time_point paced,
                           std::vector<probe::Result>& out) {
  std::stop_source src;
  {
    std::lock_guard lock(wakeMu_);
    if (wakePending_) {
      wakePending_ = false;
      // Woken already: take what waits, without waiting.
      return results_->PopManyUntil(out, kMaxResultsPerPass, {}, std::chrono::steady_clock::now());
    }
    wakeSrc_ = &src;
  }
  size_t n;
  {
    std::stop_callback on_end(loopCtx_.token(), [&] { src.request_stop(); });
    const auto until = std::chrono::steady_clock::now() + d;
    if (paced > std::chrono::steady_clock::now()) {
      // Results do not end this part of the wait (their queue wakes only a
      // waiting reader); a wake-up or the end of the loop does.
      std::mutex m;
      std::condition_variable_any cv;
      std::unique_lock lock(m);
      (void)cv.wait_until(lock, src.get_token(), paced, [] { return false; });
    }
    n = results_->PopManyUntil(out, kMaxResultsPerPass, src.get_token(), until);
  }
  std::lock_guard lock(wakeMu_);
  wakeSrc_ = nullptr;
  wakePending_ = false;
  return n;
}

void Engine::loop() {
  std::vector<probe::Result> batch;
  batch.reserve(kMaxResultsPerPass);
  while (!loopCtx_.Done()) {
    const auto pass_start = std::chrono::steady_clock::now();
    WallTime now = clock_->Now();
    uint64_t sending_before;
    {
      std::lock_guard lock(mu_);
      sending_before = loopStats_.sendingSteps;
    }
    std::optional<WallTime> next = Step(now);
    bool tick_due;
    bool sent;
    WallTime last_tick;
    {
      std::lock_guard lock(mu_);
      ++loopStats_.passes;
      sent = loopStats_.sendingSteps != sending_before;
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
    batch.clear();
    if (waitForWork(std::chrono::duration_cast<std::chrono::steady_clock::duration>(d),
                    sent ? pass_start + kPassEvery : pass_start, batch) == 0) {
      continue;
    }
    handleResults(batch);
    const auto results_start = std::chrono::steady_clock::now();
    while (batch.size() == kMaxResultsPerPass && !loopCtx_.Done() &&
           std::chrono::steady_clock::now() - results_start < kMaxResultsFirst) {
      batch.clear();
      if (results_->PopManyUntil(batch, kMaxResultsPerPass, {}, std::chrono::steady_clock::now()) == 0) break;
      handleResults(batch);
    }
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
    NameThread("prober-close");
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
  for (uint64_t pass = 1;; ++pass) {
    if (!opt_.Sleep(loopCtx_, kSyncEvery)) return;
    if (loopCtx_.Done()) return;
    persist(clock_->Now());
    // Once a minute the heap's unused pages go back to the system: after a
    // peak (every target's first rounds probe the full depth at once after
    // a large import) the process would otherwise keep that size for good.
    if (pass % kReturnMemoryEvery == 0) ReturnFreeMemory();
  }
}

}  // namespace tarnd::core
