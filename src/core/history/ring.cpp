#include "core/history/ring.h"

#include <algorithm>

namespace tarnd::core {

void ring::push(SampleRef cs) {
  int64_t t = cs->t;
  if (n_ == buf_.size()) {
    if (buf_.size() >= static_cast<size_t>(std::max(maxN_, 1))) {
      buf_[head_] = std::move(cs);
      head_ = (head_ + 1) % buf_.size();
      trimByAge(t);
      return;
    }
    size_t grown = std::min(static_cast<size_t>(std::max(maxN_, 1)), 2 * buf_.size() + 16);
    std::vector<SampleRef> next(grown);
    for (size_t i = 0; i < n_; ++i) next[i] = std::move(buf_[(head_ + i) % buf_.size()]);
    buf_ = std::move(next);
    head_ = 0;
  }
  buf_[(head_ + n_) % buf_.size()] = std::move(cs);
  ++n_;
  trimByAge(t);
}

void ring::trimByAge(int64_t newestT) {
  if (maxMs_ <= 0) return;
  while (n_ >= 2 && newestT - buf_[head_]->t > maxMs_) {
    buf_[head_].reset();
    head_ = (head_ + 1) % buf_.size();
    --n_;
  }
}

void ring::rangeTo(std::vector<SampleRef>& dst, int64_t from, int64_t to) const {
  size_t lo = 0, hi = n_;
  while (lo < hi) {
    size_t mid = lo + (hi - lo) / 2;
    if (at(mid)->t < from) {
      lo = mid + 1;
    } else {
      hi = mid;
    }
  }
  for (size_t i = lo; i < n_ && at(i)->t < to; ++i) dst.push_back(at(i));
}

void ring::clear() {
  buf_.clear();
  buf_.shrink_to_fit();
  head_ = 0;
  n_ = 0;
}

}  // namespace tarnd::core
