// What `tarnd trace` shows on a terminal: every target's grid in one frame
// that is redrawn in place, with the units in the header, "-" where a
// figure has no data, sub-millisecond times with their microseconds, and
// the keys. Pure functions.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "base/wall_time.h"
#include "model/records.h"
#include "trace_output.h"

namespace tarnd::cli {

struct LiveTarget {
  model::Target target;
  model::Trace trace;          // over [since, now]
  std::optional<PathEnd> end;  // the newest round ended in an unreachable answer
};

struct LiveView {
  bool names = true;                // host names where known (n switches to addresses)
  bool paused = false;              // p: no probes are sent
  WallTime since;                   // start of the figures (r resets it)
  std::vector<std::string> errors;  // targets that cannot be traced, as "<target>: <reason>"
};

// The whole frame, lines ended by "\n".
std::string liveFrame(const std::vector<LiveTarget>& targets, const LiveView& view, WallTime now);

// A time in milliseconds as the live grid writes it: one decimal from 1 ms
// on, three below (0.041), so a LAN hop never reads 0.0.
std::string liveMillis(double ms);

}  // namespace tarnd::cli
