/*
 * Turns a nanosecond count into short text, using one unit below a second and splitting longer
 * spans into hours, minutes and seconds.
 */
#include "rpc/duration_text.h"

#include <fmt/format.h>

#include <cstdint>

namespace tarnd::rpc {
namespace {

// `whole`, then `frac` (of `digits` decimal digits) without trailing zeros.
std::string Decimal(uint64_t whole, uint64_t frac, int digits) {
  std::string out = std::to_string(whole);
  if (frac == 0) return out;
  // Padding keeps the place value: 1050 ns gives whole 1 and frac 50, padded to 050 and trimmed to
  // 05, hence 1.05µs.
  std::string f = fmt::format("{:0{}}", frac, digits);
  while (!f.empty() && f.back() == '0') f.pop_back();
  return out + "." + f;
}

}  // namespace

std::string DurationText(std::chrono::nanoseconds d) {
  int64_t ns = d.count();
  if (ns == 0) return "0s";
  std::string sign = ns < 0 ? "-" : "";
  // Negating after the cast to unsigned also works for the smallest int64_t, whose magnitude does
  // not fit in a signed value.
  uint64_t u = ns < 0 ? 0 - static_cast<uint64_t>(ns) : static_cast<uint64_t>(ns);
  if (u < 1000) return fmt::format("{}{}ns", sign, u);
  if (u < 1000000) return sign + Decimal(u / 1000, u % 1000, 3) + "\u00b5s";
  if (u < 1000000000) return sign + Decimal(u / 1000000, u % 1000000, 6) + "ms";
  uint64_t secs = u / 1000000000;
  std::string s = Decimal(secs % 60, u % 1000000000, 9) + "s";
  uint64_t mins = secs / 60;
  if (mins == 0) return sign + s;
  // Lower units stay even when zero: 7200 s becomes 0s, then 0m0s, then 2h0m0s.
  std::string m = std::to_string(mins % 60) + "m" + s;
  uint64_t hours = mins / 60;
  if (hours == 0) return sign + m;
  return sign + std::to_string(hours) + "h" + m;
}

}  // namespace tarnd::rpc
