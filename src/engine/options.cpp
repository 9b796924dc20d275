#include "engine/options.h"

namespace tarnd::engine {

std::string LookupOption(const std::vector<std::string>& args, std::string_view name) {
  for (size_t i = 0; i < args.size(); ++i) {
    const std::string& a = args[i];
    // The next argument is taken as it stands, even if it looks like an option.
    if (a == name && i + 1 < args.size()) return args[i + 1];
    // Testing for '=' right at the name's length keeps "--username=1" from matching "--user".
    if (a.size() > name.size() + 1 && a.starts_with(name) && a[name.size()] == '=') {
      return a.substr(name.size() + 1);
    }
  }
  return "";
}

bool HasFlag(const std::vector<std::string>& args, std::string_view name) {
  for (const auto& a : args) {
    if (a == name) return true;
  }
  return false;
}

}  // namespace tarnd::engine
