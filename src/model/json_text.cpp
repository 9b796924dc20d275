/*
 * Appends strings and numbers in their JSON spelling to a buffer the caller owns, and compares
 * object keys loosely. The string writer copies unescaped runs whole and breaks off only where an
 * escape is due. Non-ASCII text goes through DecodeRune, both when writing strings and when
 * matching keys. The functions that return a string wrap the appending ones.
 */
#include "model/json_text.h"

#include <charconv>
#include <cmath>
#include <cstring>

#include "model/utf8.h"

namespace tarnd::model {
namespace {

constexpr char kHex[] = "0123456789abcdef";

// Bytes below 0x80 that can be copied as they are.
constexpr bool IsPlainAscii(unsigned char c) {
  // DEL (0x7f) passes, as JSON demands escapes only below 0x20.
  return c >= 0x20 && c < 0x80 && c != '"' && c != '\\' && c != '<' && c != '>' && c != '&';
}

constexpr char32_t kKelvinSign = 0x212A;
constexpr char32_t kLongS = 0x017F;

}  // namespace

void AppendJsonString(std::string& out, std::string_view text) {
  out.push_back('"');
  // The bytes in [start, i) are accepted but not yet written. An escape must first flush them and
  // then move `start` past the escaped character, or text would be lost or doubled.
  size_t start = 0;  // first byte not yet copied
  size_t i = 0;
  while (i < text.size()) {
    const auto c = static_cast<unsigned char>(text[i]);
    if (c < 0x80) {
      if (IsPlainAscii(c)) {
        ++i;
        continue;
      }
      out.append(text.substr(start, i - start));
      switch (c) {
        case '"': out.append("\\\""); break;
        case '\\': out.append("\\\\"); break;
        case '\b': out.append("\\b"); break;
        case '\f': out.append("\\f"); break;
        case '\n': out.append("\\n"); break;
        case '\r': out.append("\\r"); break;
        case '\t': out.append("\\t"); break;
        default:
          out.append("\\u00");
          out.push_back(kHex[c >> 4]);
          out.push_back(kHex[c & 0xF]);
      }
      start = ++i;
      continue;
    }
    DecodedRune r = DecodeRune(text.substr(i));
    if (!r.valid) {
      out.append(text.substr(start, i - start));
      out.append("\\ufffd");
      start = i += r.size;
      continue;
    }
    // Both are legal inside JSON strings, but older JavaScript treats them as line ends within a
    // literal.
    if (r.rune == 0x2028 || r.rune == 0x2029) {
      out.append(text.substr(start, i - start));
      out.append(r.rune == 0x2028 ? "\\u2028" : "\\u2029");
      start = i += r.size;
      continue;
    }
    i += r.size;
  }
  out.append(text.substr(start));
  out.push_back('"');
}

void AppendJsonReal(std::string& out, double value) {
  if (!std::isfinite(value)) value = 0;
  char buf[64];
  const double abs = std::fabs(value);
  // Zero is below 1e-6 too and must be excepted, or it would come out as "0e+00". Limiting fixed
  // notation to this range also keeps the text well within `buf`.
  const bool exponent = abs != 0 && (abs < 1e-6 || abs >= 1e21);
  auto res = std::to_chars(buf, buf + sizeof buf, value,
                           exponent ? std::chars_format::scientific : std::chars_format::fixed);
  size_t n = static_cast<size_t>(res.ptr - buf);
  // Only a two-digit exponent with a leading zero matches. "1e-07" has n = 5: the 7 moves over the
  // 0 and n becomes 4. "1.234e-10" has a 1 there and stays.
  if (exponent && n >= 4 && buf[n - 4] == 'e' && buf[n - 3] == '-' && buf[n - 2] == '0') {
    // "1e-07" is written "1e-7"; a positive exponent keeps its two digits.
    buf[n - 2] = buf[n - 1];
    --n;
  }
  out.append(buf, n);
}

void AppendJsonInt(std::string& out, int64_t value) {
  // The longest value, the most negative int64_t, takes 20 characters.
  char buf[24];
  auto res = std::to_chars(buf, buf + sizeof buf, value);
  out.append(buf, static_cast<size_t>(res.ptr - buf));
}

std::string JsonString(std::string_view text) {
  std::string out;
  AppendJsonString(out, text);
  return out;
}

std::string JsonReal(double value) {
  std::string out;
  AppendJsonReal(out, value);
  return out;
}

bool KeyEqualFold(std::string_view key, std::string_view field_key) {
  // Position in `key`, kept apart from the loop over `field_key` because one letter of the field
  // may match a rune of several bytes.
  size_t i = 0;
  for (char f : field_key) {
    if (i >= key.size()) return false;
    const auto k = static_cast<unsigned char>(key[i]);
    const auto lower = static_cast<unsigned char>(f | 0x20);
    // Setting bit 0x20 folds case for letters only. Without this check "@" (0x40) would equal "`"
    // (0x60), and "[" would equal "{".
    const bool letter = lower >= 'a' && lower <= 'z';
    if (k < 0x80) {
      if (k != static_cast<unsigned char>(f) && !(letter && (k | 0x20) == lower)) return false;
      ++i;
      continue;
    }
    DecodedRune r = DecodeRune(key.substr(i));
    const bool folds = (r.rune == kKelvinSign && lower == 'k') || (r.rune == kLongS && lower == 's');
    if (!r.valid || !folds) return false;
    i += r.size;
  }
  // Bytes left over mean a longer key, such as "intervalMss" against "intervalMs".
  return i == key.size();
}

}  // namespace tarnd::model
