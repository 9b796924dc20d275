// The one-word state of a target shown in lists and ticks.
#pragma once

#include <cstdint>
#include <string>

#include "core/targets/target_rt.h"
#include "model/hop.h"

namespace tarnd::core {

// The rounds in a row with a lost destination probe that make a target "down".
inline constexpr int64_t kDownStreak = 3;

// What the state word depends on besides the statistics, copied from a
// target's runtime state so that the word can be found without the engine
// lock.
struct stateFacts {
  bool paused = false;
  bool resolved = false;       // a destination address is known
  bool resolveFailed = false;  // the last resolution failed
  bool failedEarly = false;    // an error, and no round recorded yet
  int64_t lostStreak = 0;      // destination probes lost in a row
  int64_t warnMs = 0, critMs = 0;
};
stateFacts stateFactsOf(const targetRT& rt);

// "paused", "error", "resolving", "down", "crit", "warn" or "ok" (first rule
// that applies), from the runtime state and the destination statistics of
// the last 10 minutes.
std::string stateOf(const stateFacts& f, const model::Hop& dest);
std::string stateOf(const targetRT& rt, const model::Hop& dest);

}  // namespace tarnd::core
