#include "core/engine/interface_addr.h"

#include <algorithm>

namespace tarnd::core {

IpAddr FirstInterfaceAddr(const std::vector<model::Interface>& list, std::string_view name, bool v4) {
  for (const model::Interface& i : list) {
    if (i.Name != name || !i.Addresses) continue;
    for (std::string_view text : *i.Addresses) {
      // Without a slash, find returns npos and the whole text is parsed.
      auto ip = IpAddr::Parse(text.substr(0, text.find('/')));
      if (ip && ip->is4() == v4 && !ip->IsLinkLocalUnicast()) return *ip;
    }
  }
  return IpAddr();
}

std::vector<std::string> InterfaceSubnets(const std::vector<model::Interface>& list,
                                          std::string_view name) {
  bool known = !name.empty() && std::any_of(list.begin(), list.end(), [&](const model::Interface& i) {
    return i.Name == name;
  });
  std::vector<std::string> out;
  for (const model::Interface& i : list) {
    if (known ? i.Name != name : !i.Up) continue;
    for (const std::string& a : i.Addresses.value_or(std::vector<std::string>{})) out.push_back(a);
  }
  return out;
}

IpAddr interfaceAddrs::lookup(std::string_view name, bool v4, WallTime now) {
  if (!have_ || now < fetched_ || now - fetched_ >= kRefresh) {
    auto list = list_ ? list_() : Expected<std::vector<model::Interface>>();
    // A failure is cached too, so the next try waits for kRefresh.
    cached_ = list ? std::move(*list) : std::vector<model::Interface>();
    fetched_ = now;
    have_ = true;
  }
  return FirstInterfaceAddr(cached_, name, v4);
}

}  // namespace tarnd::core
