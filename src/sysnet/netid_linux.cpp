// The network identity on Linux: the default route from a netlink dump of
// every routing table (so policy-routed tunnels count), or from iproute2's
// JSON output where the host has no netlink or it fails; the kind of its
// interface from /sys, and the Wi-Fi name from iw when it is installed.
#include "base/ip_addr.h"
#include "sysnet/netid.h"
#include "sysnet/routes.h"
#include "sysnet/text.h"

namespace tarnd::sysnet {
namespace {

bool IsDefaultish(const std::string& dst) {
  return dst == "default" || dst == "0.0.0.0/0" || dst == "0.0.0.0/1" || dst == "128.0.0.0/1" ||
         dst == "::/0" || dst == "::/1" || dst == "8000::/1";
}

bool IsMain(const Route& r) { return r.table.empty() || r.table == "main"; }

std::string IPOnly(const std::string& s) { return IpAddr::Parse(s) ? s : std::string(); }

// Picks interface and gateway from one family's routes; false when none.
bool PickDefault(const std::vector<Route>& routes, Network* n) {
  const Route* best = nullptr;
  for (const auto& r : routes) {
    if (r.dst == "default" && IsMain(r) && (!best || r.metric < best->metric)) best = &r;
  }
  // Unlike the search above, this looks at every table: a wg0 default in table 51820 sets VPN even
  // though wlan0 wins in main. The flag stays set when the function returns false.
  for (const auto& r : routes) {
    if (IsDefaultish(r.dst) && IsTunnelInterface(r.dev)) n->VPN = true;
  }
  // A tunnel hides the physical link, so search again without tunnels, main table first. With tun7
  // at metric 0 and v0 at 500, tun7 wins above and v0 is taken here.
  if (!best || IsTunnelInterface(best->dev)) {
    best = nullptr;
    for (bool main_only : {true, false}) {
      for (const auto& r : routes) {
        if (r.dst == "default" && (!main_only || IsMain(r)) && !IsTunnelInterface(r.dev) &&
            (!best || r.metric < best->metric))
          best = &r;
      }
      if (best) break;
    }
  }
  if (!best) return false;
  n->Interface = best->dev;
  n->Gateway = IPOnly(best->gateway);
  return true;
}

std::string InterfaceKind(const Host& host, const std::string& iface) {
  const std::string base = "/sys/class/net/" + iface;
  if (auto uevent = host.read_file(base + "/uevent")) {
    if (uevent->find("DEVTYPE=wlan") != std::string::npos) return "wifi";
  }
  if (host.read_file(base + "/phy80211/name")) return "wifi";
  auto type = host.read_file(base + "/type");
  // An Ethernet-type link backed by a device (not a veth, bridge or tunnel).
  if (type && Trim(*type) == "1" && host.read_file(base + "/device/uevent")) return "ethernet";
  return "other";
}

}  // namespace

Network LinuxCurrentNetwork(const Context& ctx, const Host& host) {
  Network n;
  n.Kind = "other";
  bool found = false;
  // One dump holds both families, as "ip route show table all" does.
  Expected<std::vector<Route>> dumped =
      host.routes ? host.routes() : Expected<std::vector<Route>>(Fail("no netlink"));
  if (dumped) {
    found = PickDefault(*dumped, &n);
  } else if (auto r = host.run(ctx, "ip", {"-j", "route", "show", "table", "all"}); !r.err) {
    found = PickDefault(ParseIPRoutes(r.out), &n);
  }
  if (!found && !dumped) {
    if (auto r = host.run(ctx, "ip", {"-j", "-6", "route", "show", "table", "all"}); !r.err) {
      found = PickDefault(ParseIPRoutes(r.out), &n);
    }
  }
  if (!found) return n;
  n.Kind = InterfaceKind(host, n.Interface);
  if (n.Kind == "wifi") {
    if (auto r = host.run(ctx, "iw", {"dev", n.Interface, "link"}); !r.err) {
      for (const auto& line : SplitLines(r.out)) {
        std::string k, v;
        if (KeyValue(line, &k, &v) && k == "SSID") n.SSID = v;
      }
    }
  }
  return n;
}

}  // namespace tarnd::sysnet
