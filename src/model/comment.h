// Comment: a time-stamped note on a target's timeline.
#pragma once

#include <string>

#include "base/wall_time.h"

namespace tarnd::model {

struct Comment {
  std::string ID;      // "m" + 12 hex digits
  std::string Target;  // target id
  WallTime T;          // written in UTC
  std::string Text;
  bool Auto = false;   // written by the engine (e.g. on a route change)

  bool operator==(const Comment&) const = default;
};

}  // namespace tarnd::model
