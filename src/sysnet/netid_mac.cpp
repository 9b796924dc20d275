// The network identity on macOS, read from route, netstat, networksetup and
// ipconfig. Kept on every platform so the parsers stay tested on real texts.
#include <map>

#include "base/ip_addr.h"
#include "sysnet/netid.h"
#include "sysnet/text.h"

namespace tarnd::sysnet {
namespace {

struct RouteEntry {
  std::string Dest, Gateway, Flags, Netif;
};

// Turns a link-level gateway such as "link#6" into an empty string, so Network::Gateway holds an
// address or nothing.
std::string IPOnly(std::string_view s) {
  return IpAddr::Parse(Trim(s)) ? std::string(Trim(s)) : std::string();
}

// Splits on runs of spaces and tabs; the j > i test keeps trailing blanks from adding an empty
// field.
std::vector<std::string> Fields(std::string_view line) {
  std::vector<std::string> f;
  size_t i = 0;
  while (i < line.size()) {
    while (i < line.size() && (line[i] == ' ' || line[i] == '\t')) ++i;
    size_t j = i;
    while (j < line.size() && line[j] != ' ' && line[j] != '\t') ++j;
    if (j > i) f.emplace_back(line.substr(i, j - i));
    i = j;
  }
  return f;
}

// Columns are found by their header names, not by fixed positions, and lines before the first
// "Destination" header are ignored.
std::vector<RouteEntry> ParseNetstat(std::string_view text) {
  std::vector<RouteEntry> routes;
  std::map<std::string, size_t> col;
  bool header = false;
  for (const auto& line : SplitLines(text)) {
    auto f = Fields(line);
    if (f.empty()) continue;
    if (f[0] == "Destination") {
      // Each header line replaces the column map, so a later table with another layout is read by
      // its own header.
      col.clear();
      for (size_t i = 0; i < f.size(); ++i) col[f[i]] = i;
      header = true;
      continue;
    }
    if (!header) continue;
    auto at = [&](const char* name) -> std::string {
      auto it = col.find(name);
      return it != col.end() && it->second < f.size() ? f[it->second] : "";
    };
    // A row must reach the last column that is used. With Destination, Gateway, Flags, Netif,
    // Expire that is 4 fields, so a row with a blank Expire is kept while a shorter one is
    // dropped.
    size_t need = 0;
    for (const char* n : {"Destination", "Gateway", "Flags", "Netif"}) {
      if (auto it = col.find(n); it != col.end()) need = std::max(need, it->second + 1);
    }
    if (f.size() < need) continue;
    routes.push_back({at("Destination"), at("Gateway"), at("Flags"), at("Netif")});
  }
  return routes;
}

// Includes netstat's shortened forms: "0/1" and "128.0/1" are the two halves of the IPv4 space,
// which together override a plain default route.
bool IsDefaultish(const std::string& dest) {
  for (const char* d :
       {"default", "0/1", "128.0/1", "0.0.0.0/0", "0.0.0.0/1", "128.0.0.0/1", "::/0"}) {
    if (dest == d) return true;
  }
  return false;
}

// networksetup reports some failures on standard output with exit status 0.
RunOutput RunNetworksetup(const Context& ctx, const Host& host,
                          const std::vector<std::string>& args) {
  RunOutput r = host.run(ctx, "/usr/sbin/networksetup", args);
  if (r.err) return r;
  for (const auto& raw : SplitLines(r.out)) {
    std::string_view line = Trim(raw);
    if (line.starts_with("** Error") || line.starts_with("Error:") ||
        line.find("AuthorizationCreate() failed") != std::string_view::npos ||
        line.find("requires admin privileges") != std::string_view::npos ||
        line.ends_with("is not a recognized network service.")) {
      // Setting err lets callers test only r.err, whichever way the tool reported the failure.
      r.err = Error(std::string(line));
      return r;
    }
  }
  return r;
}

// Wi-Fi names are tested first. "USB 10/100/1000 LAN" becomes ethernet through the " lan" ending,
// and "Bluetooth PAN" falls through to other; the blanks around "lan" avoid matches inside longer
// words.
std::string PortKind(const std::string& port) {
  std::string p = Lower(port);
  if (p.find("wi-fi") != std::string::npos || p.find("airport") != std::string::npos ||
      p.find("wlan") != std::string::npos)
    return "wifi";
  if (p.find("ethernet") != std::string::npos || p.find(" lan ") != std::string::npos ||
      p.ends_with(" lan"))
    return "ethernet";
  return "other";
}

}  // namespace

Network MacCurrentNetwork(const Context& ctx, const Host& host) {
  Network n;
  std::string iface, gateway;
  if (auto r = host.run(ctx, "/sbin/route", {"-n", "get", "default"}); !r.err) {
    for (const auto& line : SplitLines(r.out)) {
      std::string k, v;
      if (!KeyValue(line, &k, &v)) continue;
      if (k == "gateway") gateway = IPOnly(v);
      if (k == "interface") iface = v;
    }
  }
  std::vector<RouteEntry> routes;
  if (auto r = host.run(ctx, "/usr/sbin/netstat", {"-rn", "-f", "inet"}); !r.err) {
    routes = ParseNetstat(r.out);
  }
  n.Kind = "other";
  n.VPN = !iface.empty() && IsTunnelInterface(iface);
  for (const auto& e : routes) {
    if (IsDefaultish(e.Dest) && e.Flags.find('I') == std::string::npos &&
        IsTunnelInterface(e.Netif))
      n.VPN = true;
  }
  // When the tunnel holds the default route, or route gave no answer, the physical interface is
  // taken from netstat. Unbound defaults are preferred; a bound one is the second choice, as when
  // utun3 has the plain default and en0 is listed with UGScIg.
  if (iface.empty() || IsTunnelInterface(iface)) {
    iface.clear();
    gateway.clear();
    for (bool bound : {false, true}) {
      for (const auto& e : routes) {
        bool has_i = e.Flags.find('I') != std::string::npos;
        if (e.Dest == "default" && has_i == bound && !IsTunnelInterface(e.Netif)) {
          iface = e.Netif;
          gateway = IPOnly(e.Gateway);
          break;
        }
      }
      if (!iface.empty()) break;
    }
  }
  if (iface.empty()) return n;

  n.Interface = iface;
  n.Gateway = gateway;
  std::string kind;
  if (auto r = RunNetworksetup(ctx, host, {"-listallhardwareports"}); !r.err) {
    std::string port;
    for (const auto& line : SplitLines(r.out)) {
      std::string k, v;
      if (!KeyValue(line, &k, &v)) continue;
      if (k == "Hardware Port") {
        port = v;
      } else if (k == "Device" && !port.empty()) {
        if (v == iface) kind = PortKind(port);
        // Each port name serves only the first Device line after it, so a device without its own
        // port line cannot inherit an earlier name.
        port.clear();
      }
    }
  }
  // The summary is needed for the Wi-Fi name, or for the kind when the port list failed or did not
  // contain this interface. A kind already known as ethernet or other skips it.
  if (kind == "wifi" || kind.empty()) {
    if (auto r = host.run(ctx, "/usr/sbin/ipconfig", {"getsummary", iface}); !r.err) {
      if (auto dict = ParseSCDict(r.out)) {
        auto str = [&](const char* key) -> std::string {
          auto it = dict->find(key);
          if (it == dict->end()) return "";
          auto* s = std::get_if<std::string>(&it->second.v);
          return s ? *s : "";
        };
        std::string ssid = str("SSID");
        // A hidden name is dropped, not stored, so that the empty SSID triggers the networksetup
        // query below.
        if (Lower(ssid) != "<redacted>") n.SSID = ssid;
        if (kind.empty()) {
          std::string t = Lower(str("InterfaceType"));
          if (t == "wifi" || t == "ethernet") kind = t;
        }
      }
    }
  }
  // Runs after the summary because that step may have supplied both the name and the kind.
  if (kind == "wifi" && n.SSID.empty()) {
    if (auto r = RunNetworksetup(ctx, host, {"-getairportnetwork", iface}); !r.err) {
      for (const auto& line : SplitLines(r.out)) {
        for (std::string_view prefix : {"Current Wi-Fi Network: ", "Current AirPort Network: "}) {
          if (auto pos = line.find(prefix); pos != std::string::npos) {
            // The rest of the line after the prefix is trimmed, so "Current Wi-Fi Network: Home
            // Net " gives "Home Net".
            n.SSID = std::string(Trim(std::string_view(line).substr(pos + prefix.size())));
          }
        }
      }
    }
  }
  n.Kind = kind.empty() ? "other" : kind;
  return n;
}

}  // namespace tarnd::sysnet
