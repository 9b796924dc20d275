// Option lookup for the service subcommands: "--user 501" and "--user=501"
// both work; the first match wins; a name as the last argument or "--user="
// with nothing after it matches nothing and the search goes on.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace tarnd::engine {

// The value of option `name` among `args`, or "" when none matches.
std::string LookupOption(const std::vector<std::string>& args, std::string_view name);

// True when any of `args` equals `name`.
bool HasFlag(const std::vector<std::string>& args, std::string_view name);

}  // namespace tarnd::engine
