// eventRing: the newest events, oldest first, at most a fixed number. Adding
// to a full ring overwrites the oldest entry in place; nothing is copied.
// Not thread-safe: the event log guards it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "base/wall_time.h"
#include "model/alert.h"

namespace tarnd::core {

class eventRing {
 public:
  explicit eventRing(size_t max) : max_(max == 0 ? 1 : max) {}

  void push(model::AlertEvent ev);
  size_t size() const { return n_; }
  size_t max() const { return max_; }
  // The i-th event, oldest first (i < size()).
  const model::AlertEvent& at(size_t i) const { return buf_[(head_ + i) % buf_.size()]; }
  // Copies of the events whose time is after `after` (every event when it
  // is zero), in order, at most the newest `limit`.
  std::vector<model::AlertEvent> newest(WallTime after, size_t limit) const;

 private:
  size_t max_;
  std::vector<model::AlertEvent> buf_;  // grows up to max_, then wraps
  size_t head_ = 0;                     // index of the oldest event
  size_t n_ = 0;
};

}  // namespace tarnd::core
