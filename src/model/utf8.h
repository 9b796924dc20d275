// UTF-8 decoding with the rules the JSON writer and the text limits share:
// a byte that does not begin a valid, shortest-form sequence of a scalar
// value (surrogates excluded) is one invalid character on its own.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace tarnd::model {

inline constexpr char32_t kReplacementChar = 0xFFFD;

struct DecodedRune {
  char32_t rune;  // kReplacementChar when invalid
  size_t size;    // bytes consumed, 1 … 4 (1 for an invalid byte)
  bool valid;
};

// Decodes the character at the start of `text`, which must not be empty.
DecodedRune DecodeRune(std::string_view text);

// Appends the UTF-8 form of `rune`.
void AppendRune(std::string& out, char32_t rune);

// True when every byte of `text` belongs to a valid character.
bool IsValidUTF8(std::string_view text);

// `text` with every invalid byte replaced by U+FFFD.
std::string ToValidUTF8(std::string_view text);

}  // namespace tarnd::model
