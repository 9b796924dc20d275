#include "engine/serve.h"

#include "base/resources.h"

#include <fmt/format.h>
#include <unistd.h>

#include <atomic>
#include <mutex>
#include <nlohmann/json.hpp>
#include <thread>
#include <vector>

#include "base/resources.h"
#include "engine/platform.h"
#include "engine/shutdown.h"
#include "ipc/listen.h"
#include "ipc/peer.h"
#include "rpc/server.h"
#include "svc/install.h"
#include "svc/paths.h"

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

// The service mode's accept loop on the Unix socket; every client must
// prove that it knows the token, which is read afresh on each attempt so
// that a reinstall takes effect at once.
int ServeSocket(Logger& logger, const Context& ctx, rpc::Server& server, const Cleanup& cleanup,
                const App& app) {
  const svc::ServicePaths paths = svc::PathsFor(app.spec.Label, svc::RootFromEnv());
  server.Token = [token = paths.token] { return svc::ReadToken(token); };
  server.PeerPID = [](int fd) { return ipc::PeerPID(fd); };
  auto finish = [&](int code) {
    if (cleanup) cleanup();
    ctx.Cancel();
    return code;
  };
  auto listener = ipc::Listen(paths.socket, [&logger](LogLevel level, std::string_view text) {
    logger.Print(fmt::format("[{}] {}", LogLevelName(level), text));
  });
  if (!listener) {
    logger.Print(fmt::format("listen on {}: {}", paths.socket, listener.error().message()));
    return finish(1);
  }
  std::shared_ptr<ipc::UnixListener> shared(std::move(*listener));
  std::thread closer([ctx, shared] {
    ctx.Wait();
    shared->Close();
  });
  logger.Print(fmt::format("{} {} listening on {}", app.Name, kVersion, paths.socket));
  Error served = server.Serve(*shared);
  const bool failed = !ctx.Done();
  if (failed) logger.Print(fmt::format("serve: {}", served.message()));
  int code = finish(failed ? 1 : 0);
  closer.join();
  return code;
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
  // The engine keeps a file open for every target with history on disk:
  // the soft limit a shell or service manager hands out is far too low.
  (void)RaiseOpenFileLimit();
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

  if (mode == Mode::kService) return ServeSocket(*logger, ctx, *server, cleanup, app);

  std::thread([server] { server->ServeStdio(); }).detach();
  ctx.Wait();
  if (cleanup) cleanup();
  release_signals();
  ctx.Cancel();
  return 0;
}

}  // namespace tarnd::engine
