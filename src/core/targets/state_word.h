// The one-word state of a target shown in lists and ticks.
#pragma once

#include <string>

#include "core/targets/target_rt.h"
#include "model/hop.h"

namespace tarnd::core {

// The rounds in a row with a lost destination probe that make a target "down".
inline constexpr int64_t kDownStreak = 3;

// "paused", "error", "resolving", "down", "crit", "warn" or "ok" (first rule
// that applies), from the runtime state and the destination statistics of
// the last 10 minutes.
std::string stateOf(const targetRT& rt, const model::Hop& dest);

}  // namespace tarnd::core
