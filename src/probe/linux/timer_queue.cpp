/*
 * Two maps under mu_ describe the same timers: one sorted by time and id, whose head sets timer_,
 * and one from id to time, which lets cancel rebuild the sorted key. Callers change both together,
 * and run() removes the head from both before calling it.
 */
#include "probe/linux/timer_queue.h"

#include "base/thread_name.h"
#include "probe/match/match_core.h"

namespace tarnd::probe {

timerQueue::timerQueue()
    : thread_([this](std::stop_token st) {
        NameThread("probe-timers");
        run(st);
      }) {}

timerQueue::~timerQueue() { close(); }

uint64_t timerQueue::schedule(WallTime at, std::function<void()> fn) {
  std::lock_guard lock(mu_);
  if (closed_) return 0;
  uint64_t id = next_id_++;
  // On equal times the new, larger id sorts behind the head, so timer_ already fits.
  bool first = timers_.empty() || at < timers_.begin()->first.first;
  timers_.emplace(std::make_pair(at, id), std::move(fn));
  when_.emplace(id, at);
  if (first) rearmLocked();
  return id;
}

bool timerQueue::cancel(uint64_t id) {
  std::lock_guard lock(mu_);
  auto it = when_.find(id);
  if (it == when_.end()) return false;
  // Compared before the erase, while the head is still there.
  const bool first = timers_.begin()->first == std::make_pair(it->second, id);
  timers_.erase({it->second, id});
  when_.erase(it);
  if (first) rearmLocked();
  return true;
}

void timerQueue::close() {
  {
    std::lock_guard lock(mu_);
    closed_ = true;
    timers_.clear();
    when_.clear();
  }
  thread_.request_stop();
  timer_.Interrupt();
  if (thread_.joinable() && thread_.get_id() != std::this_thread::get_id()) thread_.join();
}

void timerQueue::rearmLocked() {
  if (timers_.empty()) return timer_.Disarm();
  timer_.ArmIn(timers_.begin()->first.first - WallNow());
}

void timerQueue::run(std::stop_token stop) {
  std::unique_lock lock(mu_);
  while (!stop.stop_requested()) {
    if (timers_.empty() || timers_.begin()->first.first > WallNow()) {
      rearmLocked();
      lock.unlock();
      const bool due = timer_.Wait();
      lock.lock();
      if (!due) break;  // closing
      // The head may have been cancelled or replaced during the wait, so look again.
      continue;
    }
    auto first = timers_.begin();
    std::function<void()> fn = std::move(first->second);
    when_.erase(first->first.second);
    timers_.erase(first);
    // fn may call schedule or cancel, which lock mu_ themselves.
    lock.unlock();
    fn();
    lock.lock();
  }
}

}  // namespace tarnd::probe
