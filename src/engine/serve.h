// Serving the RPC protocol in the child mode: the app's own trusted
// connection on standard input and output, until the input ends, "shutdown"
// arrives or a stop signal comes; then the application's cleanup runs.
#pragma once

#include <functional>
#include <memory>

#include <nlohmann/json_fwd.hpp>

#include "base/context.h"
#include "engine/app.h"
#include "engine/logger.h"

namespace tarnd::engine {

// Receives the new server before Setup runs; may be empty.
using ServerHook = std::function<void(rpc::Server&)>;

// Runs the child mode and returns the exit code: 0 after a clean stop, 1
// when Setup failed. The server and everything Setup built keep a share of
// `logger`: an engine that did not stop within the cleanup's wait, or the
// task still reading standard input, may log after Serve has returned.
int Serve(std::shared_ptr<Logger> logger, Mode mode, const Context& parent, const ServerHook& hook,
          const App& app);

// The hello information: name, version, os, arch, mode, pid, privileged.
nlohmann::ordered_json HelloInfo(const App& app, Mode mode);

}  // namespace tarnd::engine
