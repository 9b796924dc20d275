#include "engine/serve.h"

#include <fmt/format.h>
#include <unistd.h>

#include <atomic>
#include <mutex>
#include <nlohmann/json.hpp>
#include <thread>
#include <vector>

#include "engine/platform.h"
#include "engine/shutdown.h"
#include "rpc/server.h"

namespace tarnd::engine {
namespace {

// A server that lives until the process ends: the task that reads standard
// input may still be blocked in a read when Serve returns, and an engine
// that did not stop within the cleanup's wait still logs and emits through
// it. Kept reachable from a global so that leak checkers see it is meant.
rpc::Server* LastingServer() {
  static std::mutex mu;
  static auto* servers = new std::vector<rpc::Server*>();
  std::lock_guard lock(mu);
  servers->push_back(new rpc::Server());
  return servers->back();
}

}  // namespace

nlohmann::ordered_json HelloInfo(const App& app, Mode mode) {
  nlohmann::ordered_json j;
  j["name"] = app.Name;
  j["version"] = std::string(kVersion);
  j["os"] = std::string(kOS);
  j["arch"] = std::string(kArch);
  j["mode"] = mode == Mode::kService ? "service" : "child";
  j["pid"] = static_cast<int>(getpid());
  j["privileged"] = geteuid() == 0;
  return j;
}

int Serve(std::shared_ptr<Logger> logger, Mode mode, const Context& parent, const ServerHook& hook,
          const App& app) {
  Context ctx = parent.WithCancel();
  std::function<void()> release_signals = [] {};
  if (mode == Mode::kChild) {
    auto [sig_ctx, stop] =
        WithShutdownSignals(ctx, [logger](std::string_view line) { logger->Print(line); });
    ctx = sig_ctx;
    release_signals = stop;
  }

  rpc::Server* server = LastingServer();
  server->Log = [logger](LogLevel level, std::string_view text) {
    logger->Print(fmt::format("[{}] {}", LogLevelName(level), text));
  };
  server->Info = [&app, mode] { return HelloInfo(app, mode); };
  auto shutdown_once = std::make_shared<std::atomic<bool>>(false);
  server->OnShutdown = [ctx, shutdown_once] {
    if (!shutdown_once->exchange(true)) ctx.Cancel();
  };

  if (hook) hook(*server);

  Cleanup cleanup;
  if (app.Setup) {
    auto setup = app.Setup(ctx, *server, mode);
    if (!setup) {
      logger->Print(fmt::format("setup: {}", setup.error().message()));
      release_signals();
      ctx.Cancel();
      return 1;
    }
    cleanup = std::move(*setup);
  }

  if (mode != Mode::kChild) {
    logger->Print("serve: the service mode is not built yet");
    if (cleanup) cleanup();
    ctx.Cancel();
    return 1;
  }

  std::thread([server] { server->ServeStdio(); }).detach();
  ctx.Wait();
  if (cleanup) cleanup();
  release_signals();
  ctx.Cancel();
  return 0;
}

}  // namespace tarnd::engine
