// WallTime: a point in wall-clock time with nanosecond resolution and no
// monotonic part. The default value (the Unix epoch) stands for "no time"
// (the zero time of records, written as year 1 in JSON).
#pragma once

#include <chrono>
#include <cstdint>

namespace tarnd {

using WallTime = std::chrono::sys_time<std::chrono::nanoseconds>;

inline constexpr bool IsZero(WallTime t) { return t.time_since_epoch().count() == 0; }

inline constexpr int64_t UnixMillis(WallTime t) {
  return std::chrono::floor<std::chrono::milliseconds>(t).time_since_epoch().count();
}

inline constexpr WallTime FromUnixMillis(int64_t ms) {
  return WallTime(std::chrono::milliseconds(ms));
}

}  // namespace tarnd
