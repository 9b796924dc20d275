// TimeText: how the times of one window are written, so that every time in a
// diagnosis or report carries a date only when the window needs one.
//
// A TimeText is a small value; build it with NewTimeText for a window, or
// directly with another clock (rollup data is written to the minute).
#pragma once

#include <string>

#include "base/wall_time.h"
#include "core/text/wall_text.h"
#include "core/text/zone.h"

namespace tarnd::core {

struct TimeText {
  ClockLayout clock = ClockLayout::kSeconds;
  bool multiDay = false;  // the window's ends fall on different local days
  bool years = false;     // ... and in different years
  Zone zone = Zone::Local();

  bool MultiDay() const { return multiDay; }

  // t with the clock, preceded by the short date ("7 Mar 14:05:09") when the
  // window spans days, the long date when it spans years.
  std::string At(WallTime t) const;

  // `to` as the end of a span starting at `from`: the clock alone on the
  // same day, else with the short date (the long date across years).
  std::string Until(WallTime from, WallTime to) const;

  // At(from) + "–" + Until(from, to).
  std::string Span(WallTime from, WallTime to) const;
};

// The time text for the window [from, to] with the seconds clock. A window
// with a zero end is treated as spanning days, to stay unambiguous.
TimeText NewTimeText(WallTime from, WallTime to, const Zone& zone = Zone::Local());

}  // namespace tarnd::core
