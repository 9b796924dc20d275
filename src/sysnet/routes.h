// Routes as the Linux network identity reads them: one entry of a routing
// table, from iproute2's JSON output ("ip -j route") or from a netlink dump
// (sysnet/netlink.h), in the same text forms either way.
#pragma once

#include <string>
#include <vector>

namespace tarnd::sysnet {

struct Route {
  std::string dst;      // "default" for a zero-length prefix, "a.b.c.d/n", or a host address
  std::string gateway;  // the next hop's address, empty when none
  std::string dev;      // the outgoing interface's name, empty for multipath routes
  std::string table;    // empty for the main table, "local", "default" or the table's number
  long long metric = 0;

  friend bool operator==(const Route&, const Route&) = default;
};

// The unicast routes of "ip -j route show table all" output, without the
// local table. Anything else gives no routes.
std::vector<Route> ParseIPRoutes(const std::string& text);

}  // namespace tarnd::sysnet
