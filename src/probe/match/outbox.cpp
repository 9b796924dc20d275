#include "probe/match/outbox.h"

#include "base/thread_name.h"

namespace tarnd::probe {

outbox::outbox(std::shared_ptr<ResultQueue> ch, std::chrono::nanoseconds grace)
    : ch_(std::move(ch)), grace_(grace) {}

outbox::~outbox() {
  close();
  if (task_.joinable()) task_.join();
}

void outbox::start() {
  std::lock_guard lock(mu_);
  if (started_) return;
  started_ = true;
  task_ = std::jthread([this](std::stop_token st) {
    NameThread("probe-outbox");
    run(st);
  });
}

void outbox::push(Result r) { pushAll(std::span<Result>(&r, 1)); }

void outbox::pushAll(std::vector<Result>& rs) { pushAll(std::span<Result>(rs)); }

void outbox::pushAll(std::span<Result> rs) {
  if (rs.empty()) return;
  std::lock_guard lock(mu_);
  if (done_) {
    dropped_ += rs.size();
    return;
  }
  if (started_ && !closing_seen_ && !moving_ && q_.empty()) {
    // Nothing waits ahead of these results, so handing them over directly
    // keeps the order; only what does not fit takes the task's way.
    size_t moved = 0;
    PushStatus st = ch_->TryPushSome(rs, moved);
    if (st == PushStatus::kClosed) {
      dropped_ += rs.size();
      return;
    }
    delivered_ += moved;
    rs = rs.subspan(moved);
    if (rs.empty()) return;
  }
  queueLocked(rs);
}

void outbox::queueLocked(std::span<Result> rs) {
  for (Result& r : rs) q_.push_back(std::move(r));
  if (idle_) {
    idle_ = false;
    notify_.notify_all();
  }
}

void outbox::close() {
  std::lock_guard lock(mu_);
  if (closing_seen_) return;
  closing_seen_ = true;
  closing_.request_stop();
  if (!started_) {
    // Nobody will ever move what is queued.
    dropped_ += q_.size();
    q_.clear();
    done_ = true;
  }
  idle_ = false;
  notify_.notify_all();
}

bool outbox::waitDone(std::chrono::nanoseconds timeout) {
  std::unique_lock lock(mu_);
  return notify_.wait_for(lock, timeout, [&] { return done_; });
}

uint64_t outbox::delivered() const {
  std::lock_guard lock(mu_);
  return delivered_;
}

uint64_t outbox::dropped() const {
  std::lock_guard lock(mu_);
  return dropped_;
}

void outbox::markDone() {
  std::lock_guard lock(mu_);
  done_ = true;
  dropped_ += q_.size();
  q_.clear();
  notify_.notify_all();
}

void outbox::run(std::stop_token) {
  using Clock = std::chrono::steady_clock;
  std::optional<Clock::time_point> grace_end;
  std::deque<Result> batch;
  uint64_t delivered = 0, dropped = 0;
  auto flush_counts = [&] {
    std::lock_guard lock(mu_);
    delivered_ += delivered;
    dropped_ += dropped;
    delivered = dropped = 0;
  };
  for (;;) {
    {
      std::unique_lock lock(mu_);
      delivered_ += delivered;
      dropped_ += dropped;
      delivered = dropped = 0;
      bool waited = false;
      moving_ = false;
      while (q_.empty() && !closing_seen_) {
        idle_ = true;
        notify_.wait(lock);
        waited = true;
      }
      idle_ = false;
      if (waited && !closing_seen_) {
        // Woken by the first push of a burst: let the pusher (often on this
        // very core) finish the burst, so one hand-over carries many
        // results instead of one wake-up per result.
        lock.unlock();
        std::this_thread::yield();
        lock.lock();
      }
      if (closing_seen_ && !grace_end) grace_end = Clock::now() + grace_;
      if (q_.empty()) break;  // closing and drained
      batch.swap(q_);
      moving_ = true;
    }
    // Taking the whole queue at once keeps the lock out of the per-result
    // path; order is kept because only this task moves results.
    while (!batch.empty()) {
      const size_t before = batch.size();
      PushStatus st = grace_end ? ch_->PushAll(batch, {}, grace_end)
                                : ch_->PushAll(batch, closing_.get_token());
      delivered += before - batch.size();
      if (st == PushStatus::kStopped) {  // closing began while we waited
        grace_end = Clock::now() + grace_;
        continue;
      }
      if (st == PushStatus::kTimeout) {  // the grace is over: drop the rest
        dropped += batch.size();
        batch.clear();
        flush_counts();
        markDone();
        return;
      }
      if (st == PushStatus::kClosed) {  // the consumer closed its queue
        dropped += batch.size();
        batch.clear();
      }
    }
  }
  flush_counts();
  markDone();
}

}  // namespace tarnd::probe
