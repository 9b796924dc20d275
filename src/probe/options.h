// Options: how the engine configures a prober.
#pragma once

#include <chrono>
#include <memory>

#include "base/log.h"
#include "probe/result_queue.h"

namespace tarnd::probe {

struct Options {
  // The process may open raw sockets and capture devices.
  bool Privileged = false;
  // Where results are delivered; required. Shared with the consumer, which
  // may close it to stop accepting results (later results are dropped).
  std::shared_ptr<ResultQueue> Results;
  // Diagnostic lines ("warn", "error"); may be empty.
  LogFunc Log;
  // How long after its timeout a probe stays matchable: 0 means 2 s, a
  // negative value means none.
  std::chrono::nanoseconds LateWindow{0};
};

inline constexpr std::chrono::nanoseconds kDefaultLateWindow = std::chrono::seconds(2);

// The late window that `LateWindow` stands for.
constexpr std::chrono::nanoseconds EffectiveLateWindow(std::chrono::nanoseconds late_window) {
  if (late_window == std::chrono::nanoseconds::zero()) return kDefaultLateWindow;
  if (late_window < std::chrono::nanoseconds::zero()) return std::chrono::nanoseconds::zero();
  return late_window;
}

}  // namespace tarnd::probe
