/*
 * Converts between UTF-8 bytes and code points. DecodeRune holds the validity rules; the two
 * scanning functions advance by the size it reports, which is at least 1 even for bad input, so
 * their loops end. AppendRune goes the other way and also writes the replacement character.
 */
#include "model/utf8.h"

#include <cstdint>

namespace tarnd::model {

DecodedRune DecodeRune(std::string_view text) {
  // Where char is signed, bytes from 0x80 up are negative and would pass the ASCII test without
  // this cast.
  const auto b0 = static_cast<uint8_t>(text[0]);
  if (b0 < 0x80) return {b0, 1, true};
  constexpr DecodedRune kInvalid{kReplacementChar, 1, false};
  size_t need;
  char32_t rune;
  char32_t min;
  // 0xC0 and 0xC1 could only begin overlong forms, and leads above 0xF4 would exceed 0x10FFFF, so
  // no range admits them.
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    need = 2, rune = b0 & 0x1F, min = 0x80;
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    need = 3, rune = b0 & 0x0F, min = 0x800;
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    need = 4, rune = b0 & 0x07, min = 0x10000;
  } else {
    return kInvalid;
  }
  if (text.size() < need) return kInvalid;
  for (size_t i = 1; i < need; ++i) {
    const auto b = static_cast<uint8_t>(text[i]);
    if ((b & 0xC0) != 0x80) return kInvalid;
    // Each continuation byte adds six bits: E2 82 AC goes 0x2, 0x82, 0x20AC.
    rune = (rune << 6) | (b & 0x3F);
  }
  // The minimum catches overlong forms the lead byte lets through: E0 80 80 decodes to 0, below
  // 0x800.
  if (rune < min || rune > 0x10FFFF || (rune >= 0xD800 && rune <= 0xDFFF)) return kInvalid;
  return {rune, need, true};
}

void AppendRune(std::string& out, char32_t rune) {
  if (rune > 0x10FFFF || (rune >= 0xD800 && rune <= 0xDFFF)) rune = kReplacementChar;
  if (rune < 0x80) {
    out.push_back(static_cast<char>(rune));
  } else if (rune < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (rune >> 6)));
    out.push_back(static_cast<char>(0x80 | (rune & 0x3F)));
  } else if (rune < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (rune >> 12)));
    out.push_back(static_cast<char>(0x80 | ((rune >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (rune & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (rune >> 18)));
    out.push_back(static_cast<char>(0x80 | ((rune >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((rune >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (rune & 0x3F)));
  }
}

bool IsValidUTF8(std::string_view text) {
  size_t i = 0;
  while (i < text.size()) {
    if (static_cast<uint8_t>(text[i]) < 0x80) {
      ++i;
      continue;
    }
    DecodedRune r = DecodeRune(text.substr(i));
    if (!r.valid) return false;
    i += r.size;
  }
  return true;
}

std::string ToValidUTF8(std::string_view text) {
  std::string out;
  // A replacement turns one byte into three, so the slack covers four of them before the string
  // must grow.
  out.reserve(text.size() + 8);
  size_t i = 0;
  while (i < text.size()) {
    DecodedRune r = DecodeRune(text.substr(i));
    if (r.valid) {
      out.append(text.substr(i, r.size));
    } else {
      AppendRune(out, kReplacementChar);
    }
    // An invalid byte counts as 1, so a cut-off E2 82 yields two replacement characters.
    i += r.size;
  }
  return out;
}

}  // namespace tarnd::model
