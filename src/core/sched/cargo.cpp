/*
 * Expands a cargo pattern into bytes in one left-to-right pass, and hashes byte strings. Each turn
 * of the loop consumes a plain character or an escape, and the bytes an escape produces are not
 * scanned again.
 */
#include "core/sched/cargo.h"

#include <string>

namespace tarnd::core {
namespace {

void appendDecimal(std::vector<uint8_t>& out, uint64_t v) {
  std::string s = std::to_string(v);
  out.insert(out.end(), s.begin(), s.end());
}

int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

bool isDigit(char c) { return c >= '0' && c <= '9'; }

}  // namespace

std::vector<uint8_t> expandCargo(std::string_view p, uint64_t sample, uint64_t seq, int hop) {
  std::vector<uint8_t> out;
  out.reserve(p.size());
  size_t i = 0;
  while (i < p.size()) {
    char c = p[i];
    // A backslash at the very end is copied as it is, so below this point `rest` has at least one
    // character.
    if (c != '\\' || i + 1 == p.size()) {
      out.push_back(static_cast<uint8_t>(c));
      ++i;
      continue;
    }
    std::string_view rest = p.substr(i + 1);
    if (rest.starts_with("SAMPLENUM")) {
      appendDecimal(out, sample);
      i += 1 + 9;
    } else if (rest.starts_with("SEQNUM")) {
      appendDecimal(out, seq);
      i += 1 + 6;
    } else if (rest.starts_with("HOPNUM")) {
      appendDecimal(out, static_cast<uint64_t>(hop < 0 ? 0 : hop));
      i += 1 + 6;
    } else if (rest.size() >= 3 && rest[0] == 'x' && hexValue(rest[1]) >= 0 && hexValue(rest[2]) >= 0) {
      // "\x4f" gives 4 * 16 + 15 = 79. With fewer than two hex digits the last branch keeps the
      // backslash.
      out.push_back(static_cast<uint8_t>(hexValue(rest[1]) * 16 + hexValue(rest[2])));
      i += 4;
    } else if (isDigit(rest[0])) {
      // Takes at most three digits: "\1234" gives byte 123 and then the character 4.
      int v = 0, n = 0;
      while (n < 3 && n < static_cast<int>(rest.size()) && isDigit(rest[n])) v = v * 10 + (rest[n++] - '0');
      out.push_back(static_cast<uint8_t>(v > 255 ? 255 : v));
      i += 1 + n;
    } else if (rest[0] == '\\' || rest[0] == 'n' || rest[0] == 'r' || rest[0] == 't') {
      out.push_back(rest[0] == '\\' ? '\\' : rest[0] == 'n' ? '\n' : rest[0] == 'r' ? '\r' : '\t');
      i += 2;
    } else {
      // Only the backslash is consumed; the next turn copies the character after it.
      out.push_back('\\');
      ++i;
    }
  }
  return out;
}

uint64_t fnv1a64(std::string_view bytes, uint64_t h) {
  for (char c : bytes) {
    // Without the cast, a signed char of 0x80 or more would sign-extend and flip the upper hash
    // bits too.
    h ^= static_cast<uint8_t>(c);
    h *= 1099511628211ull;
  }
  return h;
}

}  // namespace tarnd::core
