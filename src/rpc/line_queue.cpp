#include "rpc/line_queue.h"

namespace tarnd::rpc {

bool LineQueue::Push(std::string line, std::stop_token stop, bool wake_reader) {
  {
    std::unique_lock lock(mu_);
    room_.wait(lock, stop, [&] { return closed_ || lines_.size() < capacity_; });
    if (closed_ || lines_.size() >= capacity_) return false;
    lines_.push_back(std::move(line));
    wake_reader = wake_reader && writerWantsLocked();
  }
  if (wake_reader) ready_.notify_one();
  return true;
}

bool LineQueue::TryPush(std::string line) {
  bool wake = false;
  {
    std::lock_guard lock(mu_);
    if (closed_ || lines_.size() >= capacity_) return false;
    lines_.push_back(std::move(line));
    wake = writerWantsLocked();
  }
  if (wake) ready_.notify_one();
  return true;
}

bool LineQueue::writerWantsLocked() const {
  // Signalling only on these edges keeps producers off the futex while the
  // writer is busy or gathering.
  return (writerIdle_ && lines_.size() == 1) ||
         (writerGathering_ && lines_.size() == gatherLines_);
}

bool LineQueue::WaitReady(std::chrono::microseconds gather) {
  std::unique_lock lock(mu_);
  if (!closed_ && lines_.empty()) {
    writerIdle_ = true;
    ready_.wait(lock, [&] { return closed_ || !lines_.empty(); });
    writerIdle_ = false;
    if (gather.count() > 0 && !closed_ && lines_.size() < gatherLines_) {
      writerGathering_ = true;
      ready_.wait_for(lock, gather, [&] { return closed_ || lines_.size() >= gatherLines_; });
      writerGathering_ = false;
    }
  }
  return !closed_;
}

bool LineQueue::TryPopBatch(std::vector<std::string>& out, size_t max_bytes) {
  std::unique_lock lock(mu_);
  if (closed_ || lines_.empty()) return false;
  size_t bytes = 0;
  while (!lines_.empty() && (out.empty() || bytes + lines_.front().size() <= max_bytes)) {
    bytes += lines_.front().size();
    out.push_back(std::move(lines_.front()));
    lines_.pop_front();
  }
  room_.notify_all();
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
}

size_t LineQueue::size() const {
  std::lock_guard lock(mu_);
  return lines_.size();
}

}  // namespace tarnd::rpc
