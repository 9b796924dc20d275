/*
 * Turns text into a JSON tree in three steps: a scan that refuses excessive nesting, a repair of
 * invalid UTF-8, then the library parser. Exceptions from the parse step become error values, with
 * the library's wording trimmed where it would be noise.
 */
#include "model/json_parse.h"

#include <string>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "model/utf8.h"

namespace tarnd::model {
namespace {

// True when arrays and objects nest deeper than the limit (strings skipped).
bool TooDeep(std::string_view text) {
  // Unbalanced closers may take this below zero; the scan only limits depth and leaves syntax to
  // the parser.
  int depth = 0;
  bool in_string = false;
  for (size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (in_string) {
      if (c == '\\') {
        // Steps over the escaped byte, so that an escaped quote does not end the string.
        ++i;
      } else if (c == '"') {
        in_string = false;
      }
      continue;
    }
    switch (c) {
      case '"': in_string = true; break;
      case '[':
      case '{':
        if (++depth > kMaxJsonDepth) return true;
        break;
      case ']':
      case '}': --depth; break;
      default: break;
    }
  }
  return false;
}

// The reason in a parser message, without the parser's prefix and without
// its echo of the input (which may hold raw control bytes).
std::string Reason(std::string_view what) {
  if (!what.empty() && what.front() == '[') {
    if (auto pos = what.find("] "); pos != std::string_view::npos) what.remove_prefix(pos + 2);
  }
  constexpr std::string_view kMarker = " - ";
  if (auto pos = what.find(kMarker); pos != std::string_view::npos) {
    what.remove_prefix(pos + kMarker.size());
  }
  if (auto pos = what.find("; last read"); pos != std::string_view::npos) {
    what = what.substr(0, pos);
  }
  return std::string(what);
}

}  // namespace

// These members are defined here because the header only forward-declares JsonValue, and
// unique_ptr needs the full type to delete it.
ParsedJson::ParsedJson(std::unique_ptr<JsonValue> value) : value_(std::move(value)) {}
ParsedJson::ParsedJson(ParsedJson&&) noexcept = default;
ParsedJson& ParsedJson::operator=(ParsedJson&&) noexcept = default;
ParsedJson::~ParsedJson() = default;

Expected<ParsedJson> ParseJson(std::string_view text) {
  if (TooDeep(text)) return Fail("json: exceeded max depth");
  std::string repaired;
  if (!IsValidUTF8(text)) {
    // The view now points into `repaired`, which must therefore live until the parse is done.
    repaired = ToValidUTF8(text);
    text = repaired;
  }
  try {
    auto value = std::make_unique<JsonValue>(JsonValue::parse(text));
    return ParsedJson(std::move(value));
  } catch (const nlohmann::json::parse_error& e) {
    // The parser counts bytes from 1 and the end of input as one more: "[" has one byte and fails
    // at byte 2.
    if (e.byte > text.size()) return Fail("unexpected end of JSON input");
    return Fail(fmt::format("invalid JSON at offset {}: {}", e.byte - 1, Reason(e.what())));
  } catch (const nlohmann::json::out_of_range& e) {
    // A number too large for a double, such as 1e999, ends up here.
    return Fail(fmt::format("invalid JSON: {}", Reason(e.what())));
  } catch (const nlohmann::json::exception& e) {
    return Fail(fmt::format("invalid JSON: {}", e.what()));
  } catch (const std::bad_alloc&) {
    return Fail("invalid JSON: out of memory");
  }
}

}  // namespace tarnd::model
