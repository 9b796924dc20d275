// Ticks of a time axis: where to put at most n labelled marks on a window so
// that they fall on round local times (whole multiples of a step, midnights,
// Mondays, first days of months or years) and read without repeating what
// the neighbouring labels already say.
#pragma once

#include <chrono>
#include <functional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/wall_time.h"
#include "core/text/zone.h"

namespace tarnd::core {

// One tick of a time axis.
struct timeTick {
  WallTime t;
  std::chrono::year_month_day day;  // t's local date
  std::string label;
};

// One candidate spacing of ticks: a duration, or a number of days, months or
// years.
class tickStep {
 public:
  enum class Kind { kDuration, kDays, kMonths, kYears };

  static constexpr tickStep Duration(std::chrono::seconds d) {
    return {Kind::kDuration, d.count()};
  }
  static constexpr tickStep Days(int n) { return {Kind::kDays, n}; }
  static constexpr tickStep Months(int n) { return {Kind::kMonths, n}; }
  static constexpr tickStep Years(int n) { return {Kind::kYears, n}; }

  Kind kind() const { return kind_; }
  // Seconds for a duration, else the number of days, months or years.
  int64_t count() const { return count_; }

  // The step's nominal length in seconds (a month is 30.44 days, a year
  // 365.25 days).
  double NominalSeconds() const;

  // The step's ticks from `from` to `to` inclusive, unlabelled, and whether
  // they fit: false as soon as more than n would be needed.
  std::pair<std::vector<timeTick>, bool> ticks(WallTime from, int n, WallTime to,
                                               const Zone& zone = Zone::Local()) const;

  // Labels the ticks of the window [from, to].
  void label(std::vector<timeTick>& ticks, WallTime from, WallTime to,
             const Zone& zone = Zone::Local()) const;

 private:
  constexpr tickStep(Kind kind, int64_t count) : kind_(kind), count_(count) {}

  Kind kind_;
  int64_t count_;
};

// The candidate steps, finest first.
std::span<const tickStep> tickSteps();

// Decides whether a labelled tick may stay (for example, whether its label
// fits the space around it).
using TickTest = std::function<bool(WallTime t, std::string_view label)>;

// At most n labelled ticks for [from, to] with the finest step that needs no
// more than n; none when to is not after from, n <= 0 or no step fits. With
// a test, ticks failing it are dropped and the rest relabelled until all pass.
std::vector<timeTick> axisTicks(WallTime from, WallTime to, int n, const TickTest& test = {},
                                const Zone& zone = Zone::Local());

}  // namespace tarnd::core
