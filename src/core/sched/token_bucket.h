// tokenBucket: the global probe rate limit. Refills continuously at `rate`
// tokens per second up to `burst`. Not thread-safe (engine lock).
#pragma once

#include <algorithm>
#include <chrono>
#include <cstdint>

#include "base/wall_time.h"

namespace tarnd::core {

struct tokenBucket {
  double rate = 0;    // tokens per second (= maxPps)
  double burst = 0;   // rate / 5, at least 10
  double tokens = 0;
  WallTime last;

  void setRate(double r) {
    rate = r;
    burst = std::max(10.0, r / 5);
    tokens = std::min(tokens, burst);
  }

  // Adds what the time since `last` earned; a clock that went back only
  // moves `last`.
  void refill(WallTime now) {
    if (now > last) {
      double secs = std::chrono::duration<double>(now - last).count();
      tokens = std::min(burst, tokens + secs * rate);
    }
    last = now;
  }

  // When the next token is there.
  WallTime nextAt(WallTime now) {
    refill(now);
    if (tokens >= 1 || rate <= 0) return now;
    auto wait = std::chrono::duration<double>((1 - tokens) / rate);
    return now + std::chrono::duration_cast<std::chrono::nanoseconds>(wait) + std::chrono::microseconds(1);
  }
};

}  // namespace tarnd::core
