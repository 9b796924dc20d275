/*
 * Chooses a tick spacing for a time window and produces the labelled ticks. axisTicks tries the
 * steps from the finest on, rules out hopeless ones by their nominal length, and lets
 * tickStep::ticks generate the exact marks of the others. Candidates are formed as local readings
 * and then converted to instants, so they follow the wall clock through offset changes. A
 * TickCollector holds the window and the ticks of one step, and its Verdict ends the generating
 * loop. Labels depend on the neighbour to the left, so they are rebuilt whenever ticks are
 * removed.
 */
#include "core/text/axis_ticks.h"

#include <array>

#include "core/text/wall_text.h"

namespace tarnd::core {
namespace {

namespace chr = std::chrono;
using chr::hours;
using chr::minutes;
using chr::seconds;

constexpr double kDaySeconds = 86400;
constexpr double kMonthDays = 30.44;
constexpr double kYearDays = 365.25;

// clang-format off
constexpr auto kSteps = std::to_array<tickStep>({
    tickStep::Duration(seconds(1)),  tickStep::Duration(seconds(2)),  tickStep::Duration(seconds(5)),
    tickStep::Duration(seconds(10)), tickStep::Duration(seconds(15)), tickStep::Duration(seconds(30)),
    tickStep::Duration(minutes(1)),  tickStep::Duration(minutes(2)),  tickStep::Duration(minutes(5)),
    tickStep::Duration(minutes(10)), tickStep::Duration(minutes(15)), tickStep::Duration(minutes(30)),
    tickStep::Duration(hours(1)),    tickStep::Duration(hours(2)),    tickStep::Duration(hours(3)),
    tickStep::Duration(hours(6)),    tickStep::Duration(hours(12)),
    tickStep::Days(1),   tickStep::Days(2),   tickStep::Days(7),   tickStep::Days(14),
    tickStep::Months(1), tickStep::Months(2), tickStep::Months(3), tickStep::Months(6),
    tickStep::Years(1),  tickStep::Years(2),  tickStep::Years(5),  tickStep::Years(10),
    tickStep::Years(20), tickStep::Years(50), tickStep::Years(100),
});
// clang-format on

int64_t FloorMod(int64_t a, int64_t b) { return ((a % b) + b) % b; }

chr::local_days LocalDay(WallTime t, const Zone& zone) {
  return chr::floor<chr::days>(zone.ToLocal(t));
}

// Collects candidates in increasing order into ticks; see tickStep::ticks.
class TickCollector {
 public:
  // The zone is kept by reference and must outlive the collector. last_day_ leaves one day beyond
  // the local day of `to`, whose midnight is still converted and compared exactly.
  TickCollector(WallTime from, int n, WallTime to, const Zone& zone)
      : from_(from),
        n_(n),
        to_(to),
        first_day_(LocalDay(from, zone)),
        last_day_(LocalDay(to, zone) + chr::days(1)),
        zone_(zone) {}

  // kDone is the normal end, a candidate past `to`; kTooMany means that tick n + 1 was stored and
  // the step is too fine.
  enum class Verdict { kGoOn, kDone, kTooMany };

  // Offers the candidate at a local reading.
  Verdict Offer(LocalTime local) {
    const WallTime t = zone_.FromLocal(local);
    if (t > to_) return Verdict::kDone;
    // The first candidate may lie before `from`. The strict comparison with the last tick keeps
    // instants increasing: where a change skips 02:00, the readings 02:00 and 03:00 leave one
    // tick.
    if (t >= from_ && (ticks_.empty() || t > ticks_.back().t)) {
      ticks_.push_back(timeTick{t, chr::year_month_day(LocalDay(t, zone_)), {}});
      if (static_cast<int64_t>(ticks_.size()) > n_) return Verdict::kTooMany;
    }
    return Verdict::kGoOn;
  }

