// BoundedQueue: a first-in-first-out queue of fixed capacity shared by
// producers and consumers on different threads.
//
// Every operation is thread-safe. Producers either try without waiting
// (TryPush) or wait for room, bounded by a stop token and an optional
// deadline (Push). Consumers pop without waiting, or wait for an element
// bounded by a stop token, a Context or a deadline. Close() wakes every
// waiter: afterwards pushes fail and pops drain what is left, then report
// the end. The queue never drops an element it accepted.
//
// The elements live in one ring of slots that grows with the queue (up to
// the capacity) and shrinks again after a stretch of pops in which the queue
// never needed more than a quarter of it. So a queue that filled up once
// does not keep its peak, and one that fills and drains in a steady rhythm
// keeps its slots instead of growing and shrinking them every time. T must
// be default-constructible and movable.
//
// A consumer that sleeps in poll() beside other descriptors, rather than in
// the queue's own waits, arms a notification instead (SetNotify, Arm): the
// next push or Close calls it once, so a producer wakes that consumer only
// when it is about to sleep with nothing queued.
#pragma once

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>
#include <optional>
#include <span>
#include <stop_token>
#include <utility>
#include <vector>

#include "base/context.h"

namespace tarnd::probe {

enum class PushStatus {
  kPushed,   // the element is in the queue
  kClosed,   // the queue was closed; the element was not taken
  kStopped,  // the stop token fired first; the element was not taken
  kTimeout,  // the deadline passed first; the element was not taken
};

template <typename T>
class BoundedQueue {
 public:
  using TimePoint = std::chrono::steady_clock::time_point;
  static constexpr size_t kDefaultCapacity = 8192;

  explicit BoundedQueue(size_t capacity = kDefaultCapacity) : capacity_(capacity ? capacity : 1) {}
  BoundedQueue(const BoundedQueue&) = delete;
  BoundedQueue& operator=(const BoundedQueue&) = delete;

  size_t capacity() const { return capacity_; }

  size_t size() const {
    std::lock_guard lock(mu_);
    return count_;
  }

  bool closed() const {
    std::lock_guard lock(mu_);
    return closed_;
  }

  // The ring's current number of slots.
  size_t slots() const {
    std::lock_guard lock(mu_);
    return ring_.size();
  }

  // Takes `value` when there is room now. On failure `value` is left intact.
  PushStatus TryPush(T& value) {
    std::unique_lock lock(mu_);
    if (closed_) return PushStatus::kClosed;
    if (count_ >= capacity_) return PushStatus::kTimeout;
    PushLocked(lock, value);
    return PushStatus::kPushed;
  }

  // Moves the elements of `src`, front first, while there is room, without
  // waiting; `moved` tells how many (the rest are left intact). kClosed
  // (nothing moved) when the queue is closed, kTimeout when it filled up
  // before `src` was done, else kPushed. One lock and one wake-up.
  PushStatus TryPushSome(std::span<T> src, size_t& moved) {
    std::unique_lock lock(mu_);
    moved = 0;
    if (closed_) return PushStatus::kClosed;
    while (moved < src.size() && count_ < capacity_) {
      PushBackLocked(std::move(src[moved]));
      ++moved;
    }
    if (moved > 0) NotifyArmedLocked();
    if (moved > 0 && pop_waiters_ > 0) not_empty_.notify_all();
    return moved == src.size() ? PushStatus::kPushed : PushStatus::kTimeout;
  }

  // Waits for room until `stop` fires, the queue closes or `deadline`
  // passes (nullopt: no deadline). On failure `value` is left intact.
  PushStatus Push(T& value, std::stop_token stop = {},
                  std::optional<TimePoint> deadline = std::nullopt) {
    std::unique_lock lock(mu_);
    auto room = [&] { return closed_ || count_ < capacity_; };
    if (!room()) {
      ++push_waiters_;
      bool ok = deadline ? not_full_.wait_until(lock, stop, *deadline, room)
                         : not_full_.wait(lock, stop, room);
      --push_waiters_;
      if (!ok) {
        if (stop.stop_requested()) return PushStatus::kStopped;
        return PushStatus::kTimeout;
      }
    }
    if (closed_) return PushStatus::kClosed;
    PushLocked(lock, value);
    return PushStatus::kPushed;
  }

