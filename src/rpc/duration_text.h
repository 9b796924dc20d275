// Durations as people read them in log lines: "10s", "1.5s", "250ms",
// "1m30s", "2h0m0s" (the largest units first, trailing zeros dropped).
#pragma once

#include <chrono>
#include <string>

namespace tarnd::rpc {

std::string DurationText(std::chrono::nanoseconds d);

}  // namespace tarnd::rpc
