// DeadlineTimer: a one-shot timer that one thread sleeps on while any thread
// moves, sets or clears its deadline without waking the sleeper.
//
// Moving a deadline costs a system call and no context switch, so a thread
// that only has to act when a deadline passes sleeps through every change
// of plan (a probe answered before its deadline) instead of waking to
// re-read it. Where the system offers no such timer (or its descriptors
// could not be made), a condition variable takes its place: still correct,
// but each change then wakes the sleeper. Thread-safe; one thread Waits.
#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>

#include "base/wake_fd.h"

namespace tarnd {

class DeadlineTimer {
 public:
  DeadlineTimer();
  ~DeadlineTimer();
  DeadlineTimer(const DeadlineTimer&) = delete;
  DeadlineTimer& operator=(const DeadlineTimer&) = delete;

  // Fires once, `in` from now (at once when `in` is not positive),
  // replacing any deadline set before.
  void ArmIn(std::chrono::nanoseconds in);
  // Clears the deadline: Wait sleeps until the next ArmIn or Interrupt.
  void Disarm();

  // Sleeps until the deadline passes (true) or Interrupt was called
  // (false, and false at once on every later call).
  bool Wait();
  void Interrupt();

 private:
  using Clock = std::chrono::steady_clock;

  int timer_fd_ = -1;
  WakeFd stop_;  // made readable by Interrupt

  // The fallback, when the descriptors could not be made.
  std::mutex mu_;
  std::condition_variable cv_;
  Clock::time_point due_ = Clock::time_point::max();  // guarded by mu_
  bool interrupted_ = false;                          // guarded by mu_
};

}  // namespace tarnd
