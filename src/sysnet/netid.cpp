/*
 * Builds the Host through which detection reaches the real machine, and picks the macOS or Linux
 * detection by the host's os string. An unknown string is the one failure raised here.
 */
#include "sysnet/netid.h"

#include <fmt/format.h>

#include <fstream>
#include <mutex>
#include <sstream>

#include "sysnet/netlink.h"

namespace tarnd::sysnet {

const Host& SharedHost() {
  static const Host host = [] {
    Host h;
#if defined(__APPLE__)
    h.os = "darwin";
#else
    h.os = "linux";
#endif
    h.run = [](const Context& ctx, const std::string& program,
               const std::vector<std::string>& args) {
      return ExecRunner{}.Run(ctx, program, args);
    };
#if defined(__linux__)
    // Set on Linux alone. Where routes stays empty, LinuxCurrentNetwork asks ip through run
    // instead.
    h.routes = [] { return NetlinkRoutes(); };
#endif
    h.read_file = [](const std::string& path) -> std::optional<std::string> {
      std::ifstream f(path, std::ios::binary);
      // InterfaceKind treats nullopt as "no such entry", so a missing file must not come back as
      // an empty string.
      if (!f) return std::nullopt;
      std::ostringstream s;
      s << f.rdbuf();
      return s.str();
    };
    return h;
  }();
  return host;
}

Expected<Network> CurrentNetwork(const Context& ctx, const Host& host) {
  if (host.os == "darwin") return MacCurrentNetwork(ctx, host);
  if (host.os == "linux") return LinuxCurrentNetwork(ctx, host);
  return Fail(fmt::format("network identity on {}: sysnet: not supported on this system", host.os));
}

}  // namespace tarnd::sysnet
