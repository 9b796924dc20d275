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
  bool first = timers_.empty() || at < timers_.begin()->first.first;
  timers_.emplace(std::make_pair(at, id), std::move(fn));
  when_.emplace(id, at);
  if (first) cv_.notify_one();
  return id;
}

bool timerQueue::cancel(uint64_t id) {
  std::lock_guard lock(mu_);
  auto it = when_.find(id);
  if (it == when_.end()) return false;
  timers_.erase({it->second, id});
  when_.erase(it);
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
  if (thread_.joinable() && thread_.get_id() != std::this_thread::get_id()) thread_.join();
}

void timerQueue::run(std::stop_token stop) {
  std::unique_lock lock(mu_);
  while (!stop.stop_requested()) {
    if (timers_.empty()) {
      cv_.wait(lock, stop, [&] { return !timers_.empty(); });
      continue;
    }
    auto first = timers_.begin();
    WallTime now = WallNow();
    if (first->first.first > now) {
      WallTime at = first->first.first;
      cv_.wait_for(lock, stop, at - now, [&] {
        return !timers_.empty() && timers_.begin()->first.first < at;
      });
      continue;
    }
    std::function<void()> fn = std::move(first->second);
    when_.erase(first->first.second);
    timers_.erase(first);
    lock.unlock();
    fn();
    lock.lock();
  }
}

}  // namespace tarnd::probe
