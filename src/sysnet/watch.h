// Watching the network identity: asks at once and then every period, and
// hands on the first value and every change.
#pragma once

#include <chrono>
#include <functional>
#include <thread>

#include "base/context.h"
#include "sysnet/netid.h"

namespace tarnd::sysnet {

// Runs until `ctx` ends, on the calling thread: queries the current network
// now and every `period` (0 or less means 5 s, below 1 s means 1 s) and calls
// `deliver` with the first value and with every value that differs from the
// last one delivered. A failed query delivers nothing. `deliver` runs on
// this thread; while it runs, no new query starts.
void WatchNetwork(const Context& ctx, std::chrono::nanoseconds period, const Host& host,
                  const std::function<void(const Network&)>& deliver);

}  // namespace tarnd::sysnet
