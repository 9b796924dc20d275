// Network: the identity of the network the machine is on, used to label
// what the engine records.
#pragma once

#include <string>

namespace tarnd::sysnet {

struct Network {
  std::string SSID;       // "ssid", omitted when empty: Wi-Fi name, empty when unknown
  std::string Interface;  // "interface", omitted when empty: the default route's interface
  std::string Gateway;    // "gateway", omitted when empty: an IP address or empty
  std::string Kind;       // "kind": "wifi", "ethernet" or "other"
  bool VPN = false;       // "vpn": a VPN or tunnel carries the default route

  friend bool operator==(const Network&, const Network&) = default;
};

// The JSON object, keys in field order.
std::string NetworkJSON(const Network& n);

// True for VPN interface names ("utun", "tun", "wg", "ppp", ...), compared
// in lower case after trimming.
bool IsVPNInterface(std::string_view name);
// True for VPN interfaces and other tunnels ("tap", "tailscale", "zt", ...).
bool IsTunnelInterface(std::string_view name);

}  // namespace tarnd::sysnet
