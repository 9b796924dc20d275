/*
 * Runs the blocking network watch on a thread of its own and copies each network it reports into
 * the engine.
 */
#include "service/network_watcher.h"

#include "base/thread_name.h"
#include "sysnet/watch.h"

namespace tarnd::service {

std::thread StartNetworkWatcher(const Context& ctx, core::Engine& engine,
                                const sysnet::Host& host, std::chrono::nanoseconds period) {
  // The thread keeps its own ctx but only references to engine and host.
  return std::thread([ctx, &engine, &host, period] {
    NameThread("net-watch");
    sysnet::WatchNetwork(ctx, period, host, [&engine](const sysnet::Network& n) {
      engine.SetNetwork(n.Interface, n.Gateway, n.Kind, n.VPN);
    });
  });
}

}  // namespace tarnd::service
