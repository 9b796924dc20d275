/*
 * Turns command-line words into CliOptions, or into an error that quotes what could not be read.
 * parseArgs walks the words once, splits each option into name and value, and hands the value to
 * parseInt, parseReal or parseDuration. These accept a text only as a whole, so trailing
 * characters make it invalid. The first bad word ends the parse, and rules about the final
 * combination of options are checked after the walk.
 */
#include "cli_args.h"

#include <fmt/format.h>

#include <cctype>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <limits>
#include <optional>

#include "base/quote.h"

namespace tarnd::cli {
namespace {

using std::chrono::nanoseconds;

// The options that take a value: "name value" or "name=value". "o" is the
// short form of "out" and takes its value the same way.
bool takesValue(std::string_view name) {
  // An option with a value has to be listed here as well as handled in parseArgs; otherwise
  // "--name value" would leave the value behind as a positional argument.
  for (std::string_view n : {"interval", "protocol", "port", "count", "max-hops", "timeout",
                             "minutes", "file", "out", "o", "format"}) {
    if (name == n) return true;
  }
  return false;
}

std::string lower(std::string_view s) {
  std::string out(s);
  // The cast to unsigned char matters: std::tolower is undefined for negative values other than
  // EOF, which a plain char can hold for non-ASCII bytes.
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

// `text` without a leading "+" (which from_chars does not take); empty when
// a second sign follows it.
std::string_view withoutPlus(std::string_view text) {
  if (text.empty() || text.front() != '+') return text;
  text.remove_prefix(1);
  // Without this, "+-5" would lose its plus and be read as -5. Both callers treat the empty result
  // as invalid.
  if (!text.empty() && (text.front() == '+' || text.front() == '-')) return {};
  return text;
}

// A decimal integer with an optional sign, nothing else around it.
Expected<int64_t> parseInt(std::string_view text) {
  std::string_view digits = withoutPlus(text);
  if (digits.empty()) return Fail(fmt::format("{} is not a whole number", Quote(text)));
  int64_t v = 0;
  auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), v);
  if (ec == std::errc::result_out_of_range) {
    return Fail(fmt::format("{} is out of range", Quote(text)));
  }
  // from_chars stops at the first character it cannot use, so "12x" yields 12 without an error;
  // comparing end with the end of the text is what rejects it.
  if (ec != std::errc() || end != digits.data() + digits.size()) {
    return Fail(fmt::format("{} is not a whole number", Quote(text)));
  }
  return v;
}

// A finite decimal number with an optional sign and exponent.
std::optional<double> parseReal(std::string_view text) {
  std::string_view digits = withoutPlus(text);
  if (digits.empty()) return std::nullopt;
  double v = 0;
  auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), v,
                                   std::chars_format::general);
  // from_chars also reads "inf" and "nan", which the isfinite test turns away.
  if (ec != std::errc() || end != digits.data() + digits.size() || !std::isfinite(v)) {
    return std::nullopt;
  }
  return v;
}

constexpr uint64_t kMaxMagnitude = uint64_t{1} << 63;  // |min int64|

// The nanoseconds of one unit, 0 for an unknown unit.
uint64_t unitNanos(std::string_view u) {
  if (u == "ns") return 1;
  // The micro sign and the Greek letter mu look alike but are different characters, so both
  // spellings are accepted.
  if (u == "us" || u == "\u00b5s" || u == "\u03bcs") return 1'000;
  if (u == "ms") return 1'000'000;
  if (u == "s") return 1'000'000'000;
  if (u == "m") return 60'000'000'000;
  if (u == "h") return 3'600'000'000'000;
  return 0;
}

bool isDigit(char c) { return c >= '0' && c <= '9'; }

