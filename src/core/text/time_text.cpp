/*
 * Writes times in a zone with only as much date as their window needs. NewTimeText compares the
 * window's ends once and stores the outcome as flags; At follows those flags, while Until compares
 * its own two arguments, and Span joins the two.
 */
#include "core/text/time_text.h"

#include <chrono>

namespace tarnd::core {
namespace {

std::chrono::year LocalYear(WallTime t, const Zone& zone) {
  return std::chrono::year_month_day(std::chrono::floor<std::chrono::days>(zone.ToLocal(t))).year();
}

}  // namespace

std::string TimeText::At(WallTime t) const {
  if (!multiDay) return WallText(t, WallLayout{DateLayout::kNone, clock}, zone);
  // `years` counts only when multiDay is set as well.
  const DateLayout date = years ? DateLayout::kLongDate : DateLayout::kShortDate;
  return WallText(t, WallLayout{date, clock}, zone);
}

std::string TimeText::Until(WallTime from, WallTime to) const {
  if (sameDay(from, to, zone)) return WallText(to, WallLayout{DateLayout::kNone, clock}, zone);
  const DateLayout date =
      LocalYear(from, zone) == LocalYear(to, zone) ? DateLayout::kShortDate : DateLayout::kLongDate;
  return WallText(to, WallLayout{date, clock}, zone);
}

std::string TimeText::Span(WallTime from, WallTime to) const {
  return At(from) + "\u2013" + Until(from, to);
}

TimeText NewTimeText(WallTime from, WallTime to, const Zone& zone) {
  TimeText text{.clock = ClockLayout::kSeconds, .multiDay = true, .years = false, .zone = zone};
  // A zero end leaves nothing to compare, so the short date stays on.
  if (IsZero(from) || IsZero(to)) return text;
  text.multiDay = !sameDay(from, to, zone);
  text.years = LocalYear(from, zone) != LocalYear(to, zone);
  return text;
}

}  // namespace tarnd::core
