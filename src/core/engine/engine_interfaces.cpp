// The network interfaces offered to the app.
#include <algorithm>

#include "core/engine/engine.h"

namespace tarnd::core {

// Returns the list from opt_.Interfaces unchanged when that hook is set. Otherwise it takes the
// system's list, marks the interface named in network_ as default, and moves it to the front, the
// others keeping their order. network_ is copied first so that the listing runs without mu_.
Expected<std::vector<model::Interface>> Engine::InterfacesList() {
  NetworkInfo net;
  {
    std::lock_guard lock(mu_);
    net = network_;
  }
  if (opt_.Interfaces) return opt_.Interfaces();
  Expected<std::vector<model::Interface>> list = SystemInterfaces()();
  if (!list) return list;
  for (model::Interface& i : *list) {
    if (net.Interface.empty() || i.Name != net.Interface) continue;
    i.Default = true;
    i.Gateway = net.Gateway;
    i.WiFi = net.Kind == "wifi";
  }
  std::stable_partition(list->begin(), list->end(), [](const model::Interface& i) { return i.Default; });
  return list;
}

}  // namespace tarnd::core
