/*
 * Converts between a nanosecond count since the Unix epoch and RFC 3339 text. Writing splits the
 * count into whole seconds and a remainder, shifts the seconds by the zone offset and derives the
 * calendar fields from them. Reading goes the other way: it checks the fixed part, the fraction
 * and the zone in turn, subtracts the offset and then checks the range. The zero WallTime is
 * handled apart in both directions, because year 1 lies far outside what 64-bit nanoseconds can
 * hold.
 */
#include "model/json_time.h"

#include <time.h>

#include <chrono>
#include <cstdint>
#include <limits>

#include <fmt/format.h>

#include "base/quote.h"

namespace tarnd::model {
namespace {

using std::chrono::days;
using std::chrono::duration_cast;
using std::chrono::nanoseconds;
using std::chrono::seconds;
using std::chrono::sys_days;

constexpr int64_t kNanosPerSecond = 1'000'000'000;
// Seconds from 0001-01-01T00:00:00Z to the Unix epoch.
constexpr int64_t kYearOneUnixSeconds = -62'135'596'800;

// Division rounding down, where C++ rounds toward zero. For -100'000'000 ns it gives second -1,
// which leaves a remainder of 900'000'000; plain division would give second 0 and a negative
// fraction.
int64_t FloorDiv(int64_t a, int64_t b) {
  int64_t q = a / b;
  if ((a % b != 0) && ((a < 0) != (b < 0))) --q;
  return q;
}

// Writes the last two decimal digits, with a leading zero; higher digits are dropped.
void Append2(std::string& out, unsigned v) {
  out.push_back(static_cast<char>('0' + v / 10 % 10));
  out.push_back(static_cast<char>('0' + v % 10));
}

// Parses text[pos, pos+n) as a decimal number in [lo, hi].
bool ParseDigits(std::string_view text, size_t pos, size_t n, int lo, int hi, int& out) {
  // Checked before any byte is read. `out` is set only on success, and a sign is not a digit, so
  // "+024" is no year. Callers ask for at most four digits, so `v` cannot overflow.
  if (pos + n > text.size()) return false;
  int v = 0;
  for (size_t i = pos; i < pos + n; ++i) {
    if (text[i] < '0' || text[i] > '9') return false;
    v = v * 10 + (text[i] - '0');
  }
  if (v < lo || v > hi) return false;
  out = v;
  return true;
}

bool IsDigit(char c) { return c >= '0' && c <= '9'; }

// Shared by the syntax checks of ParseTime, so a malformed text gets the same message whichever
// part is wrong.
Error BadTime(std::string_view text) {
  return Error(fmt::format("cannot parse {} as an RFC 3339 time", Quote(text)));
}

}  // namespace

int LocalOffsetSeconds(WallTime t) {
  // Rounded down, so that a fraction of a second before 1970 is looked up in the second that
  // contains it.
  const int64_t secs = FloorDiv(t.time_since_epoch().count(), kNanosPerSecond);
  const time_t tt = static_cast<time_t>(secs);
  struct tm tm_buf {};
  // Without a local time the offset is 0, and AppendTime then writes the time as UTC.
  if (localtime_r(&tt, &tm_buf) == nullptr) return 0;
  return static_cast<int>(tm_buf.tm_gmtoff);
}

void AppendTime(std::string& out, WallTime t, TimeZone zone) {
  if (IsZero(t)) {
    out.append(kZeroTimeText);
    return;
  }
  const int offset = zone == TimeZone::kUTC ? 0 : LocalOffsetSeconds(t);
  const int64_t ns_total = t.time_since_epoch().count();
  // The offset moves only the seconds; the fraction below comes from the unshifted count. With
  // -100'000'000 ns and an offset of 3600, secs is -1 + 3600 = 3599 and nanos 900'000'000, giving
  // 00:59:59.9 on 1970-01-01.
  const int64_t secs = FloorDiv(ns_total, kNanosPerSecond) + offset;
  const int64_t nanos = ns_total - FloorDiv(ns_total, kNanosPerSecond) * kNanosPerSecond;
  // Rounded down as well: second -1 is day -1 and second 86399 of it, that is 1969-12-31T23:59:59.
  const int64_t day_index = FloorDiv(secs, 86400);
  const int64_t sec_of_day = secs - day_index * 86400;
  const std::chrono::year_month_day ymd{sys_days{days{day_index}}};

  // Four digits are enough, since a 64-bit nanosecond count spans only the years 1677 to 2262.
  const int year = static_cast<int>(ymd.year());
  out.push_back(static_cast<char>('0' + year / 1000 % 10));
  out.push_back(static_cast<char>('0' + year / 100 % 10));
  Append2(out, static_cast<unsigned>(year % 100));
  out.push_back('-');
  Append2(out, static_cast<unsigned>(ymd.month()));
  out.push_back('-');
  Append2(out, static_cast<unsigned>(ymd.day()));
  out.push_back('T');
  Append2(out, static_cast<unsigned>(sec_of_day / 3600));
  out.push_back(':');
  Append2(out, static_cast<unsigned>(sec_of_day / 60 % 60));
  out.push_back(':');
  Append2(out, static_cast<unsigned>(sec_of_day % 60));
  if (nanos != 0) {
    char frac[10];
    int64_t n = nanos;
    // Filled from the right, so leading zeros stay: 1 ns becomes "000000001". The trimming below
    // needs no lower bound because `nanos` is not 0 and some digit stops it; "120000000" is cut to
    // "12".
    for (int i = 8; i >= 0; --i) {
      frac[i] = static_cast<char>('0' + n % 10);
      n /= 10;
    }
    size_t len = 9;
    while (frac[len - 1] == '0') --len;
    out.push_back('.');
    out.append(frac, len);
  }
  // Local time that coincides with UTC is written with "Z" too, not "+00:00".
  if (offset == 0) {
    out.push_back('Z');
    return;
  }
  // Like RFC 3339 itself, the offset has whole minutes; the seconds of
  // historical offsets are not written.
  const int abs_minutes = (offset < 0 ? -offset : offset) / 60;
  // The sign is written apart because the digits come from the absolute value: -12600 s is 210
  // minutes, hence "-03:30".
  out.push_back(offset < 0 ? '-' : '+');
  Append2(out, static_cast<unsigned>(abs_minutes / 60));
  out.push_back(':');
  Append2(out, static_cast<unsigned>(abs_minutes % 60));
}

std::string FormatTime(WallTime t, TimeZone zone) {
  std::string out;
  AppendTime(out, t, zone);
  return out;
}

Expected<WallTime> ParseTime(std::string_view text) {
  // Fixed part: 2006-01-02T15:04:05
  constexpr size_t kFixedLen = 19;
  // This must come first: the separator checks below index up to text[16] without testing the
  // length.
  if (text.size() < kFixedLen) return Fail(BadTime(text));
  int year, month, day, hour, minute, second;
  // The ranges refuse hour 24 and the leap second 60.
  if (!ParseDigits(text, 0, 4, 0, 9999, year) || !ParseDigits(text, 5, 2, 1, 12, month) ||
      !ParseDigits(text, 8, 2, 1, 31, day) || !ParseDigits(text, 11, 2, 0, 23, hour) ||
      !ParseDigits(text, 14, 2, 0, 59, minute) || !ParseDigits(text, 17, 2, 0, 59, second) ||
      text[4] != '-' || text[7] != '-' || text[10] != 'T' || text[13] != ':' || text[16] != ':') {
    return Fail(BadTime(text));
  }
  const std::chrono::year_month_day ymd{std::chrono::year{year},
                                        std::chrono::month{static_cast<unsigned>(month)},
                                        std::chrono::day{static_cast<unsigned>(day)}};
  // Days up to 31 have passed so far; this refuses those the month lacks, such as 2023-02-29.
  if (!ymd.ok()) return Fail(BadTime(text));

  size_t pos = kFixedLen;
  int64_t nanos = 0;
  // A dot without a digit is not consumed, so ".Z" is left to the zone check, which refuses it.
  if (pos + 1 < text.size() && text[pos] == '.' && IsDigit(text[pos + 1])) {
    ++pos;
    int digits = 0;
    while (pos < text.size() && IsDigit(text[pos])) {
      // Digits past the ninth are read but dropped, not rounded: ".1234567899" gives 123456789.
      if (digits < 9) {
        nanos = nanos * 10 + (text[pos] - '0');
        ++digits;
      }
      ++pos;
    }
    // Scales a short fraction to nanoseconds: ".5" is 5 and is multiplied by ten eight times,
    // giving 500'000'000.
    for (; digits < 9; ++digits) nanos *= 10;
  }

  int64_t offset = 0;
  std::string_view zone = text.substr(pos);
  // The zone must be the whole rest of the text, so a missing zone or anything after it is an
  // error.
  if (zone != "Z") {
    int oh, om;
    if (zone.size() != 6 || (zone[0] != '+' && zone[0] != '-') || zone[3] != ':' ||
        !ParseDigits(zone, 1, 2, 0, 23, oh) || !ParseDigits(zone, 4, 2, 0, 59, om)) {
      return Fail(BadTime(text));
    }
    offset = (oh * 60 + om) * 60;
    if (zone[0] == '-') offset = -offset;
  }

  const int64_t day_index = sys_days{ymd}.time_since_epoch().count();
  // Local time is UTC plus the offset, so the offset is taken off: 14:00 at +02:00 is 12:00 UTC.
  const int64_t secs = day_index * 86400 + hour * 3600 + minute * 60 + second - offset;
  // Has to precede the range check, which would refuse year 1. The instant is compared, so
  // 01:00:00+01:00 on that day also counts as zero, but half a second later does not.
  if (secs == kYearOneUnixSeconds && nanos == 0) return WallTime{};
  // One second less than the quotient, so that adding up to 999'999'999 ns to the product cannot
  // overflow.
  constexpr int64_t kMaxSecs = std::numeric_limits<int64_t>::max() / kNanosPerSecond - 1;
  if (secs > kMaxSecs || secs < -kMaxSecs) {
    return Fail(Error(fmt::format("the time {} is outside the supported range", Quote(text))));
  }
  return WallTime{nanoseconds{secs * kNanosPerSecond + nanos}};
}

}  // namespace tarnd::model
