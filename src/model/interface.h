// Interface: one network interface as listed to clients.
#pragma once

#include <optional>
#include <string>
#include <vector>

namespace tarnd::model {

struct Interface {
  std::string Name;
  // Addresses with prefix length ("192.0.2.7/24"); absent (null) differs
  // from empty ([]).
  std::optional<std::vector<std::string>> Addresses;
  std::string Gateway;
  bool WiFi = false;
  bool Up = false;
  bool Default = false;  // the interface of the current default route

  bool operator==(const Interface&) const = default;
};

}  // namespace tarnd::model
