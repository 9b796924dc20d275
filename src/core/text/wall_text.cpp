/*
 * Writes instants as local text and describes a zone's offset changes within a window. An instant
 * is shifted by its offset into a local reading, which FormatLocal splits into a day and a time
 * since midnight for AppendDate and AppendClock. WallText adds the offset when repeatedWall finds
 * a second instant with the same reading, while ZoneText steps from one zone period to the next
 * and formats the changes it meets. Nothing is kept between calls.
 */
#include "core/text/wall_text.h"

#include <fmt/format.h>

#include <array>
#include <chrono>
#include <cstdlib>
#include <vector>

namespace tarnd::core {
namespace {

using std::chrono::hours;
using std::chrono::seconds;

constexpr std::array<std::string_view, 12> kMonthNames = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                                          "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};

// A chrono month can hold a number outside 1 to 12, so the range is checked before it becomes an
// index; January, 1, is entry 0.
std::string_view MonthName(std::chrono::month m) {
  unsigned i = static_cast<unsigned>(m);
  return i >= 1 && i <= 12 ? kMonthNames[i - 1] : std::string_view("???");
}

void AppendDate(std::string& out, const std::chrono::year_month_day& ymd, DateLayout layout) {
  const unsigned day = static_cast<unsigned>(ymd.day());
  const std::string_view month = MonthName(ymd.month());
  const int year = static_cast<int>(ymd.year());
  switch (layout) {
    case DateLayout::kNone:
      return;
    case DateLayout::kShortDate:
      fmt::format_to(std::back_inserter(out), "{} {}", day, month);
      return;
    case DateLayout::kLongDate:
      fmt::format_to(std::back_inserter(out), "{} {} {:04}", day, month, year);
      return;
    case DateLayout::kMonth:
      out += month;
      return;
    case DateLayout::kMonthYear:
      fmt::format_to(std::back_inserter(out), "{} {:04}", month, year);
      return;
    case DateLayout::kYear:
      fmt::format_to(std::back_inserter(out), "{:04}", year);
      return;
  }
}

// Expects a time of day that is not negative, which FormatLocal ensures by subtracting the floored
// day. Smaller units are dropped without rounding.
void AppendClock(std::string& out, std::chrono::nanoseconds since_midnight, ClockLayout layout) {
  std::chrono::hh_mm_ss<std::chrono::nanoseconds> hms(since_midnight);
  switch (layout) {
    case ClockLayout::kNone:
      return;
    case ClockLayout::kMinutes:
      fmt::format_to(std::back_inserter(out), "{:02}:{:02}", hms.hours().count(),
                     hms.minutes().count());
      return;
    case ClockLayout::kSeconds:
      fmt::format_to(std::back_inserter(out), "{:02}:{:02}:{:02}", hms.hours().count(),
                     hms.minutes().count(), hms.seconds().count());
      return;
  }
}

// A local reading written with the layout.
std::string FormatLocal(LocalTime local, WallLayout layout) {
  // Rounding down keeps readings before 1970 right: one hour before the epoch is 23:00 on 31 Dec
  // 1969. Truncating toward zero would give 1 Jan 1970 and a negative clock.
  const auto day = std::chrono::floor<std::chrono::days>(local);
  std::string out;
  AppendDate(out, std::chrono::year_month_day(day), layout.date);
  if (layout.date != DateLayout::kNone && layout.clock != ClockLayout::kNone) out += ' ';
  AppendClock(out, local - day, layout.clock);
  return out;
}

// The local calendar date of t.
std::chrono::year_month_day LocalDate(WallTime t, const Zone& zone) {
  return std::chrono::year_month_day(std::chrono::floor<std::chrono::days>(zone.ToLocal(t)));
}

}  // namespace

std::string LocalText(WallTime t, WallLayout layout, const Zone& zone) {
  return FormatLocal(zone.ToLocal(t), layout);
}

std::string WallText(WallTime t, WallLayout layout, const Zone& zone) {
  // Clamping comes first because OffsetAt does not clamp, and adding an offset near the end of the
  // range could overflow.
  t = ClampForText(t);
  const seconds offset = zone.OffsetAt(t);
  std::string out = FormatLocal(LocalTime{t.time_since_epoch() + offset}, layout);
  // A date alone is not made ambiguous by a repeated hour.
  if (layout.clock != ClockLayout::kNone && repeatedWall(t, zone)) {
    out += " (" + utcOffset(offset.count()) + ")";
  }
  return out;
}

bool repeatedWall(WallTime t, const Zone& zone) {
  t = ClampForText(t);
  const seconds o = zone.OffsetAt(t);
  // t may be the earlier or the later of the two instants, so both sides are probed. In Berlin,
  // 00:30 UTC on 26 Oct 2025 has +2 h and the later probe +1 h; 01:30 UTC, one hour after t,
  // really has +1 h, so 02:30 repeats.
  for (WallTime probe : {t - hours(3), t + hours(3)}) {
    const seconds o2 = zone.OffsetAt(probe);
    // A differing offset alone proves nothing. At 01:00 UTC on 30 Mar 2025 Berlin has +2 h and the
    // earlier probe +1 h, but 02:00 UTC still has +2 h, so no reading repeats.
    if (o2 == o) continue;
    // The same wall reading under offset o2 lies at t + (o - o2); when that
    // instant really has offset o2, the reading occurs twice.
    if (zone.OffsetAt(t + (o - o2)) == o2) return true;
  }
  return false;
}

std::string utcOffset(int64_t seconds) {
  const char sign = seconds < 0 ? '-' : '+';
  // The negation is done unsigned because the smallest int64_t has no positive counterpart.
  const uint64_t abs = seconds < 0 ? 0 - static_cast<uint64_t>(seconds) : seconds;
  std::string out = fmt::format("UTC{}{}", sign, abs / 3600);
  // Seconds below a full minute are dropped: 20700 is 5 h and 2700 s left over, giving ":45".
  if (const uint64_t minutes = abs % 3600 / 60; minutes > 0) out += fmt::format(":{:02}", minutes);
  return out;
}

std::string zoneName(WallTime t, const Zone& zone) {
  const ZonePeriod period = zone.PeriodAt(t);
  const int64_t offset = period.offset.count();
  // Without this case the result would be "UTC (UTC+0)". GMT does not match and keeps both parts.
  if (period.abbrev == "UTC" && offset == 0) return "UTC";
  const std::string_view abbrev = period.abbrev;
  // A numeric abbreviation such as "+1030" would only say the offset twice.
  const bool numeric = abbrev.empty() || abbrev[0] == '+' || abbrev[0] == '-' ||
                       (abbrev[0] >= '0' && abbrev[0] <= '9');
  if (numeric) return utcOffset(offset);
  return fmt::format("{} ({})", abbrev, utcOffset(offset));
}

std::string ZoneText(WallTime from, WallTime to, const Zone& zone) {
  struct Change {
    std::chrono::sys_seconds at;
    seconds before;
    seconds after;
  };
  // Compared in whole seconds: a change at c lies before `to` exactly when
  // c < ceil(to).
  const auto end = std::chrono::ceil<seconds>(to);
  std::vector<Change> changes;
  ZonePeriod period = zone.PeriodAt(from);
  // A period's end is the first instant of the next one, so looking up that instant moves the walk
  // forward.
  for (int i = 0; i < 100 && period.end < end; ++i) {
    ZonePeriod next = zone.PeriodAt(period.end);
    // Neighbouring periods may differ in abbreviation alone; the clocks did not move then, so
    // nothing is recorded.
    if (next.offset != period.offset) changes.push_back({period.end, period.offset, next.offset});
    period = std::move(next);
  }

  std::string out = "time zone " + zoneName(from, zone);
  for (size_t i = 0; i < changes.size(); ++i) {
    const Change& c = changes[i];
    // The old offset gives the reading at which people changed their clocks: 01:00 UTC with +2 h
    // is 03:00, although the clocks then show 02:00.
    const LocalTime old_wall{c.at.time_since_epoch() + c.before};
    fmt::format_to(std::back_inserter(out), " until {} {} at {} on {}",
                   i == 0 ? "the clocks" : "they",
                   c.after < c.before ? "went back" : "went forward",
                   FormatLocal(old_wall, kMinutesClock), FormatLocal(old_wall, kLongDate));
    out += i + 1 < changes.size() ? ", " : ", then ";
    out += zoneName(WallTime{c.at}, zone);
  }
  return out;
}

bool sameDay(WallTime a, WallTime b, const Zone& zone) {
  return LocalDate(a, zone) == LocalDate(b, zone);
}

}  // namespace tarnd::core
