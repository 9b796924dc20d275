/*
 * Writes a Network as JSON and classifies interface names by prefix. VPN names are a subset of
 * tunnel names: "utun3" passes both checks, "tailscale0" only IsTunnelInterface. The route readers
 * use the wider check.
 */
#include "sysnet/network.h"

#include <nlohmann/json.hpp>

#include "sysnet/text.h"

namespace tarnd::sysnet {

std::string NetworkJSON(const Network& n) {
  // The ordered type keeps insertion order; plain nlohmann::json would sort the keys and change
  // the output text.
  nlohmann::ordered_json j = nlohmann::ordered_json::object();
  if (!n.SSID.empty()) j["ssid"] = n.SSID;
  if (!n.Interface.empty()) j["interface"] = n.Interface;
  if (!n.Gateway.empty()) j["gateway"] = n.Gateway;
  j["kind"] = n.Kind;
  j["vpn"] = n.VPN;
  return j.dump();
}

namespace {
constexpr std::string_view kVPNPrefixes[] = {"utun", "tun",   "wg",       "ppp",    "ipsec",  "vti",
                                             "gpd",  "cscotun", "nordlynx", "proton", "mullvad"};
constexpr std::string_view kTunnelPrefixes[] = {"tap", "tailscale", "zt", "wt", "ztun"};
}  // namespace

bool IsVPNInterface(std::string_view name) {
  std::string n = Lower(Trim(name));
  for (auto p : kVPNPrefixes)
    if (n.starts_with(p)) return true;
  return false;
}

bool IsTunnelInterface(std::string_view name) {
  if (IsVPNInterface(name)) return true;
  std::string n = Lower(Trim(name));
  for (auto p : kTunnelPrefixes)
    if (n.starts_with(p)) return true;
  return false;
}

}  // namespace tarnd::sysnet
