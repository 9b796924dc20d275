// Point and Trace: a timeline point and the hop table of a target over a
// window.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "base/wall_time.h"
#include "model/hop.h"

namespace tarnd::model {

// One point of a timeline; times in ms, PL in percent.
struct Point {
  int64_t T = 0;  // Unix milliseconds of the point's start
  double Avg = 0;
  double Max = 0;
  double Min = 0;
  double PL = 0;
  int64_t Count = 0;  // probes
  double Jitter = 0;

  bool operator==(const Point&) const = default;
};

struct Trace {
  std::string Target;
  // Ascending TTL, the destination last; absent (null) differs from empty ([]).
  std::optional<std::vector<Hop>> Route;
  int64_t SampleCount = 0;  // rounds used
  WallTime From;
  WallTime To;
  int64_t Routes = 0;  // distinct routes seen

  bool operator==(const Trace&) const = default;
};

}  // namespace tarnd::model
