#include "core/events/event_ring.h"

#include <algorithm>

namespace tarnd::core {

void eventRing::push(model::AlertEvent ev) {
  if (buf_.size() < max_) {
    buf_.push_back(std::move(ev));
    ++n_;
    return;
  }
  buf_[head_] = std::move(ev);
  head_ = (head_ + 1) % max_;
}

std::vector<model::AlertEvent> eventRing::newest(WallTime after, size_t limit) const {
  // Events arrive in time order as a rule, but a clock that stepped back
  // may break it, so every event is tested rather than searching.
  std::vector<size_t> picked;
  for (size_t i = n_; i-- > 0 && picked.size() < limit;) {
    if (IsZero(after) || at(i).T > after) picked.push_back(i);
  }
  std::vector<model::AlertEvent> out;
  out.reserve(picked.size());
  for (auto it = picked.rbegin(); it != picked.rend(); ++it) out.push_back(at(*it));
  return out;
}

}  // namespace tarnd::core
