// Durations, latencies, percentages and counts as a person reads them.
// Rounding is half away from zero throughout. Pure functions.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

namespace tarnd::core {

// |d| compactly: "400 ms" under a second (whole milliseconds), else rounded
// to whole seconds: "3 h 1 min" (seconds are not shown with hours), "3 h",
// "1 min 5 s", "1 min", "42 s".
std::string humanDuration(std::chrono::nanoseconds d);

// Milliseconds: one decimal with the fewest digits below 10 ("3.5 ms",
// "4 ms"), whole numbers from 10 on ("13 ms").
std::string fmtMs(double ms);

// A percentage: "0%" for exactly 0, one decimal with the fewest digits below
// 10 ("0.1%", "0%"), whole numbers from 10 on ("13%").
std::string fmtPct(double percent);

// The decimal digits grouped by "," in threes: "400,000", "-1,234".
std::string groupDigits(int64_t n);

// `text` without control characters (code points below 32 and from 127 to
// 159, the latter as UTF-8). Other bytes, also invalid UTF-8, are kept.
std::string stripControl(std::string_view text);

}  // namespace tarnd::core
