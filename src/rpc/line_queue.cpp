#include "rpc/line_queue.h"

namespace tarnd::rpc {

LineQueue::Took LineQueue::Push(std::string line, std::stop_token stop, bool write_now) {
  std::unique_lock lock(mu_);
  room_.wait(lock, stop, [&] { return closed_ || lines_.size() < capacity_; });
  if (closed_ || lines_.size() >= capacity_) return Took::kDropped;
  // Behind whatever waits already, so the lease holder writes it after them.
  return queueLocked(std::move(line), write_now, false);
}

LineQueue::Took LineQueue::Offer(std::string line, Clock::time_point now, bool write_now) {
  std::lock_guard lock(mu_);
  if (closed_ || lines_.size() >= capacity_) return Took::kDropped;
  const bool stream = lastOffer_ != Clock::time_point::min() && now - lastOffer_ < kStreamGap;
  lastOffer_ = now;
  return queueLocked(std::move(line), write_now && lines_.empty() && !stream, stream);
}

LineQueue::Took LineQueue::queueLocked(std::string line, bool take_lease, bool stream) {
  lines_.push_back(std::move(line));
  if (leased_) return Took::kQueued;  // its holder writes it before letting go
  if (take_lease) {
    leased_ = true;
    return Took::kWrite;
  }
  // Signalling only on these edges keeps producers off the futex while the
  // writer is already on its way or gathering.
  if (writerIdle_ && lines_.size() == 1) {
    gatherNext_ = stream;
    ready_.notify_one();
  } else if (writerGathering_ && lines_.size() == gatherLines_) {
    ready_.notify_one();
  }
  return Took::kQueued;
}

bool LineQueue::PopBatch(std::vector<std::string>& out, size_t max_bytes) {
  std::lock_guard lock(mu_);
  if (closed_ || lines_.empty()) {
    releaseLocked();
    return false;
  }
  size_t bytes = 0;
  while (!lines_.empty() && (out.empty() || bytes + lines_.front().size() <= max_bytes)) {
    bytes += lines_.front().size();
    out.push_back(std::move(lines_.front()));
    lines_.pop_front();
  }
  room_.notify_all();
  return true;
}

void LineQueue::HandOver(std::string rest) {
  std::lock_guard lock(mu_);
  // Beyond the bound at most by this one piece of a line already accepted.
  if (!rest.empty()) lines_.push_front(std::move(rest));
  releaseLocked();
  if (!lines_.empty() && writerIdle_) ready_.notify_one();
}

void LineQueue::releaseLocked() {
  leased_ = false;
  if (leaseWaiters_ > 0) lease_.notify_all();
}

bool LineQueue::AwaitTurn(std::chrono::microseconds gather) {
  std::unique_lock lock(mu_);
  for (;;) {
    writerIdle_ = true;
    ready_.wait(lock, [&] { return closed_ || (!lines_.empty() && !leased_); });
    writerIdle_ = false;
    if (!closed_ && gatherNext_ && gather.count() > 0 && lines_.size() < gatherLines_) {
      writerGathering_ = true;
      ready_.wait_for(lock, gather, [&] { return closed_ || lines_.size() >= gatherLines_; });
      writerGathering_ = false;
    }
    gatherNext_ = false;
    if (closed_) return false;
    // A response may have taken the lease and written everything meanwhile.
    if (!leased_ && !lines_.empty()) {
      leased_ = true;
      return true;
    }
  }
}

bool LineQueue::TakeLease() {
  std::unique_lock lock(mu_);
  ++leaseWaiters_;
  lease_.wait(lock, [&] { return closed_ || !leased_; });
  --leaseWaiters_;
  if (closed_) return false;
  leased_ = true;
  return true;
}

bool LineQueue::writerIdle() const {
  std::lock_guard lock(mu_);
  return writerIdle_;
}

void LineQueue::Close() {
  std::lock_guard lock(mu_);
  closed_ = true;
  room_.notify_all();
  ready_.notify_all();
  lease_.notify_all();
}

size_t LineQueue::size() const {
  std::lock_guard lock(mu_);
  return lines_.size();
}

}  // namespace tarnd::rpc