  // Moves the elements of `src`, front first, into the queue, as many at a
  // time as there is room for, waiting for room as Push does. kPushed when
  // `src` was emptied; otherwise the reason it stopped, with the elements
  // not taken still in `src`. One lock and one wake-up per run of elements.
  PushStatus PushAll(std::deque<T>& src, std::stop_token stop = {},
                     std::optional<TimePoint> deadline = std::nullopt) {
    std::unique_lock lock(mu_);
    auto room = [&] { return closed_ || count_ < capacity_; };
    while (!src.empty()) {
      if (!room()) {
        ++push_waiters_;
        bool ok = deadline ? not_full_.wait_until(lock, stop, *deadline, room)
                           : not_full_.wait(lock, stop, room);
        --push_waiters_;
        if (!ok) return stop.stop_requested() ? PushStatus::kStopped : PushStatus::kTimeout;
      }
      if (closed_) return PushStatus::kClosed;
      while (!src.empty() && count_ < capacity_) {
        PushBackLocked(std::move(src.front()));
        src.pop_front();
      }
      NotifyArmedLocked();
      if (pop_waiters_ > 0) not_empty_.notify_all();
    }
    return PushStatus::kPushed;
  }

  std::optional<T> TryPop() {
    std::unique_lock lock(mu_);
    return PopLocked(lock);
  }

  // Waits for an element until `stop` fires or the queue is closed and
  // empty; nullopt in those cases.
  std::optional<T> Pop(std::stop_token stop) { return PopWait(stop, std::nullopt); }
  std::optional<T> Pop(const Context& ctx) { return PopWait(ctx.token(), std::nullopt); }

  // As Pop, and also gives up (nullopt) when `deadline` passes.
  std::optional<T> PopUntil(std::stop_token stop, TimePoint deadline) {
    return PopWait(stop, deadline);
  }
  std::optional<T> PopUntil(const Context& ctx, TimePoint deadline) {
    return PopWait(ctx.token(), deadline);
  }

  // Waits as Pop does for at least one element, then moves up to `max`
  // elements (at least 1) to the end of `out`; returns how many.
  size_t PopMany(std::vector<T>& out, size_t max, std::stop_token stop) {
    return PopManyWait(out, max, stop, std::nullopt);
  }
  size_t PopMany(std::vector<T>& out, size_t max, const Context& ctx) {
    return PopMany(out, max, ctx.token());
  }
  // Moves up to `max` waiting elements (at least 1) to the end of `out`
  // without waiting; returns how many (0 when none wait).
  size_t TryPopMany(std::vector<T>& out, size_t max) {
    std::unique_lock lock(mu_);
    return PopSomeLocked(out, max);
  }
  // As PopMany, and also gives up (0) when `deadline` passes.
  size_t PopManyUntil(std::vector<T>& out, size_t max, std::stop_token stop, TimePoint deadline) {
    return PopManyWait(out, max, stop, deadline);
  }

  // After Close no push succeeds; elements already queued can still be
  // popped. Idempotent.
  void Close() {
    std::lock_guard lock(mu_);
    closed_ = true;
    not_empty_.notify_all();
    not_full_.notify_all();
    NotifyArmedLocked();
  }

  // The call an armed queue makes on its next push or on Close, under the
  // queue's lock: it must be quick and must not touch the queue. Set it
  // before the queue is shared.
  void SetNotify(std::function<void()> notify) {
    std::lock_guard lock(mu_);
    notify_ = std::move(notify);
  }

  // Asks for the notification once, for a consumer about to sleep: false
  // (nothing armed) when elements wait, so it should pop instead.
  bool Arm() {
    std::lock_guard lock(mu_);
    if (count_ > 0) return false;
    armed_ = true;
    return true;
  }

  // Withdraws an armed notification that has not been made.
  void Disarm() {
    std::lock_guard lock(mu_);
    armed_ = false;
  }

 private:
  static constexpr size_t kMinSlots = 64;
  // Pops between two looks at whether the ring is larger than it needs.
  static constexpr size_t kShrinkStretch = 4 * kMinSlots;

