// The service mode: the engine on the Unix socket under the service manager,
// the watcher that follows the app, and the service removing itself once
// the app is gone.
#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <iosfwd>
#include <memory>

#include "base/context.h"
#include "base/error.h"
#include "engine/app.h"
#include "engine/serve.h"
#include "svc/install.h"

namespace tarnd::engine {

inline constexpr std::chrono::seconds kFirstAppCheck{60};
inline constexpr std::chrono::hours kAppCheckEvery{1};

// "service run": prepares the data folder and the log, serves until a stop
// signal, and retires the service when the app watcher decides so. Returns
// the exit code; logs to `err`.
int ServiceRun(const App& app, svc::Installation& inst, std::ostream& err);

// Runs `body` with a context that ends at the first SIGINT, SIGTERM or
// (unless ignored at start) SIGHUP; later signals are ignored.
Expected<void> RunUntilSignal(const std::function<Expected<void>(const Context&)>& body);

// What the app reports feed: the hook that registers "service.app" and the
// answer to "is an app connected".
struct AppReports {
  ServerHook hook;
  std::function<bool()> connected;
};
AppReports MakeAppReports(const std::string& record_path, const std::string& token_path,
                          std::function<void(std::string_view)> log);

// The watcher: waits `first`, then checks every `every` until `ctx` ends or
// `check` answers true (retire), which calls `on_retire` and ends the task.
void WatchApp(const Context& ctx, std::chrono::nanoseconds first, std::chrono::nanoseconds every,
              const std::function<bool()>& check, const std::function<void()>& on_retire);

}  // namespace tarnd::engine
