// A strict, allocation-free JSON syntax scanner for the request decoder.
//
// It checks the grammar of JSON text (RFC 8259) without building values, so
// the decoder can keep members as the exact bytes the client sent. Nesting is
// limited to kMaxJsonDepth levels; deeper text is rejected, never recursed.
// Strings are not checked for valid UTF-8 (the bytes are passed on as sent).
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace tarnd::rpc {

inline constexpr size_t kMaxJsonDepth = 10000;

// Skips JSON white space (blank, tab, line feed, carriage return) from `pos`.
size_t SkipJsonSpace(std::string_view s, size_t pos);

// Scans one JSON value that starts exactly at `pos`; returns the position just
// after it, or std::string_view::npos when the text there is not valid JSON.
size_t ScanJsonValue(std::string_view s, size_t pos);

// Scans one JSON string literal (with its quotes) starting at `pos`; returns
// the position after the closing quote, or npos.
size_t ScanJsonString(std::string_view s, size_t pos);

// `value` (valid JSON) without the white space outside its strings.
std::string CompactJson(std::string_view value);

// `value` (valid JSON) with its strings made valid Unicode, so that any JSON
// parser takes the text: every byte that is not part of valid UTF-8 becomes
// U+FFFD (as the JSON writers replace it), and so does the \u escape of a
// surrogate that is not in a pair. Everything else stays byte for byte.
std::string ValidUnicodeJson(std::string_view value);

}  // namespace tarnd::rpc
