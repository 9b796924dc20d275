// The text pieces of the JSON form, shared by every writer of records,
// RPC results and exports:
//  - strings escaped as the app's decoder expects: quotes, backslashes and
//    control characters, plus "<", ">", "&" as \u003c \u003e \u0026 and the
//    separators U+2028 and U+2029; an invalid UTF-8 byte becomes \ufffd;
//  - reals in their shortest round-trip form, plain between 1e-6 and 1e21
//    and with an exponent outside ("1e-7", "1e+21");
//  - keys compared without regard to letter case.
// All functions are pure and thread-safe.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace tarnd::model {

// Appends `text` as a quoted JSON string.
void AppendJsonString(std::string& out, std::string_view text);

// Appends `value` as a JSON number. NaN and infinities, which JSON cannot
// carry, are written as 0 so that one bad figure never spoils a document.
void AppendJsonReal(std::string& out, double value);

// Appends a decimal integer.
void AppendJsonInt(std::string& out, int64_t value);

// The JSON text of one string or real.
std::string JsonString(std::string_view text);
std::string JsonReal(double value);

// True when the JSON object key `key` names the field `field_key` (ASCII)
// without regard to case. Besides ASCII letters of either case, the Kelvin
// sign matches "k" and the long s matches "s", as Unicode case folding has it.
bool KeyEqualFold(std::string_view key, std::string_view field_key);

}  // namespace tarnd::model
