/*
 * Turns durations, floating-point figures and 64-bit counts into short texts, and removes control
 * characters from strings. fmtMs and fmtPct share ShortNumber and add their unit; the functions
 * for integers work on an unsigned magnitude. No state is kept between calls.
 */
#include "core/text/number_text.h"

#include <fmt/format.h>

#include <cmath>

namespace tarnd::core {
namespace {

// Go-like texts for values that are not numbers, so that a broken input
// shows rather than hides.
std::string NonFinite(double x) {
  if (std::isnan(x)) return "NaN";
  return x > 0 ? "+Inf" : "-Inf";
}

// Below 10: one decimal with the fewest digits; else a whole number.
std::string ShortNumber(double x) {
  if (!std::isfinite(x)) return NonFinite(x);
  // Decided before rounding: 9.96 comes here, becomes "10.0" and loses its ".0". Negative values
  // of any size come here too.
  if (x < 10) {
    double r = std::round(x * 10) / 10;
    if (r == 0) r = 0;  // no "-0"
    std::string s = fmt::format("{:.1f}", r);
    if (s.ends_with(".0")) s.resize(s.size() - 2);
    return s;
  }
  return fmt::format("{:.0f}", std::round(x));
}

}  // namespace

std::string humanDuration(std::chrono::nanoseconds d) {
  using std::chrono::nanoseconds;
  const int64_t raw = d.count();
  // Unsigned negation also works for the minimum, whose magnitude does not fit int64_t.
  const uint64_t abs = raw < 0 ? 0 - static_cast<uint64_t>(raw) : static_cast<uint64_t>(raw);
  constexpr uint64_t kSecond = 1'000'000'000;
  // Cut off, not rounded, so 999999999 ns gives "999 ms" and never "1000 ms".
  if (abs < kSecond) return fmt::format("{} ms", abs / 1'000'000);
  // Rounding before the split lets 59.6 s carry over to "1 min".
  const uint64_t s = (abs + kSecond / 2) / kSecond;
  const uint64_t h = s / 3600, m = s % 3600 / 60, r = s % 60;
  if (h > 0) return m > 0 ? fmt::format("{} h {} min", h, m) : fmt::format("{} h", h);
  if (m > 0) return r > 0 ? fmt::format("{} min {} s", m, r) : fmt::format("{} min", m);
  return fmt::format("{} s", r);
}

std::string fmtMs(double ms) { return ShortNumber(ms) + " ms"; }

std::string fmtPct(double percent) {
  if (percent == 0) return "0%";
  return ShortNumber(percent) + "%";
}

std::string groupDigits(int64_t n) {
  const uint64_t abs = n < 0 ? 0 - static_cast<uint64_t>(n) : static_cast<uint64_t>(n);
  const std::string digits = fmt::format("{}", abs);
  std::string out = n < 0 ? "-" : "";
  for (size_t i = 0; i < digits.size(); ++i) {
    // For 1234567 the commas go before i = 1 and i = 4, where 6 and 3 digits remain.
    if (i > 0 && (digits.size() - i) % 3 == 0) out += ',';
    out += digits[i];
  }
  return out;
}

std::string stripControl(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size(); ++i) {
    // Where char is signed, bytes from 0x80 on would be negative and count as below 32.
    const auto c = static_cast<unsigned char>(text[i]);
    if (c < 32 || c == 127) continue;
    // U+0080..U+009F are encoded as C2 80..C2 9F.
    if (c == 0xC2 && i + 1 < text.size()) {
      const auto next = static_cast<unsigned char>(text[i + 1]);
      if (next >= 0x80 && next <= 0x9F) {
        ++i;
        continue;
      }
    }
    out += static_cast<char>(c);
  }
  return out;
}

}  // namespace tarnd::core
