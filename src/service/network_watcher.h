// The network watcher: a task that feeds the engine the identity of the
// network the machine is on (interface, gateway, kind, VPN), asking the
// system every period and passing on the first answer and every change.
#pragma once

#include <chrono>
#include <thread>

#include "base/context.h"
#include "core/engine/engine.h"
#include "sysnet/netid.h"

namespace tarnd::service {

inline constexpr std::chrono::seconds kNetworkPeriod{10};

// Starts the task; it ends when `ctx` ends (join the returned thread).
// `engine` and `host` must outlive it.
std::thread StartNetworkWatcher(const Context& ctx, core::Engine& engine,
                                const sysnet::Host& host, std::chrono::nanoseconds period);

}  // namespace tarnd::service
