// timerQueue: runs short functions at given wall times on one thread of its
// own (the connect probes' 850 ms abort).
//
// Thread-safe. A function runs at most once, never under the queue's lock,
// and not after cancel() returned true for it or after close() returned.
// Functions must not block; they may call schedule and cancel. The thread
// sleeps on a timer kept at the earliest time; scheduling a later timer or
// cancelling one (a connect probe answered before its abort) moves that
// timer without waking the thread.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <thread>
#include <utility>

#include "base/deadline_timer.h"
#include "base/wall_time.h"

namespace tarnd::probe {

class timerQueue {
 public:
  timerQueue();
  ~timerQueue();  // close()
  timerQueue(const timerQueue&) = delete;
  timerQueue& operator=(const timerQueue&) = delete;

  // Runs `fn` at `at` (at once when that has passed); returns its id, or 0
  // when the queue is closed (then `fn` never runs).
  uint64_t schedule(WallTime at, std::function<void()> fn);

  // Stops the timer `id` from running; true when it had not started yet.
  bool cancel(uint64_t id);

  // Drops every timer that has not started and stops the thread, waiting
  // for a function that is running (unless called from one). Idempotent.
  void close();

 private:
  void run(std::stop_token stop);
  // Sets timer_ to the earliest timer, or clears it; under mu_.
  void rearmLocked();

  std::mutex mu_;
  DeadlineTimer timer_;
  // Guarded by mu_: timers by (time, id), and the id of each timer's time.
  std::map<std::pair<WallTime, uint64_t>, std::function<void()>> timers_;
  std::map<uint64_t, WallTime> when_;
  uint64_t next_id_ = 1;
  bool closed_ = false;
  std::jthread thread_;  // last: started after the members above exist
};

}  // namespace tarnd::probe
