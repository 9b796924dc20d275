/*
 * Looks up time zones and converts between instants and local readings. A Zone holds a pointer
 * into the zone library's data, or null for plain UTC, which the methods test before using it. The
 * lookups touch a zone's data at once, so that a failure shows while the Zone is being made and
 * becomes UTC or an error there. Conversions clamp their input first, leaving room for the offset
 * they add or subtract.
 */
#include "core/text/zone.h"

#include <date/tz.h>

#include <cstdlib>
#include <exception>
#include <string>

namespace tarnd::core {
namespace {

using std::chrono::seconds;
using std::chrono::sys_seconds;

constexpr std::string_view kZoneinfoDir = "/usr/share/zoneinfo/";

// The zone data, loaded now so that later lookups cannot fail.
const date::time_zone* LocateLoaded(std::string_view name) {
  const date::time_zone* tz = date::locate_zone(name);
  (void)tz->get_info(date::sys_seconds{});
  return tz;
}

const date::time_zone* ResolveTz(const char* env) {
  try {
    if (env != nullptr) {
      std::string_view name = env;
      // The colon goes first, so ":/usr/share/zoneinfo/Europe/Berlin" also loses the directory and
      // leaves "Europe/Berlin".
      if (name.starts_with(':')) name.remove_prefix(1);
      if (name.starts_with(kZoneinfoDir)) name.remove_prefix(kZoneinfoDir.size());
      // An empty value must stop here: falling through would select the system's zone, which is
      // meant for an unset TZ.
      if (name.empty()) return nullptr;
      try {
        return LocateLoaded(name);
      } catch (const std::exception&) {
        return nullptr;
      }
    }
    const date::time_zone* tz = date::current_zone();
    (void)tz->get_info(date::sys_seconds{});
    return tz;
  } catch (const std::exception&) {
    return nullptr;
  }
}

ZonePeriod UtcPeriod() {
  // The period spans the whole range, so a walk over periods, as in ZoneText, ends at once without
  // a change.
  return ZonePeriod{seconds{0}, "UTC", sys_seconds::min(), sys_seconds::max()};
}

}  // namespace

WallTime ClampForText(WallTime t) {
  constexpr auto kMargin = std::chrono::hours(48);
  constexpr WallTime kLow = WallTime::min() + kMargin;
  constexpr WallTime kHigh = WallTime::max() - kMargin;
  return t < kLow ? kLow : t > kHigh ? kHigh : t;
}

const Zone& Zone::Local() {
  // Set up on the first call, even with several threads; later changes to TZ have no effect.
  static const Zone local = FromTzVariable(std::getenv("TZ"));
  return local;
}

Zone Zone::FromTzVariable(const char* tz) { return Zone(ResolveTz(tz)); }

Zone Zone::Utc() {
  try {
    return Zone(LocateLoaded("Etc/UTC"));
  } catch (const std::exception&) {
    return Zone(nullptr);
  }
}

Expected<Zone> Zone::Named(std::string_view name) {
  try {
    return Zone(LocateLoaded(name));
  } catch (const std::exception& e) {
    return Fail("unknown time zone \"" + std::string(name) + "\": " + e.what());
  }
}

std::string_view Zone::name() const { return tz_ ? tz_->name() : std::string_view("UTC"); }

ZonePeriod Zone::PeriodAt(sys_seconds t) const {
  if (tz_ == nullptr) return UtcPeriod();
  date::sys_info info = tz_->get_info(t);
  return ZonePeriod{info.offset, std::move(info.abbrev), info.begin, info.end};
}

ZonePeriod Zone::PeriodAt(WallTime t) const {
  // Rounding down puts half a second before the epoch into second -1, where it belongs.
  return PeriodAt(std::chrono::floor<seconds>(ClampForText(t)));
}

seconds Zone::OffsetAt(WallTime t) const {
  if (tz_ == nullptr) return seconds{0};
  return tz_->get_info(std::chrono::floor<seconds>(t)).offset;
}

LocalTime Zone::ToLocal(WallTime t) const {
  t = ClampForText(t);
  return LocalTime{t.time_since_epoch() + OffsetAt(t)};
}

WallTime Zone::FromLocal(LocalTime local) const {
  local = LocalTime{ClampForText(WallTime{local.time_since_epoch()}).time_since_epoch()};
  if (tz_ == nullptr) return WallTime{local.time_since_epoch()};
  date::local_seconds whole{std::chrono::floor<seconds>(local.time_since_epoch())};
  // For a skipped reading `first` is the period before the change, for a
  // repeated one the earlier period: subtracting its offset gives the
  // normalised instant in all three cases.
  date::local_info info = tz_->get_info(whole);
  // The lookup used whole seconds, but the offset is taken from the full reading, so its fraction
  // survives.
  return WallTime{local.time_since_epoch() - info.first.offset};
}

}  // namespace tarnd::core
