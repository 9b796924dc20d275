/*
 * Turns the route tool's JSON text into Route entries in input order, skipping whatever is not a
 * unicast route outside the local table.
 */
#include "sysnet/routes.h"

#include <nlohmann/json.hpp>

namespace tarnd::sysnet {

std::vector<Route> ParseIPRoutes(const std::string& text) {
  std::vector<Route> routes;
  // Bad JSON yields a discarded value instead of an exception, and that fails the array check.
  auto j = nlohmann::json::parse(text, nullptr, /*allow_exceptions=*/false);
  if (!j.is_array()) return routes;
  for (const auto& e : j) {
    if (!e.is_object()) continue;
    auto str = [&](const char* k) {
      auto it = e.find(k);
      return it != e.end() && it->is_string() ? it->get<std::string>() : std::string();
    };
    std::string type = str("type");
    // An entry without a type counts as unicast.
    if (!type.empty() && type != "unicast") continue;
    Route r{str("dst"), str("gateway"), str("dev"), str("table"), 0};
    if (r.table == "local") continue;
    if (auto it = e.find("metric"); it != e.end() && it->is_number_integer()) {
      r.metric = it->get<long long>();
    }
    routes.push_back(std::move(r));
  }
  return routes;
}

}  // namespace tarnd::sysnet
