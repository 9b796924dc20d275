// Setup: the service wiring that builds the tracing engine on the frame's
// RPC server. It picks the data folder for the run mode, creates and starts
// the engine, registers the engine's methods and the data methods, starts
// the network watcher and the metrics endpoint ("metrics.status"), and
// returns the cleanup that stops them all.
#pragma once

#include <chrono>
#include <string>

#include "base/context.h"
#include "base/error.h"
#include "core/engine/options.h"
#include "engine/app.h"
#include "rpc/server.h"
#include "sysnet/netid.h"

namespace tarnd::service {

// How long the cleanup waits for the engine to stop and save.
inline constexpr std::chrono::seconds kStopLimit{10};

// What Setup takes from the platform; tests replace parts of it.
struct SetupOptions {
  std::string dir;                 // the data folder, created with its parents
  std::string output_dir;          // base of the action output folders; may be empty
  core::NewProberFunc new_prober;  // empty: the engine runs without probing
  const sysnet::Host* host = nullptr;  // network detection; null: the machine's own
  std::chrono::nanoseconds network_period = std::chrono::seconds(10);
  std::chrono::nanoseconds stop_limit = kStopLimit;
};

// The application's Setup (an engine::SetupFunc): the data folder of
// DataDir(mode), the platform prober (privileged when running as root).
// The cleanup stops the watcher, lets the engine stop and save (at most
// kStopLimit, then a warning and a flush) and never fails.
[[nodiscard]] Expected<engine::Cleanup> Setup(const Context& ctx, rpc::Server& server,
                                              engine::Mode mode);

// Setup with explicit options.
[[nodiscard]] Expected<engine::Cleanup> SetupWith(const Context& ctx, rpc::Server& server,
                                                  engine::Mode mode, SetupOptions opts);

}  // namespace tarnd::service
