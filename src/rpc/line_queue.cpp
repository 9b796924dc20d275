#include "rpc/line_queue.h"

namespace tarnd::rpc {

bool LineQueue::Push(std::string line, std::stop_token stop, bool wake_reader) {
  {
    std::unique_lock lock(mu_);
    room_.wait(lock, stop, [&] { return closed_ || lines_.size() < capacity_; });
    if (closed_ || lines_.size() >= capacity_) return false;
    lines_.push_back(std::move(line));
  }
  if (wake_reader) ready_.notify_one();
  return true;
}

bool LineQueue::TryPush(std::string line) {
  {
    std::lock_guard lock(mu_);
    if (closed_ || lines_.size() >= capacity_) return false;
    lines_.push_back(std::move(line));
  }
  ready_.notify_one();
  return true;
}

bool LineQueue::WaitReady() {
  std::unique_lock lock(mu_);
  ready_.wait(lock, [&] { return closed_ || !lines_.empty(); });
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
