// The documented variable names, the clock entries and the host entries.
#include "core/templates/variables.h"

#include <array>
#include <cmath>

#include <date/date.h>
#include <fmt/format.h>

#include "core/text/wall_text.h"

namespace tarnd::core {
namespace {

// The position in this array is the order callers see. The size is written out, so it has to
// change together with the entries: a larger size would leave empty names at the end.
constexpr std::array<std::string_view, 51> kNames = {
    "Host.IPAddress", "Host.HostName", "Host.AliasName", "Host.PreferredName",
    "Host.FullDisplayName", "Host.HostID", "Host.TTL",
    "DestinationHost.IPAddress", "DestinationHost.HostName", "DestinationHost.AliasName",
    "DestinationHost.PreferredName", "DestinationHost.FullDisplayName", "DestinationHost.HostID",
    "AlertName", "AlertID", "State", "Condition", "ConditionFailedCount", "ConfigName", "AgentName",
    "Latency", "PacketLoss", "Jitter", "MOS", "HistoryData",
    "Target.Label", "Target.Address", "Target", "Hop", "Message",
    "Time", "Now", "Now.Year", "Now.Month", "Now.Day", "Now.Hour", "Now.Minute", "Now.Second",
    "Now.DayOfWeek", "Now.Date", "Now.Time",
    "UtcNow", "UtcNow.Year", "UtcNow.Month", "UtcNow.Day", "UtcNow.Hour", "UtcNow.Minute",
    "UtcNow.Second", "UtcNow.DayOfWeek", "UtcNow.Date", "UtcNow.Time",
};

// Sunday comes first to match date::weekday::c_encoding(), which counts from 0 for Sunday.
constexpr std::array<std::string_view, 7> kWeekdays = {
    "Sunday", "Monday", "Tuesday", "Wednesday", "Thursday", "Friday", "Saturday"};

struct fields {
  int year;
  unsigned month, day, hour, minute, second, weekday;
};

// Splits the local time into a whole day and the rest of that day. Flooring matters before 1970:
// one second before the epoch belongs to the previous day at 23:59:59, where truncation would pick
// the wrong day. The time is clamped before the zone conversion.
fields FieldsOf(WallTime t, const Zone& zone) {
  LocalTime local = zone.ToLocal(ClampForText(t));
  auto days = std::chrono::floor<date::days>(local);
  date::year_month_day ymd{date::local_days{days.time_since_epoch()}};
  date::hh_mm_ss hms{std::chrono::floor<std::chrono::seconds>(local - days)};
  date::weekday wd{date::local_days{days.time_since_epoch()}};
  return {static_cast<int>(ymd.year()), static_cast<unsigned>(ymd.month()),
          static_cast<unsigned>(ymd.day()), static_cast<unsigned>(hms.hours().count()),
          static_cast<unsigned>(hms.minutes().count()), static_cast<unsigned>(hms.seconds().count()),
          wd.c_encoding()};
}

std::string DateText(const fields& f) { return fmt::format("{:04}-{:02}-{:02}", f.year, f.month, f.day); }
std::string ClockText(const fields& f) {
  return fmt::format("{:02}:{:02}:{:02}", f.hour, f.minute, f.second);
}

}  // namespace

// The span points into a constant with static storage, so it stays valid for the whole run.
std::span<const std::string_view> VariableNames() { return kNames; }

std::string NowText(WallTime t, const Zone& zone) {
  fields f = FieldsOf(t, zone);
  std::string s = DateText(f) + " " + ClockText(f);
  // On 2025-10-26 in Berlin, 00:30 UTC and 01:30 UTC both read 02:30. The offset, UTC+2 for the
  // first, tells them apart.
  if (repeatedWall(t, zone)) s += " (" + utcOffset(zone.OffsetAt(t).count()) + ")";
  return s;
}

// Month, day and clock parts are padded to two digits, so March is "03". Existing entries under
// the same prefix are overwritten.
void timeVars(TemplateVars& vars, std::string_view prefix, WallTime t, const Zone& zone) {
  fields f = FieldsOf(t, zone);
  const std::string p(prefix);
  vars[p + ".Year"] = fmt::format("{}", f.year);
  vars[p + ".Month"] = fmt::format("{:02}", f.month);
  vars[p + ".Day"] = fmt::format("{:02}", f.day);
  vars[p + ".Hour"] = fmt::format("{:02}", f.hour);
  vars[p + ".Minute"] = fmt::format("{:02}", f.minute);
  vars[p + ".Second"] = fmt::format("{:02}", f.second);
  vars[p + ".DayOfWeek"] = std::string(kWeekdays[f.weekday % 7]);
  vars[p + ".Date"] = DateText(f);
  vars[p + ".Time"] = ClockText(f);
}

void clockVars(TemplateVars& vars, WallTime now, const Zone& zone) {
  vars["Now"] = NowText(now, zone);
  vars["Time"] = vars["Now"];
  timeVars(vars, "Now", now, zone);
  // Built from the fields directly instead of through NowText, as UTC has no repeated hour that
  // would need an offset.
  fields u = FieldsOf(now, Zone::Utc());
  vars["UtcNow"] = DateText(u) + " " + ClockText(u);
  timeVars(vars, "UtcNow", now, Zone::Utc());
}

void hostVars(TemplateVars& vars, std::string_view prefix, const hostInfo& h) {
  const std::string p(prefix);
  // The alias wins over the host name, and the host name over the address. With all three empty,
  // the preferred and full names are empty too.
  std::string preferred = !h.alias.empty() ? h.alias : !h.hostName.empty() ? h.hostName : h.address;
  std::string full = preferred;
  if (!h.address.empty() && h.address != preferred) full += " (" + h.address + ")";
  vars[p + ".IPAddress"] = h.address;
  vars[p + ".HostName"] = h.hostName;
  vars[p + ".AliasName"] = h.alias;
  // `preferred` is moved only now, after `full` was built from it and compared with the address.
  vars[p + ".PreferredName"] = std::move(preferred);
  vars[p + ".FullDisplayName"] = std::move(full);
  vars[p + ".HostID"] = h.hostID;
  // Without a TTL the entry is not written, so a template asking for it gets empty text from
  // lookupVar. An entry already in the map is left as it is.
  if (h.ttl >= 1) vars[p + ".TTL"] = fmt::format("{}", h.ttl);
}

// Infinity and NaN become "0". Otherwise 12.34 is scaled to 123.4, rounded to 123 and divided back
// to 12.3, which the default format prints without padding.
std::string shortDecimal(double x) {
  if (!std::isfinite(x)) return "0";
  double r = std::round(x * 10) / 10;
  if (r == 0) r = 0;  // no "-0"
  return fmt::format("{}", r);
}

}  // namespace tarnd::core
