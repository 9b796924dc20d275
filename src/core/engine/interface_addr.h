// The source address of probes bound to an interface by name.
#pragma once

#include <chrono>
#include <string>
#include <string_view>
#include <vector>

#include "base/ip_addr.h"
#include "base/wall_time.h"
#include "core/engine/options.h"
#include "model/interface.h"

namespace tarnd::core {

// The first address of interface `name` in `list` of the wanted family (IPv4
// when `v4`, else IPv6) that is not link-local; invalid when there is none or
// the interface is not listed. Addresses are read in the list's form
// ("192.0.2.7/24"); unreadable ones are skipped.
IpAddr FirstInterfaceAddr(const std::vector<model::Interface>& list, std::string_view name, bool v4);

// The addresses with prefix length ("192.0.2.7/24") of interface `name` in
// `list`, or of every interface that is up when `name` is empty or not
// listed: the subnets the machine itself sits in.
std::vector<std::string> InterfaceSubnets(const std::vector<model::Interface>& list,
                                          std::string_view name);

// FirstInterfaceAddr over the host's interface list, which is fetched again
// when the last fetch is older than kRefresh (or lies in the future): the
// scheduler asks once per probe. A failed fetch counts as an empty list.
// Not thread-safe: the engine lock guards it.
class interfaceAddrs {
 public:
  static constexpr std::chrono::seconds kRefresh{5};

  explicit interfaceAddrs(InterfacesFunc list) : list_(std::move(list)) {}
  IpAddr lookup(std::string_view name, bool v4, WallTime now);

 private:
  InterfacesFunc list_;
  std::vector<model::Interface> cached_;
  WallTime fetched_{};
  bool have_ = false;
};

}  // namespace tarnd::core
