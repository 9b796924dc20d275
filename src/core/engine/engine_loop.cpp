// The main loop: one task that steps the scheduler, ticks once a second and
// sleeps in poll until the next due time, a probe result, answers on the
// prober's sockets (which it reads itself when the prober hands them over),
// a wake-up or the end of its context; and the persistence task beside it.
#include <poll.h>

#include <algorithm>
#include <atomic>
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
// While probes are due back to back the loop passes at most once in this
// time unless woken on purpose: the probes due meanwhile then leave in one
// batch and the answers and results that came are taken together, instead
// of one pass (and thread wake-up) per probe and per answer at high rates.
// Sends are late by at most this much. A pass paces only when it sent and
// the next probe is due within this time anyway: a quiet engine takes each
// answer as it comes (most come inside the send's own system call and
// are read right after it) and sleeps until the next due time, without a
// sleep and wake-up more per probe.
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

bool Engine::takeWake() { return wakePending_.exchange(false); }

Engine::woke Engine::sleepUntil(std::chrono::steady_clock::time_point until, bool answers) {
  using Clock = std::chrono::steady_clock;
  std::stop_callback on_end(loopCtx_.token(), [this] { wake_.Wake(); });
  pollfd fds[2] = {{wake_.fd(), POLLIN, 0}, {answerFd_, POLLIN, 0}};
  const nfds_t n = answers && answerFd_ >= 0 ? 2 : 1;
  for (;;) {
    if (takeWake() || loopCtx_.Done()) return woke::kOnPurpose;
    const auto left = until - Clock::now();
    if (left <= Clock::duration::zero()) return woke::kTime;
    const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(left).count();
    const timespec limit{static_cast<time_t>(ns / 1'000'000'000), static_cast<long>(ns % 1'000'000'000)};
    fds[0].revents = fds[1].revents = 0;
    if (::ppoll(fds, n, &limit, nullptr) <= 0) continue;  // the time is up, or a signal
    if (fds[0].revents != 0) wake_.Clear();
    if (takeWake()) return woke::kOnPurpose;
    if (n == 2 && fds[1].revents != 0) return woke::kAnswers;
    // Without `answers` a result's notification only ends a sleep it came
    // into by chance (armed earlier): the pace goes on.
    if (answers) return woke::kResults;
  }
}

size_t Engine::waitForWork(std::chrono::steady_clock::duration d,
                           std::chrono::steady_clock::time_point paced,
                           std::vector<probe::Result>& out) {
  using Clock = std::chrono::steady_clock;
  const auto until = Clock::now() + d;
  auto take = [&] { return results_->TryPopMany(out, kMaxResultsPerPass); };
  if (paced > Clock::now()) {
    // Results and answers do not end this part of the wait; a wake-up or
    // the end of the loop does. The answers that came meanwhile are read
    // by the next pass's drain after its sends, or by the poll below when
    // it sends nothing.
    if (sleepUntil(paced, false) == woke::kOnPurpose) return take();
  }
  if (takeWake()) return take();
  if (size_t n = take(); n > 0) return n;
  // Nothing waits: sleep until the time, a result from another thread (the
  // armed queue wakes us), answers on the sockets this loop reads, or a
  // wake-up.
  if (results_->Arm()) {
    const woke why = sleepUntil(until, true);
    results_->Disarm();
    if (why == woke::kAnswers) prober_->ReadAnswers();
  }
  return take();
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
    auto d = std::chrono::duration_cast<std::chrono::steady_clock::duration>(
        std::max(std::chrono::nanoseconds(0), wake - clock_->Now()));
    // A pass that sent paces the next one only when that would come within
    // kPassEvery anyway; a loop with time to spare before its next probe
    // takes its results as they come, without a sleep and wake-up more.
    const bool pace = sent && std::chrono::steady_clock::now() + d < pass_start + kPassEvery;
    batch.clear();
    if (waitForWork(d, pace ? pass_start + kPassEvery : pass_start, batch) == 0) continue;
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
  // Nothing waits on the engine's descriptors any more, and a prober that
  // outlives the engine must not reach them.
  answerFd_ = -1;
  results_->SetNotify({});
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
