#include "base/deadline_timer.h"

#include <poll.h>
#include <sys/timerfd.h>
#include <unistd.h>

#include <cstdint>

namespace tarnd {

DeadlineTimer::DeadlineTimer() {
  timer_fd_ = ::timerfd_create(CLOCK_MONOTONIC, TFD_CLOEXEC | TFD_NONBLOCK);
  auto stop = WakeFd::Open();
  if (timer_fd_ < 0 || !stop) {
    if (timer_fd_ >= 0) ::close(timer_fd_);
    timer_fd_ = -1;
    return;
  }
  stop_ = std::move(*stop);
}

DeadlineTimer::~DeadlineTimer() {
  if (timer_fd_ >= 0) ::close(timer_fd_);
}

void DeadlineTimer::ArmIn(std::chrono::nanoseconds in) {
  // A zero value would disarm: the earliest expiry is one nanosecond away.
  if (in < std::chrono::nanoseconds(1)) in = std::chrono::nanoseconds(1);
  if (timer_fd_ < 0) {
    std::lock_guard lock(mu_);
    due_ = Clock::now() + in;
    cv_.notify_one();
    return;
  }
  itimerspec spec{};
  spec.it_value.tv_sec = static_cast<time_t>(in.count() / 1'000'000'000);
  spec.it_value.tv_nsec = static_cast<long>(in.count() % 1'000'000'000);
  ::timerfd_settime(timer_fd_, 0, &spec, nullptr);
}

void DeadlineTimer::Disarm() {
  if (timer_fd_ < 0) {
    std::lock_guard lock(mu_);
    due_ = Clock::time_point::max();
    return;  // the sleeper finds out when it next looks: no need to wake it
  }
  itimerspec spec{};
  ::timerfd_settime(timer_fd_, 0, &spec, nullptr);
}

bool DeadlineTimer::Wait() {
  if (timer_fd_ < 0) {
    std::unique_lock lock(mu_);
    for (;;) {
      if (interrupted_) return false;
      if (Clock::now() >= due_) {
        due_ = Clock::time_point::max();
        return true;
      }
      if (due_ == Clock::time_point::max()) {
        cv_.wait(lock);
      } else {
        cv_.wait_until(lock, due_);
      }
    }
  }
  pollfd fds[2] = {{timer_fd_, POLLIN, 0}, {stop_.fd(), POLLIN, 0}};
  for (;;) {
    if (::poll(fds, 2, -1) <= 0) continue;  // interrupted by a signal
    if (fds[1].revents != 0) return false;
    uint64_t expirations = 0;
    // Nothing to read: the timer was moved between its expiry and this read.
    if (::read(timer_fd_, &expirations, sizeof expirations) == sizeof expirations) return true;
  }
}

void DeadlineTimer::Interrupt() {
  if (timer_fd_ < 0) {
    std::lock_guard lock(mu_);
    interrupted_ = true;
    cv_.notify_all();
    return;
  }
  stop_.Wake();
}

}  // namespace tarnd
