// Small ASCII text helpers that parsers and validators across the tree
// share. Locale-independent: "blank" means space, tab, CR, LF, VT and FF,
// and only A-Z change case. Pure functions.
#pragma once

#include <string>
#include <string_view>

namespace tarnd {

// `s` without leading and trailing blanks; a view into `s`.
std::string_view Trim(std::string_view s);

// `s` with A-Z turned to a-z; other bytes, also UTF-8, are kept.
std::string Lower(std::string_view s);

}  // namespace tarnd