  // Offers the candidate at the local midnight of `day`; when `tick` is
  // false the day is no tick and only ends the generation if it lies past
  // `to`.
  Verdict OfferDay(chr::local_days day, bool tick) {
    // Days outside the window's local days are never converted: their
    // readings may lie beyond the range of WallTime.
    if (day > last_day_) return Verdict::kDone;
    // Month and year steps start at the first of the month or year of `from`, often before the
    // window: for 15 November the walk begins at 1 November.
    if (day < first_day_) return Verdict::kGoOn;
    if (!tick) return zone_.FromLocal(LocalTime{day}) > to_ ? Verdict::kDone : Verdict::kGoOn;
    return Offer(LocalTime{day});
  }

  // Moves the ticks out, so it is called once, at the end.
  std::pair<std::vector<timeTick>, bool> Result(Verdict v) {
    return {std::move(ticks_), v != Verdict::kTooMany};
  }

 private:
  WallTime from_;
  int64_t n_;
  WallTime to_;
  chr::local_days first_day_;
  chr::local_days last_day_;
  const Zone& zone_;
  std::vector<timeTick> ticks_;
};

using Verdict = TickCollector::Verdict;

}  // namespace

std::span<const tickStep> tickSteps() { return kSteps; }

double tickStep::NominalSeconds() const {
  switch (kind_) {
    case Kind::kDuration:
      return static_cast<double>(count_);
    case Kind::kDays:
      return static_cast<double>(count_) * kDaySeconds;
    case Kind::kMonths:
      return static_cast<double>(count_) * kMonthDays * kDaySeconds;
    case Kind::kYears:
      return static_cast<double>(count_) * kYearDays * kDaySeconds;
  }
  return 0;
}

std::pair<std::vector<timeTick>, bool> tickStep::ticks(WallTime from, int n, WallTime to,
                                                       const Zone& zone) const {
  from = ClampForText(from);
  to = ClampForText(to);
  TickCollector collect(from, n, to, zone);
  Verdict v = Verdict::kGoOn;
  const LocalTime local_from = zone.ToLocal(from);
  const chr::local_days first_day = chr::floor<chr::days>(local_from);
  switch (kind_) {
    case Kind::kDuration: {
      // Whole multiples of the step in local time, counted from the wall
      // reading of `from` so that a changed offset that day skips nothing.
      const seconds step(count_);
      // The division rounds down, so the first candidate is at or before `from`: 10:10 is 36600 s,
      // which with half hours gives k = 20, or 10:00, and the first tick kept is 10:30.
      int64_t k = chr::floor<seconds>(local_from - first_day) / step;
      while ((v = collect.Offer(LocalTime{first_day + k * step})) == Verdict::kGoOn) ++k;
      break;
    }
    case Kind::kDays: {
      // Day numbers count from 1 January 1970; with +3, multiples of 7 and
      // 14 are Mondays.
      const int64_t shift = count_ >= 7 ? 3 : 0;
      // Walks day by day even for longer steps; days that are no tick still let OfferDay end the
      // loop.
      for (chr::local_days day = first_day; v == Verdict::kGoOn; day += chr::days(1)) {
        // Monday 5 January 1970 is day 4, and 4 + 3 = 7; Monday 29 December 1969 is day -3, which
        // gives 0.
        v = collect.OfferDay(day, FloorMod(day.time_since_epoch().count() + shift, count_) == 0);
      }
      break;
    }
    case Kind::kMonths: {
      const chr::year_month_day ymd(first_day);
      for (chr::year_month ym = ymd.year() / ymd.month(); v == Verdict::kGoOn;
           ym += chr::months(1)) {
        // January counts as 0, so a step of 3 gives January, April, July and October.
        v = collect.OfferDay(chr::local_days(ym / 1),
                             FloorMod(static_cast<unsigned>(ym.month()) - 1, count_) == 0);
      }
      break;
    }
    case Kind::kYears: {
      for (chr::year y = chr::year_month_day(first_day).year(); v == Verdict::kGoOn;
           y += chr::years(1)) {
        // The year number itself must be a multiple of the step: from June 1990, every fifth year
        // starts at 1995.
        v = collect.OfferDay(chr::local_days(y / chr::January / 1),
                             FloorMod(static_cast<int>(y), count_) == 0);
      }
      break;
    }
  }
  return collect.Result(v);
}

// Rewrites every label from the current neighbours, so it can run again on a shortened list. The
// first tick carries the date or year the window calls for; later ones add a year only where it
// changes.
void tickStep::label(std::vector<timeTick>& ticks, WallTime from, WallTime to,
                     const Zone& zone) const {
  const chr::year_month_day from_day(LocalDay(from, zone));
  const chr::year_month_day to_day(LocalDay(to, zone));
  const bool multi_year = from_day.year() != to_day.year();
  const bool multi_day = from_day != to_day;
  const ClockLayout clock =
      kind_ == Kind::kDuration && count_ < 60 ? ClockLayout::kSeconds : ClockLayout::kMinutes;
  for (size_t i = 0; i < ticks.size(); ++i) {
    timeTick& tick = ticks[i];
    const bool new_day = i > 0 && tick.day != ticks[i - 1].day;
    const bool show_year = multi_year && (i == 0 || tick.day.year() != ticks[i - 1].day.year());
    const WallLayout date_layout = show_year ? kLongDate : kShortDate;
    switch (kind_) {
      case Kind::kYears:
        tick.label = LocalText(tick.t, kYearLabel, zone);
        break;
      case Kind::kMonths:
        tick.label = LocalText(tick.t, show_year ? kMonthYearLabel : kMonthLabel, zone);
        break;
      case Kind::kDays:
        tick.label = LocalText(tick.t, date_layout, zone);
        break;
      case Kind::kDuration: {
        const LocalTime local = zone.ToLocal(tick.t);
        const bool at_midnight = local == chr::floor<chr::days>(local);
        const std::string clock_text = WallText(tick.t, WallLayout{DateLayout::kNone, clock}, zone);
        // At midnight the date alone replaces 00:00. A first tick at midnight in a one-day window
        // keeps its clock, and so do steps below a minute, next to the date.
        if (at_midnight && count_ >= 60 && (multi_day || i > 0)) {
          tick.label = LocalText(tick.t, date_layout, zone);
        } else if ((i == 0 && multi_day) || new_day) {
          // Also covers a day whose midnight is skipped: its first tick reads "4 Nov 01:00".
          tick.label = LocalText(tick.t, date_layout, zone) + " " + clock_text;
        } else {
          tick.label = clock_text;
        }
        break;
      }
    }
  }
}

std::vector<timeTick> axisTicks(WallTime from, WallTime to, int n, const TickTest& test,
                                const Zone& zone) {
  from = ClampForText(from);
  to = ClampForText(to);
  if (to <= from || n <= 0) return {};
  // In floating point: the difference of two distant times may not fit.
  const double window = chr::duration<double>(to.time_since_epoch()).count() -
                        chr::duration<double>(from.time_since_epoch()).count();
  for (const tickStep& step : kSteps) {
    // A window with at most n even ticks is shorter than n + 1 steps. For 3 hours and n = 7, 15
    // minutes reach only 8 * 900 = 7200 s of 10800 and are skipped; 30 minutes reach 14400. The
    // exact count follows below.
    if (window > step.NominalSeconds() * (static_cast<double>(n) + 1)) continue;
    auto [ticks, fits] = step.ticks(from, n, to, zone);
    if (!fits) continue;
    step.label(ticks, from, to, zone);
    if (!test) return ticks;
    // Each pass removes a tick or ends the loop, so it terminates. A tick may be tested again with
    // a longer label after losing its left neighbour. No coarser step is tried, even when nothing
    // is left.
    for (;;) {
      const size_t before = ticks.size();
      std::erase_if(ticks, [&](const timeTick& tick) { return !test(tick.t, tick.label); });
      if (ticks.size() == before) break;
      step.label(ticks, from, to, zone);
    }
    return ticks;
  }
  return {};
}

}  // namespace tarnd::core
