/*
 * Decodes text rune by rune and rebuilds it with terminal control and reordering characters
 * replaced.
 */
#include "term_text.h"

#include "model/utf8.h"

namespace tarnd::cli {
namespace {

bool unsafe(char32_t r) {
  return r < 0x20 || (r >= 0x7F && r <= 0x9F) || (r >= 0x202A && r <= 0x202E) ||
         (r >= 0x2066 && r <= 0x2069);
}

}  // namespace

std::string termText(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  while (!text.empty()) {
    model::DecodedRune d = model::DecodeRune(text);
    if (unsafe(d.rune)) {
      out.push_back('?');
    } else {
      model::AppendRune(out, d.rune);
    }
    // Advances by the bytes read, which can differ from the bytes written: U+0085 takes two and
    // leaves one "?".
    text.remove_prefix(d.size);
  }
  return out;
}

}  // namespace tarnd::cli
