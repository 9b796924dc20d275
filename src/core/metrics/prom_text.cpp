#include "core/metrics/prom_text.h"

#include <array>
#include <charconv>
#include <cmath>

namespace tarnd::core {

std::string promLabel(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    switch (c) {
      case '\\': out += "\\\\"; break;
      case '"': out += "\\\""; break;
      case '\n': out += "\\n"; break;
      default: out += c;
    }
  }
  return out;
}

std::string promFloat(double x) {
  if (std::isnan(x)) return "NaN";
  if (std::isinf(x)) return x > 0 ? "+Inf" : "-Inf";
  std::array<char, 64> buf;
  // The shortest digits in exponent form tell the decimal exponent; the
  // plain form is used only inside the general style's range.
  auto sci = std::to_chars(buf.data(), buf.data() + buf.size(), x, std::chars_format::scientific);
  std::string_view text(buf.data(), sci.ptr - buf.data());
  std::string_view exp = text.substr(text.find('e') + 1);
  if (exp.starts_with('+')) exp.remove_prefix(1);
  int exponent = 0;
  std::from_chars(exp.data(), exp.data() + exp.size(), exponent);
  if (exponent < -4 || exponent >= 6) return std::string(text);
  auto fixed = std::to_chars(buf.data(), buf.data() + buf.size(), x, std::chars_format::fixed);
  return std::string(buf.data(), fixed.ptr);
}

}  // namespace tarnd::core
