/*
 * Wakes waiters by a mutex-guarded count they compare, so several notifications may collapse into
 * one wake-up.
 */
#include "base/change_signal.h"

namespace tarnd {

void ChangeSignal::Notify() {
  {
    std::lock_guard lock(mu_);
    ++count_;
  }
  // Called after unlocking, so woken waiters need not wait for this thread to release mu_.
  cv_.notify_all();
}

uint64_t ChangeSignal::Count() {
  std::lock_guard lock(mu_);
  return count_;
}

uint64_t ChangeSignal::Wait(const Context& ctx, uint64_t seen,
                            std::optional<std::chrono::nanoseconds> timeout) {
  std::unique_lock lock(mu_);
  auto moved = [&] { return count_ != seen; };
  if (timeout) {
    cv_.wait_for(lock, ctx.token(), *timeout, moved);
  } else {
    cv_.wait(lock, ctx.token(), moved);
  }
  // Still equal to `seen` when the timeout or the context ended the wait.
  return count_;
}

}  // namespace tarnd
