// The help of each terminal command ("tarnd trace --help", "tarnd help
// trace"): its usage line, what it does, and every option it takes.
#pragma once

#include <string_view>

namespace tarnd::cli {

// The help of `command` ("trace", "diagnose" or "report"), ending in a
// newline; empty for any other name.
std::string_view commandHelp(std::string_view command);

}  // namespace tarnd::cli
