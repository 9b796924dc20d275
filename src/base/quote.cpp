/*
 * Walks the input one UTF-8 sequence at a time and writes it between double quotes. DecodeRune
 * checks a sequence and gives its length and code point; Quote then chooses a short escape, the
 * original bytes if Printable agrees, or a numeric escape. A length of 0 marks an invalid byte,
 * which is escaped alone before decoding resumes at the next one.
 */
#include "base/quote.h"

#include <cstdint>
#include <cstdio>

namespace tarnd {
namespace {

// Decodes one UTF-8 sequence at s[i]; returns its length, or 0 when invalid.
size_t DecodeRune(std::string_view s, size_t i, uint32_t* rune) {
  auto b = [&](size_t k) { return static_cast<uint8_t>(s[i + k]); };
  uint8_t c = b(0);
  size_t n;
  uint32_t r;
  uint32_t min;
  if (c < 0x80) {
    *rune = c;
    return 1;
  } else if ((c & 0xe0) == 0xc0) {
    n = 2, r = c & 0x1f, min = 0x80;
  } else if ((c & 0xf0) == 0xe0) {
    n = 3, r = c & 0x0f, min = 0x800;
  } else if ((c & 0xf8) == 0xf0) {
    n = 4, r = c & 0x07, min = 0x10000;
  } else {
    return 0;
  }
  if (i + n > s.size()) return 0;
  for (size_t k = 1; k < n; ++k) {
    if ((b(k) & 0xc0) != 0x80) return 0;
    // Each continuation byte adds six bits: e2 80 a8 goes from 0x2 to 0x80 to 0x2028.
    r = (r << 6) | (b(k) & 0x3f);
  }
  // min rejects overlong forms: c0 80 decodes to 0, below 0x80, so it is invalid. Surrogates and
  // values above 0x10ffff are refused too.
  if (r < min || r > 0x10ffff || (r >= 0xd800 && r <= 0xdfff)) return 0;
  *rune = r;
  return n;
}

bool Printable(uint32_t r) {
  if (r < 0x20 || r == 0x7f) return false;
  if (r >= 0x80 && r < 0xa0) return false;  // C1 controls
  if (r == 0xad || r == 0x2028 || r == 0x2029 || r == 0xfeff) return false;
  if (r >= 0x200b && r <= 0x200f) return false;
  return true;
}

}  // namespace

std::string Quote(std::string_view s) {
  std::string out;
  out.reserve(s.size() + 2);
  out += '"';
  char buf[16];
  for (size_t i = 0; i < s.size();) {
    uint32_t r = 0;
    size_t n = DecodeRune(s, i, &r);
    if (n == 0) {
      std::snprintf(buf, sizeof buf, "\\x%02x", static_cast<uint8_t>(s[i]));
      out += buf;
      ++i;
      continue;
    }
    switch (r) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\a': out += "\\a"; break;
      case '\b': out += "\\b"; break;
      case '\f': out += "\\f"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      case '\v': out += "\\v"; break;
      default:
        if (Printable(r)) {
          out.append(s.substr(i, n));
        } else if (r < 0x80) {
          // Reached by 0x7f and by ASCII controls without a short escape, such as 0x1b, which
          // becomes \x1b.
          std::snprintf(buf, sizeof buf, "\\x%02x", r);
          out += buf;
        } else if (r <= 0xffff) {
          std::snprintf(buf, sizeof buf, "\\u%04x", r);
          out += buf;
        } else {
          std::snprintf(buf, sizeof buf, "\\U%08x", r);
          out += buf;
        }
    }
    i += n;
  }
  out += '"';
  return out;
}

}  // namespace tarnd
