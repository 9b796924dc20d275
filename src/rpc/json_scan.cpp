/*
 * Walks JSON text by position: each scanner takes an offset and returns the one after what it
 * matched, or npos. ScanJsonValue drives the others and keeps the open brackets in its own vector.
 * A scanner stops at the end of its item and does not judge what follows, so the caller must check
 * the rest of the text. CompactJson does no checking and relies on valid input.
 */
#include "rpc/json_scan.h"

#include <vector>

namespace tarnd::rpc {
namespace {

constexpr size_t npos = std::string_view::npos;

bool IsSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }
bool IsDigit(char c) { return c >= '0' && c <= '9'; }
bool IsHex(char c) {
  return IsDigit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

size_t ScanDigits(std::string_view s, size_t pos) {
  size_t start = pos;
  while (pos < s.size() && IsDigit(s[pos])) ++pos;
  return pos == start ? npos : pos;
}

size_t ScanNumber(std::string_view s, size_t pos) {
  if (pos < s.size() && s[pos] == '-') ++pos;
  if (pos >= s.size()) return npos;
  // A leading zero stands alone: for 01 the scan ends after the 0, and the 1 left over is for the
  // enclosing container or the caller to refuse.
  if (s[pos] == '0') {
    ++pos;
  } else {
    pos = ScanDigits(s, pos);
    if (pos == npos) return npos;
  }
  if (pos < s.size() && s[pos] == '.') {
    pos = ScanDigits(s, pos + 1);
    if (pos == npos) return npos;
  }
  if (pos < s.size() && (s[pos] == 'e' || s[pos] == 'E')) {
    ++pos;
    if (pos < s.size() && (s[pos] == '+' || s[pos] == '-')) ++pos;
    // A missing exponent digit, as in 1e, makes this npos, which is returned as it is.
    pos = ScanDigits(s, pos);
  }
  return pos;
}

size_t ScanLiteral(std::string_view s, size_t pos, std::string_view word) {
  return s.substr(pos, word.size()) == word ? pos + word.size() : npos;
}

// Scans `"key" :` inside an object; returns the position after the colon.
size_t ScanMemberKey(std::string_view s, size_t pos) {
  pos = SkipJsonSpace(s, pos);
  if (pos >= s.size() || s[pos] != '"') return npos;
  pos = ScanJsonString(s, pos);
  if (pos == npos) return npos;
  pos = SkipJsonSpace(s, pos);
  if (pos >= s.size() || s[pos] != ':') return npos;
  return pos + 1;
}

}  // namespace

size_t SkipJsonSpace(std::string_view s, size_t pos) {
  while (pos < s.size() && IsSpace(s[pos])) ++pos;
  return pos;
}

size_t ScanJsonString(std::string_view s, size_t pos) {
  if (pos >= s.size() || s[pos] != '"') return npos;
  ++pos;
  while (pos < s.size()) {
    // Unsigned, because a signed char would make UTF-8 bytes from 0x80 up negative, and the
    // control-character test would refuse them.
    unsigned char c = static_cast<unsigned char>(s[pos]);
    if (c == '"') return pos + 1;
    if (c < 0x20) return npos;
    if (c != '\\') {
      ++pos;
      continue;
    }
    if (pos + 1 >= s.size()) return npos;
    char e = s[pos + 1];
    if (e == 'u') {
      if (pos + 6 > s.size()) return npos;
      for (size_t k = pos + 2; k < pos + 6; ++k) {
        if (!IsHex(s[k])) return npos;
      }
      pos += 6;
    } else if (e == '"' || e == '\\' || e == '/' || e == 'b' || e == 'f' || e == 'n' ||
               e == 'r' || e == 't') {
      pos += 2;
    } else {
      return npos;
    }
  }
  return npos;
}

size_t ScanJsonValue(std::string_view s, size_t pos) {
  // Open containers, innermost last: '{' or '['. Iterative, so hostile
  // nesting costs memory proportional to the depth limit, not stack.
  std::vector<char> open;
  for (;;) {
    // A value starts at `pos`.
    if (pos >= s.size()) return npos;
    char c = s[pos];
    if (c == '{' || c == '[') {
      // The vector holds the enclosing containers, so level 10001 is refused, even if that
      // container is empty.
      if (open.size() >= kMaxJsonDepth) return npos;
      size_t next = SkipJsonSpace(s, pos + 1);
      // An empty container is a finished value and is never pushed, as the other branch expects a
      // key or an element.
      if (next < s.size() && s[next] == (c == '{' ? '}' : ']')) {
        pos = next + 1;
      } else {
        open.push_back(c);
        if (c == '{') {
          pos = ScanMemberKey(s, pos + 1);
          if (pos == npos) return npos;
        } else {
          pos = pos + 1;
        }
        pos = SkipJsonSpace(s, pos);
        continue;
      }
    } else if (c == '"') {
      pos = ScanJsonString(s, pos);
    } else if (c == 't') {
      pos = ScanLiteral(s, pos, "true");
    } else if (c == 'f') {
      pos = ScanLiteral(s, pos, "false");
    } else if (c == 'n') {
      pos = ScanLiteral(s, pos, "null");
    } else if (c == '-' || IsDigit(c)) {
      pos = ScanNumber(s, pos);
    } else {
      return npos;
    }
    if (pos == npos) return npos;
    // After a value: close containers or move to the next element.
    for (;;) {
      // For [1,{"a":2}] the 2 ends at position 9, the brace pops to 10, the bracket pops to 11,
      // and the empty stack returns 11.
      if (open.empty()) return pos;
      pos = SkipJsonSpace(s, pos);
      if (pos >= s.size()) return npos;
      char close = open.back() == '{' ? '}' : ']';
      if (s[pos] == close) {
        open.pop_back();
        ++pos;
        continue;
      }
      if (s[pos] != ',') return npos;
      ++pos;
      if (open.back() == '{') {
        // A key is required after the comma, so {"a":1,} fails here; [1,] fails at the top of the
        // outer loop, where ] starts no value.
        pos = ScanMemberKey(s, pos);
        if (pos == npos) return npos;
      }
      pos = SkipJsonSpace(s, pos);
      break;
    }
  }
}

std::string CompactJson(std::string_view value) {
  std::string out;
  out.reserve(value.size());
  bool in_string = false;
  for (size_t i = 0; i < value.size(); ++i) {
    char c = value[i];
    if (in_string) {
      out.push_back(c);
      // The character after a backslash is copied along with it, so an escaped quote does not end
      // the string and later blanks inside it survive.
      if (c == '\\' && i + 1 < value.size()) {
        out.push_back(value[++i]);
      } else if (c == '"') {
        in_string = false;
      }
    } else if (!IsSpace(c)) {
      out.push_back(c);
      if (c == '"') in_string = true;
    }
  }
  return out;
}

}  // namespace tarnd::rpc
