/*
 * Checks JSON grammar by moving an index over the text: each scan step takes a start position and
 * returns the position just past what it accepted, or npos, which callers pass straight up.
 * ScanJsonValue drives the smaller scanners and keeps its own stack of open containers. Two
 * rewriters, CompactJson and ValidUnicodeJson, instead copy the text in one pass, tracking only
 * whether they are inside a string; they do not check grammar, so their input must already have
 * passed a scan. Nothing is shared between calls.
 */
#include "rpc/json_scan.h"

#include <vector>

#include "model/utf8.h"

namespace tarnd::rpc {
namespace {

constexpr size_t npos = std::string_view::npos;

bool IsSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }
bool IsDigit(char c) { return c >= '0' && c <= '9'; }
bool IsHex(char c) {
  return IsDigit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

// Needs at least one digit, which is how "-", "1." and "1e" come to be rejected.
size_t ScanDigits(std::string_view s, size_t pos) {
  size_t start = pos;
  while (pos < s.size() && IsDigit(s[pos])) ++pos;
  return pos == start ? npos : pos;
}

size_t ScanNumber(std::string_view s, size_t pos) {
  if (pos < s.size() && s[pos] == '-') ++pos;
  if (pos >= s.size()) return npos;
  // A leading zero ends the integer part. For "01" the scan stops after the 0, and the caller
  // meets the 1 where only a comma, a closing bracket or the end may stand.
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
    // An npos from here falls through to the return, so a missing exponent fails like the other
    // parts.
    pos = ScanDigits(s, pos);
  }
  return pos;
}

// The code unit of the \u escape at `pos` (which starts with the
// backslash), or -1 when there is none.
long EscapedUnit(std::string_view s, size_t pos) {
  if (pos + 6 > s.size() || s[pos] != '\\' || s[pos + 1] != 'u') return -1;
  long unit = 0;
  for (size_t k = pos + 2; k < pos + 6; ++k) {
    char c = s[k];
    if (!IsHex(c)) return -1;
    // Setting bit 0x20 folds upper case to lower: 'A' (0x41) becomes 'a' (0x61), giving 10.
    int digit = IsDigit(c) ? c - '0' : (c | 0x20) - 'a' + 10;
    unit = unit * 16 + digit;
  }
  return unit;
}

bool IsHighSurrogate(long unit) { return unit >= 0xD800 && unit <= 0xDBFF; }
bool IsLowSurrogate(long unit) { return unit >= 0xDC00 && unit <= 0xDFFF; }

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

// Stops right after the value and ignores what follows, so a caller wanting exactly one value must
// check the rest itself. For {"a":[1]} the stack grows to '{', '[', the 1 ends at 7, both closers
// pop, and 9 is returned.
size_t ScanJsonValue(std::string_view s, size_t pos) {
  // Open containers, innermost last: '{' or '['. Iterative, so hostile
  // nesting costs memory proportional to the depth limit, not stack.
  std::vector<char> open;
  for (;;) {
    // A value starts at `pos`.
    if (pos >= s.size()) return npos;
    char c = s[pos];
    if (c == '{' || c == '[') {
      // Tested before the empty-container shortcut, so an empty container one level too deep is
      // refused too.
      if (open.size() >= kMaxJsonDepth) return npos;
      size_t next = SkipJsonSpace(s, pos + 1);
      // Empty containers are finished here and never pushed, because the main loop demands a value
      // after every opening. That same demand rejects a trailing comma, as in [1,].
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

std::string ValidUnicodeJson(std::string_view value) {
  std::string out;
  out.reserve(value.size());
  bool in_string = false;
  size_t i = 0;
  while (i < value.size()) {
    const char c = value[i];
    const auto byte = static_cast<unsigned char>(c);
    if (!in_string || c == '"') {
      out.push_back(c);
      if (c == '"') in_string = !in_string;
      ++i;
    } else if (c == '\\') {
      const long unit = EscapedUnit(value, i);
      if (IsHighSurrogate(unit) && IsLowSurrogate(EscapedUnit(value, i + 6))) {
        out.append(value.substr(i, 12));
        i += 12;
      } else if (IsHighSurrogate(unit) || IsLowSurrogate(unit)) {
        out += "\\ufffd";
        i += 6;
      } else {
        // A unit of -1 means a two-character escape such as \n or \"; taking both keeps an escaped
        // quote from toggling in_string.
        const size_t n = unit >= 0 ? 6 : 2;
        out.append(value.substr(i, n));
        i += n;
      }
    } else if (byte < 0x80) {
      out.push_back(c);
      ++i;
    } else {
      model::DecodedRune r = model::DecodeRune(value.substr(i));
      if (r.valid) {
        out.append(value.substr(i, r.size));
      } else {
        model::AppendRune(out, model::kReplacementChar);
      }
      i += r.size;
    }
  }
  return out;
}

}  // namespace tarnd::rpc
