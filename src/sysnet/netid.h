// The current network's identity, found by running the system's own tools
// (macOS: route, netstat, networksetup, ipconfig; Linux: the routing table
// over netlink, or ip, then /sys and iw).
// Tools that fail or print something unexpected only leave fields empty.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "sysnet/network.h"
#include "sysnet/routes.h"
#include "sysnet/runner.h"

namespace tarnd::sysnet {

// The world the detection reads: the system's name, a command runner, a
// file reader (for /sys) and, on Linux, the routing table over netlink.
// Tests replace them.
struct Host {
  std::string os;  // "linux" or "darwin"
  std::function<RunOutput(const Context&, const std::string& program,
                          const std::vector<std::string>& args)>
      run;
  // Every table's routes (NetlinkRoutes); empty, or failing: "ip -j route"
  // through `run` instead.
  std::function<Expected<std::vector<Route>>()> routes;
  // The file's contents, or nullopt when it cannot be read.
  std::function<std::optional<std::string>(const std::string& path)> read_file;
};

// The machine's own host; made once, never changes.
const Host& SharedHost();

// The current network. Fails only on a system we cannot read:
// "network identity on <os>: sysnet: not supported on this system".
Expected<Network> CurrentNetwork(const Context& ctx, const Host& host);

Network MacCurrentNetwork(const Context& ctx, const Host& host);
Network LinuxCurrentNetwork(const Context& ctx, const Host& host);

}  // namespace tarnd::sysnet
