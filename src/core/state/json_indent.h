// Re-indents compact JSON text with two spaces per level, one member or
// element per line, "key": value with one blank after the colon, and empty
// objects and arrays kept as {} and []. The input must be valid JSON as our
// writer makes it; strings are copied byte for byte.
#pragma once

#include <string>
#include <string_view>

namespace tarnd::core {

std::string IndentJson(std::string_view compact);

}  // namespace tarnd::core