  void PushBackLocked(T&& value) {
    if (count_ == ring_.size()) Reslot(std::min(capacity_, std::max(kMinSlots, ring_.size() * 2)));
    size_t at = head_ + count_;
    if (at >= ring_.size()) at -= ring_.size();
    ring_[at] = std::move(value);
    ++count_;
    peak_ = std::max(peak_, count_);
  }

  T PopFrontLocked() {
    T out(std::move(ring_[head_]));
    if (++head_ == ring_.size()) head_ = 0;
    --count_;
    if (++pops_ >= kShrinkStretch) {
      // Halve the slots when a whole stretch needed at most a quarter of them.
      if (ring_.size() > kMinSlots && peak_ <= ring_.size() / 4) {
        Reslot(std::max(kMinSlots, ring_.size() / 2));
      }
      pops_ = 0;
      peak_ = count_;
    }
    return out;
  }

  // Moves the elements, front first, into a ring of `slots` slots.
  void Reslot(size_t slots) {
    std::vector<T> next(slots);
    for (size_t i = 0; i < count_; ++i) {
      size_t at = head_ + i;
      if (at >= ring_.size()) at -= ring_.size();
      next[i] = std::move(ring_[at]);
    }
    ring_.swap(next);
    head_ = 0;
  }

  void NotifyArmedLocked() {
    if (!armed_) return;
    armed_ = false;
    if (notify_) notify_();
  }

  void PushLocked(std::unique_lock<std::mutex>&, T& value) {
    PushBackLocked(std::move(value));
    NotifyArmedLocked();
    if (pop_waiters_ > 0) not_empty_.notify_one();
    // A waiter woken for an element may have given up (stop, deadline)
    // instead of taking it; pass the chance on while room is left.
    if (push_waiters_ > 0 && count_ < capacity_) not_full_.notify_one();
  }

  std::optional<T> PopLocked(std::unique_lock<std::mutex>&) {
    if (count_ == 0) return std::nullopt;
    std::optional<T> out(PopFrontLocked());
    if (push_waiters_ > 0) not_full_.notify_one();
    if (pop_waiters_ > 0 && count_ > 0) not_empty_.notify_one();
    return out;
  }

  // Waits until an element is there or the queue is closed, `stop` fires or
  // `deadline` passes (nullopt: no deadline).
  void WaitReadyLocked(std::unique_lock<std::mutex>& lock, std::stop_token stop,
                       std::optional<TimePoint> deadline) {
    auto ready = [&] { return closed_ || count_ > 0; };
    if (ready()) return;
    ++pop_waiters_;
    if (deadline) {
      not_empty_.wait_until(lock, stop, *deadline, ready);
    } else {
      not_empty_.wait(lock, stop, ready);
    }
    --pop_waiters_;
  }

  std::optional<T> PopWait(std::stop_token stop, std::optional<TimePoint> deadline) {
    std::unique_lock lock(mu_);
    WaitReadyLocked(lock, stop, deadline);
    return PopLocked(lock);
  }

  size_t PopManyWait(std::vector<T>& out, size_t max, std::stop_token stop,
                     std::optional<TimePoint> deadline) {
    std::unique_lock lock(mu_);
    WaitReadyLocked(lock, stop, deadline);
    return PopSomeLocked(out, max);
  }

  size_t PopSomeLocked(std::vector<T>& out, size_t max) {
    size_t n = 0;
    while (count_ > 0 && n < std::max<size_t>(max, 1)) {
      out.push_back(PopFrontLocked());
      ++n;
    }
    if (n > 0 && push_waiters_ > 0) not_full_.notify_all();
    return n;
  }

  const size_t capacity_;
  mutable std::mutex mu_;
  std::condition_variable_any not_empty_;  // signalled on push and close
  std::condition_variable_any not_full_;   // signalled on pop and close
  // Guarded by mu_.
  std::vector<T> ring_;  // slots; the elements are count_ of them from head_ on, wrapping
  size_t head_ = 0;
  size_t count_ = 0;
  size_t pops_ = 0;  // pops in the current stretch
  size_t peak_ = 0;  // the most elements queued in the current stretch
  bool closed_ = false;
  bool armed_ = false;  // the next push or Close calls notify_
  std::function<void()> notify_;
  int pop_waiters_ = 0;
  int push_waiters_ = 0;
};

}  // namespace tarnd::probe