// The unit syntax: [sign] (number unit)+, or "0" alone.
std::optional<nanoseconds> parseUnits(std::string_view s) {
  bool neg = false;
  if (!s.empty() && (s.front() == '-' || s.front() == '+')) {
    neg = s.front() == '-';
    s.remove_prefix(1);
  }
  // Zero needs no unit, and since the sign is already gone "-0" passes too. "0.0" is refused here
  // and read by parseDuration as plain seconds.
  if (s == "0") return nanoseconds(0);
  if (s.empty()) return std::nullopt;
  uint64_t total = 0;
  while (!s.empty()) {
    if (!isDigit(s.front()) && s.front() != '.') return std::nullopt;
    // Whole part.
    uint64_t whole = 0;
    bool any = false, overflow = false;
    while (!s.empty() && isDigit(s.front())) {
      any = true;
      uint64_t d = static_cast<uint64_t>(s.front() - '0');
      // The limit is rearranged so that whole * 10 + d is tested before it is computed. After an
      // overflow the remaining digits are still consumed, then the text is refused.
      if (whole > (kMaxMagnitude - d) / 10) overflow = true;
      if (!overflow) whole = whole * 10 + d;
      s.remove_prefix(1);
    }
    if (overflow) return std::nullopt;
    // Fraction, kept exactly as long as it fits.
    uint64_t frac = 0;
    double scale = 1;
    if (!s.empty() && s.front() == '.') {
      s.remove_prefix(1);
      bool fracOverflow = false;
      while (!s.empty() && isDigit(s.front())) {
        any = true;
        if (!fracOverflow) {
          uint64_t d = static_cast<uint64_t>(s.front() - '0');
          if (frac > (kMaxMagnitude - d) / 10) {
            fracOverflow = true;  // further digits are below a nanosecond
          } else {
            // The fraction is held as an integer and its power of ten: ".75" gives frac 75 and
            // scale 100.
            frac = frac * 10 + d;
            scale *= 10;
          }
        }
        s.remove_prefix(1);
      }
    }
    // ".5s" and "5.s" are both fine, but a point without a digit on either side is not a number.
    if (!any) return std::nullopt;
    // Unit: everything up to the next digit or point.
    size_t n = 0;
    while (n < s.size() && !isDigit(s[n]) && s[n] != '.') ++n;
    uint64_t unit = unitNanos(s.substr(0, n));
    if (unit == 0) return std::nullopt;
    s.remove_prefix(n);
    // Dividing first keeps the product below from overflowing: with seconds, a whole part above
    // 9,223,372,036 is refused.
    if (whole > kMaxMagnitude / unit) return std::nullopt;
    uint64_t v = whole * unit;
    if (frac > 0) {
      // For "2.5s", frac 5 and scale 10 add 5 * (1e9 / 10) = 500,000,000 to the 2,000,000,000 of
      // the whole part. The cast drops anything below a nanosecond, so "1.5ns" becomes 1.
      v += static_cast<uint64_t>(static_cast<double>(frac) *
                                 (static_cast<double>(unit) / scale));
      if (v > kMaxMagnitude) return std::nullopt;
    }
    total += v;
    if (total > kMaxMagnitude) return std::nullopt;
  }
  // A magnitude of 2^63 fits int64 only as a negative number.
  if (!neg && total == kMaxMagnitude) return std::nullopt;
  // Negating while still unsigned lets 2^63 become the smallest int64 without a signed overflow.
  int64_t signedTotal = neg ? static_cast<int64_t>(0 - total) : static_cast<int64_t>(total);
  return nanoseconds(signedTotal);
}

}  // namespace

// The unit syntax is tried first, and a number without a unit then counts as seconds: "2.5" fails
// in parseUnits for lack of a unit and becomes 2,500,000,000 ns. Exponents work only in this
// second form, so "1e3" is 1,000 seconds.
Expected<nanoseconds> parseDuration(std::string_view text) {
  if (std::optional<nanoseconds> d = parseUnits(text)) return *d;
  if (std::optional<double> secs = parseReal(text)) {
    double ns = std::round(*secs * 1e9);
    // Doubles at the int64 limits are not exact; stay clear of them.
    if (std::fabs(ns) < 9.2e18) return nanoseconds(static_cast<int64_t>(ns));
  }
  return Fail(fmt::format("invalid duration {} (e.g. 2.5s, 500ms, 1m)", Quote(text)));
}

