// ring: the recent rounds of one target, oldest first, bounded by a round
// count and a time span. Rounds are shared, never copied, and never changed
// once stored. Not thread-safe, not even its const methods (destIn moves a
// cursor): its owner (the engine, under its lock) serialises calls; readers
// read rounds in place (forEach, destIn) or take copies of the shared
// pointers via rangeTo.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "core/history/sample.h"
#include "core/stats/hop_totals.h"

namespace tarnd::core {

using SampleRef = std::shared_ptr<const csample>;

// Sizes of the ring of a target that also keeps its rounds on disk, and of a
// memory-only one, whose ring is its whole history.
inline constexpr int kRingPersistentMaxN = 20'000;
inline constexpr int64_t kRingPersistentMaxMs = 7'200'000;
inline constexpr int kRingMemoryMaxN = 100'000;
inline constexpr int64_t kRingMemoryMaxMs = 86'400'000;

class ring {
 public:
  ring() = default;
  // maxMs <= 0: no span limit.
  ring(int maxN, int64_t maxMs) : maxN_(maxN), maxMs_(maxMs) {}
  // The ring for a target with (persistent) or without a store on disk.
  static ring forStore(bool persistent) {
    return persistent ? ring(kRingPersistentMaxN, kRingPersistentMaxMs)
                      : ring(kRingMemoryMaxN, kRingMemoryMaxMs);
  }

  // Adds the newest round (rounds arrive in time order); drops the oldest
  // when full and those older than the span allows.
  void push(SampleRef cs);
  // Appends every held round with from <= t < to (Unix ms), oldest first.
  void rangeTo(std::vector<SampleRef>& dst, int64_t from, int64_t to) const;
  // Calls fn(const csample&) for every held round with from <= t < to,
  // oldest first, where the ring holds it.
  template <typename Fn>
  void forEach(int64_t from, int64_t to, Fn&& fn) const {
    for (size_t i = lowerBound(from); i < n_ && at(i)->t < to; ++i) fn(*at(i));
  }
  // The totals of the destination entries (csample::dstHop) of the held
  // rounds with from <= t < to; curUs is that of the newest of them. The
  // start is kept between calls: a window that slides with the clock costs
  // only the rounds that entered or left it since the last call.
  hopTotals destIn(int64_t from, int64_t to) const;
  size_t len() const { return n_; }
  size_t capacity() const { return buf_.size(); }
  void clear();
  // The oldest and newest held rounds; nullptr when empty.
  const csample* oldest() const { return n_ ? buf_[head_].get() : nullptr; }
  const csample* newest() const { return n_ ? at(n_ - 1).get() : nullptr; }

 private:
  const SampleRef& at(size_t i) const { return buf_[(head_ + i) % buf_.size()]; }
  // Position of the first held round with t >= from.
  size_t lowerBound(int64_t from) const;
  void trimByAge(int64_t newestT);
  // Drops the oldest round (it must exist) from the destination totals.
  void forgetOldest();

  std::vector<SampleRef> buf_;
  size_t head_ = 0;
  size_t n_ = 0;
  int maxN_ = kRingPersistentMaxN;
  int64_t maxMs_ = kRingPersistentMaxMs;
  // Destination totals of the rounds at positions destLo_ … n_ - 1.
  mutable size_t destLo_ = 0;
  mutable hopTotals destTot_;
};

}  // namespace tarnd::core
