#include "core/history/ring.h"

#include <algorithm>

namespace tarnd::core {
namespace {

void AddDest(hopTotals& t, const csample& s) {
  const chop* h = s.dstHop();
  if (h == nullptr) return;
  ++t.count;
  if (h->lost()) {
    ++t.lost;
  } else {
    ++t.answered;
    t.sumUs += h->rtt;
  }
}

void RemoveDest(hopTotals& t, const csample& s) {
  const chop* h = s.dstHop();
  if (h == nullptr) return;
  --t.count;
  if (h->lost()) {
    --t.lost;
  } else {
    --t.answered;
    t.sumUs -= h->rtt;
  }
}

}  // namespace

void ring::push(SampleRef cs) {
  int64_t t = cs->t;
  AddDest(destTot_, *cs);
  if (n_ == buf_.size()) {
    if (buf_.size() >= static_cast<size_t>(std::max(maxN_, 1))) {
      forgetOldest();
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

void ring::forgetOldest() {
  if (destLo_ > 0) {
    --destLo_;
  } else {
    RemoveDest(destTot_, *buf_[head_]);
  }
}

void ring::trimByAge(int64_t newestT) {
  if (maxMs_ <= 0) return;
  while (n_ >= 2 && newestT - buf_[head_]->t > maxMs_) {
    forgetOldest();
    buf_[head_].reset();
    head_ = (head_ + 1) % buf_.size();
    --n_;
  }
}

size_t ring::lowerBound(int64_t from) const {
  size_t lo = 0, hi = n_;
  while (lo < hi) {
    size_t mid = lo + (hi - lo) / 2;
    if (at(mid)->t < from) {
      lo = mid + 1;
    } else {
      hi = mid;
    }
  }
  return lo;
}

void ring::rangeTo(std::vector<SampleRef>& dst, int64_t from, int64_t to) const {
  for (size_t i = lowerBound(from); i < n_ && at(i)->t < to; ++i) dst.push_back(at(i));
}

hopTotals ring::destIn(int64_t from, int64_t to) const {
  while (destLo_ < n_ && at(destLo_)->t < from) RemoveDest(destTot_, *at(destLo_++));
  while (destLo_ > 0 && at(destLo_ - 1)->t >= from) AddDest(destTot_, *at(--destLo_));
  hopTotals out = destTot_;
  // Rounds stamped at or after the end (a clock that went back) are rare:
  // they are taken out of a copy.
  size_t end = n_;
  while (end > destLo_ && at(end - 1)->t >= to) RemoveDest(out, *at(--end));
  out.curUs = -1;
  for (size_t i = end; i > destLo_; --i) {
    if (const chop* h = at(i - 1)->dstHop()) {
      out.curUs = h->lost() ? int64_t{-1} : int64_t{h->rtt};
      break;
    }
  }
  return out;
}

void ring::clear() {
  buf_.clear();
  buf_.shrink_to_fit();
  head_ = 0;
  n_ = 0;
  destLo_ = 0;
  destTot_ = hopTotals{};
}

}  // namespace tarnd::core
