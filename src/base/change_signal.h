// ChangeSignal: tells the threads that follow some state that it changed,
// without saying how. Notify raises a count; a waiter remembers the count
// it has seen, reads the state, and sleeps until the count moves, its own
// deadline passes or its context ends. A change made between reading the
// count and reading the state is therefore never missed.
//
// Thread-safe; Notify never blocks for long (it may be called with other
// locks held).
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <optional>

#include "base/context.h"

namespace tarnd {

class ChangeSignal {
 public:
  void Notify();
  // The number of notifications so far.
  uint64_t Count();
  // Blocks until Count() differs from `seen`, `timeout` passes (none: no
  // limit) or `ctx` ends. Returns the count then.
  uint64_t Wait(const Context& ctx, uint64_t seen,
                std::optional<std::chrono::nanoseconds> timeout = std::nullopt);

 private:
  std::mutex mu_;
  std::condition_variable_any cv_;
  uint64_t count_ = 0;
};

}  // namespace tarnd
