// The bounded worker pool of alert actions.
#include "core/actions/pool.h"

namespace tarnd::core {

actionPool::actionPool(size_t workers, size_t queueCap)
    : cap_(queueCap), slots_(workers), root_(Context::Background().WithCancel()) {
  threads_.reserve(workers);
  for (size_t i = 0; i < workers; ++i) threads_.emplace_back([this, i] { work(i); });
  watcher_ = std::thread([this] { watch(); });
}

// Stopping has to be set under the mutex, or a worker that has just tested its wait condition
// could miss the notify and sleep through the join. Cancelling the root context reaches the
// running jobs, but the joins still wait for each job to return.
actionPool::~actionPool() {
  {
    std::lock_guard lock(mu_);
    stop_ = true;
    q_.clear();
  }
  root_.Cancel();
  cv_.notify_all();
  watchCv_.notify_all();
  for (std::thread& t : threads_) t.join();
  watcher_.join();
}

bool actionPool::Submit(Job job, std::chrono::nanoseconds limit) {
  {
    std::lock_guard lock(mu_);
    if (stop_ || q_.size() >= cap_) return false;
    q_.push_back({std::move(job), limit});
  }
  cv_.notify_one();
  return true;
}

// The mutex is held except while the job runs, so Submit and the other workers carry on meanwhile.
// Each worker writes only to its own slot.
void actionPool::work(size_t slot) {
  std::unique_lock lock(mu_);
  for (;;) {
    cv_.wait(lock, [this] { return stop_ || !q_.empty(); });
    if (stop_) return;
    queued item = std::move(q_.front());
    q_.pop_front();
    Context ctx = root_.WithCancel();
    slots_[slot] = {ctx, std::chrono::steady_clock::now() + item.limit, true};
    // The watcher may be sleeping without a deadline or towards a later one, so it must look
    // again.
    watchCv_.notify_one();
    lock.unlock();
    item.job(ctx);
    item.job = nullptr;  // its captures go before the slot is free
    ctx.Cancel();
    lock.lock();
    slots_[slot].active = false;
  }
}

// Sleeps until the nearest deadline. With deadlines 5 s and 8 s away it wakes at 5, cancels that
// job, then waits for 8.
void actionPool::watch() {
  std::unique_lock lock(mu_);
  while (!stop_) {
    auto next = std::chrono::steady_clock::time_point::max();
    const auto now = std::chrono::steady_clock::now();
    for (running& r : slots_) {
      if (!r.active) continue;
      if (r.deadline <= now) {
        r.ctx.Cancel();
        r.active = false;  // cancelled once; the worker clears it again
      } else {
        next = std::min(next, r.deadline);
      }
    }
    if (next == std::chrono::steady_clock::time_point::max()) {
      watchCv_.wait(lock);
    } else {
      watchCv_.wait_until(lock, next);
    }
  }
}

}  // namespace tarnd::core