Expected<CliOptions> parseArgs(const std::vector<std::string>& arguments) {
  CliOptions o;
  for (size_t i = 0; i < arguments.size(); ++i) {
    const std::string& arg = arguments[i];
    // A lone "-" and an empty word are positional arguments, not options.
    if (arg.empty() || arg.front() != '-' || arg == "-") {
      o.args.push_back(arg);
      continue;
    }
    std::string_view rest(arg);
    while (!rest.empty() && rest.front() == '-') rest.remove_prefix(1);
    std::string_view name = rest;
    std::string value;
    bool hasValue = false;
    // The first "=" splits, so "--out=a=b" has the value "a=b".
    if (size_t eq = rest.find('='); eq != std::string_view::npos) {
      name = rest.substr(0, eq);
      value = std::string(rest.substr(eq + 1));
      hasValue = true;
    }
    // The next word is taken as it stands, even with a leading dash, so "--interval -1s" reaches
    // the duration parser. hasValue, not an empty value, decides this: "--file=" does not swallow
    // the word after it.
    if (takesValue(name) && !hasValue) {
      if (i + 1 >= arguments.size()) return Fail(fmt::format("--{} needs a value", name));
      value = arguments[++i];
    }
    auto bad = [&](const std::string& why) {
      return Fail(fmt::format("--{}: {}", name, why));
    };
    if (name == "o" || name == "out") {
      o.out = value;
    } else if (name == "file") {
      o.file = value;
    } else if (name == "json") {
      o.json = true;
    } else if (name == "ndjson") {
      o.ndjson = true;
    } else if (name == "redact") {
      o.redact = true;
    } else if (name == "asn") {
      o.asn = true;
    } else if (name == "help" || name == "h") {
      o.help = true;
    } else if (name == "port" || name == "count" || name == "max-hops") {
      Expected<int64_t> v = parseInt(value);
      if (!v) return bad(v.error().message());
      if (name == "port" && (*v < 1 || *v > 65535)) {
        return bad(fmt::format("{} is not a port (1 to 65535)", Quote(value)));
      }
      if (name == "count" && *v < 0) {
        return bad(fmt::format("{} is below 0 (0 traces until Ctrl-C)", Quote(value)));
      }
      (name == "port" ? o.port : name == "count" ? o.count : o.maxHops) = *v;
    } else if (name == "format") {
      o.format = lower(value);
    } else if (name == "minutes") {
      // Fractions are accepted, so "0.5" means half a minute.
      std::optional<double> v = parseReal(value);
      if (!v) return bad(fmt::format("{} is not a number", Quote(value)));
      o.minutes = *v;
    } else if (name == "interval" || name == "timeout") {
      Expected<nanoseconds> d = parseDuration(value);
      if (!d) return bad(d.error().message());
      // The timeout is checked on the spot, whereas the interval's lower bound waits until all
      // words are read.
      if (name == "timeout" && *d <= nanoseconds(0)) {
        return bad(fmt::format("{} must be above 0 (e.g. 3s)", Quote(value)));
      }
      (name == "interval" ? o.interval : o.timeout) = *d;
    } else if (name == "protocol") {
      std::string p = lower(value);
      if (p != "icmp" && p != "udp" && p != "tcp") {
        return Fail(fmt::format("unknown protocol {} (icmp, udp, tcp)", Quote(value)));
      }
      o.protocol = p;
    } else {
      return Fail(fmt::format("unknown option {}", arg));
    }
  }
  // Checked on the final value, so a repeated option counts by its last use: "--interval 50ms
  // --interval 1s" passes. Zero and negative intervals are stopped here too.
  if (o.interval < kMinInterval) return Fail(std::string("--interval must be at least 100ms"));
  if (o.json && o.ndjson) {
    return Fail(std::string(
        "--json and --ndjson cannot be combined: --ndjson prints every round as a line, --json "
        "one document at the end"));
  }
  return o;
}

}  // namespace tarnd::cli
