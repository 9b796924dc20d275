#include "core/alerts/quiet.h"

#include <cctype>
#include <chrono>
#include <optional>
#include <sstream>

#include <date/date.h>

#include "base/quote.h"
#include "base/text.h"

namespace tarnd::core {
namespace {

using std::chrono::minutes;
using std::chrono::seconds;

// "H:MM" or "HH:MM", 24-hour; minutes of the day.
std::optional<int> ClockMinutes(std::string_view s) {
  s = Trim(s);
  size_t colon = s.find(':');
  // The size test forces exactly two minute digits: "7:05" has its colon at 1 and size 4, while
  // "7:5" is refused.
  if (colon == std::string_view::npos || colon == 0 || colon > 2 || s.size() != colon + 3) {
    return std::nullopt;
  }
  int h = 0, m = 0;
  for (size_t i = 0; i < s.size(); ++i) {
    if (i == colon) continue;
    if (!std::isdigit(static_cast<unsigned char>(s[i]))) return std::nullopt;
    (i < colon ? h : m) = (i < colon ? h : m) * 10 + (s[i] - '0');
  }
  if (h > 23 || m > 59) return std::nullopt;
  return h * 60 + m;
}

int MinuteOfDay(WallTime now, const Zone& zone) {
  LocalTime local = zone.ToLocal(now);
  auto day = std::chrono::floor<std::chrono::days>(local);
  return static_cast<int>(std::chrono::floor<minutes>(local - day).count());
}

// True when a "-" after the date's "T" has no digit after it. The date
// parser, reading the offset of such a text ("…T3:20:0-"), negates the
// "no offset" value it was left with, which overflows; such a text is no
// time in any case.
bool DanglingMinus(std::string_view s) {
  for (size_t i = s.find('T'); i < s.size(); ++i) {
    if (s[i] == '-' && (i + 1 == s.size() || !std::isdigit(static_cast<unsigned char>(s[i + 1])))) {
      return true;
    }
  }
  return false;
}

std::optional<WallTime> ParseRFC3339(std::string_view s) {
  if (DanglingMinus(s)) return std::nullopt;
  std::istringstream in{std::string(s)};
  // Milliseconds hold any year the text can name; the range check below
  // keeps what WallTime (nanoseconds) can hold.
  date::sys_time<std::chrono::milliseconds> t;
  in >> date::parse("%FT%T%Ez", t);
  if (in.fail()) {
    in.clear();
    in.str(std::string(s));
    in >> date::parse("%FT%TZ", t);
  }
  if (in.fail() || in.peek() != EOF) return std::nullopt;
  constexpr auto kLimit = std::chrono::duration_cast<std::chrono::milliseconds>(
      std::chrono::years(200));  // from 1770 to 2169
  if (std::chrono::abs(t.time_since_epoch()) > kLimit) return std::nullopt;
  return WallTime(std::chrono::duration_cast<WallTime::duration>(t.time_since_epoch()));
}

}  // namespace

Expected<quietHours> parseQuiet(std::string_view text) {
  std::string_view t = Trim(text);
  size_t dash = t.find('-');
  if (dash != std::string_view::npos) {
    std::optional<int> from = ClockMinutes(t.substr(0, dash));
    std::optional<int> to = ClockMinutes(t.substr(dash + 1));
    if (from && to) return quietHours{*from, *to};
  }
  return Fail(Errorf(kErrBadParams, "invalid quiet hours {} (use 22:00-07:00)", Quote(text)));
}

bool inQuiet(std::string_view text, WallTime now, const Zone& zone) {
  if (Trim(text).empty()) return false;
  Expected<quietHours> q = parseQuiet(text);
  if (!q) return false;
  int m = MinuteOfDay(now, zone);
  // 22:00-07:00 becomes 1320 and 420, so the span wraps: 23:00 (1380) is inside, 07:00 (420) is
  // not. Equal times must take this first branch, since the wrapping test would make the whole day
  // quiet.
  if (q->from <= q->to) return q->from <= m && m < q->to;
  return m >= q->from || m < q->to;
}

Expected<WallTime> parseTimerStart(std::string_view start, WallTime now, const Zone& zone) {
  std::string_view s = Trim(start);
  if (s.empty()) return now;
  if (std::optional<WallTime> t = ParseRFC3339(s)) return *t;
  if (std::optional<int> m = ClockMinutes(s)) {
    auto day = std::chrono::floor<std::chrono::days>(zone.ToLocal(now));
    // The result may already lie before now; timerNext steps on from there.
    return zone.FromLocal(LocalTime(day) + minutes(*m));
  }
  return Fail(Errorf(kErrBadParams, "invalid timer start {} (use HH:MM or an RFC 3339 time)",
                     Quote(start)));
}

WallTime timerNext(std::string_view start, int64_t secs, WallTime now, const Zone& zone) {
  Expected<WallTime> parsed = parseTimerStart(start, now, zone);
  WallTime base = parsed ? *parsed : now;
  if (base > now) return base;
  // Capped so that stepping from any start stays inside WallTime.
  const seconds period(secs >= 1 ? std::min<int64_t>(secs, 3'000'000'000) : 86'400);
  // Whole periods since base, counted in seconds: a start far back would
  // overflow a difference in nanoseconds.
  const int64_t steps =
      (std::chrono::floor<seconds>(now.time_since_epoch()) - std::chrono::floor<seconds>(base.time_since_epoch())) /
      period;
  std::string_view s = Trim(start);
  if (!s.empty() && s.find('T') == std::string_view::npos && period.count() % 86'400 == 0) {
    const int64_t days = period.count() / 86'400;
    // Steps are counted in 24-hour days, but a local day can last 23 or 25 hours. Starting one
    // period early and letting the loop advance avoids jumping past a firing.
    const int64_t skip = std::max<int64_t>(0, steps - 1) * days;
    LocalTime local = zone.ToLocal(base) + std::chrono::days(skip);
    WallTime t = zone.FromLocal(local);
    while (t <= now) {
      local += std::chrono::days(days);
      t = zone.FromLocal(local);
    }
    return t;
  }
  // From 09:00 with a period of 90 minutes, 12:00 gives steps = 2 and the result 13:30. A firing
  // exactly at now counts as past.
  return base + period * (steps + 1);
}

}  // namespace tarnd::core
