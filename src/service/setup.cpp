#include "service/setup.h"

#include <fmt/format.h>

#include <atomic>
#include <memory>
#include <nlohmann/json.hpp>
#include <thread>

#include "base/change_signal.h"
#include "core/config/settings_patch.h"
#include "core/engine/engine.h"
#include "core/state/atomic_write.h"
#include "engine/platform.h"
#include "rpc/message.h"
#include "service/data_bundle.h"
#include "service/datadir.h"
#include "service/methods.h"
#include "service/metrics_server.h"
#include "service/network_watcher.h"
#include "service/prober.h"
#include "svc/readable_dir.h"
#include "web/server.h"

namespace tarnd::service {

namespace {

// "metrics.status": where the endpoint listens and why it could not.
void RegisterMetricsStatus(rpc::Server& server, std::shared_ptr<MetricsServer> metrics) {
  server.Handle("metrics.status",
                [metrics](const Context&, rpc::Conn&, std::string_view) -> rpc::Result {
                  MetricsStatus st = metrics->Status();
                  nlohmann::ordered_json r = nlohmann::ordered_json::object();
                  if (!st.listening.empty()) r["listening"] = st.listening;
                  if (!st.error.empty()) r["error"] = st.error;
                  return r;
                });
}

}  // namespace

Expected<engine::Cleanup> Setup(const Context& ctx, rpc::Server& server, engine::Mode mode) {
  SetupOptions opts;
  opts.dir = DataDir(mode);
  opts.new_prober = PlatformProberFactory();
  if (mode == engine::Mode::kService) {
    // Alert outputs go where the person using the app can read them.
    if (auto made = core::MakeDirs(opts.dir, 0755); made) {
      if (auto out = svc::ReadableDirIn(opts.dir, "exports"); out) {
        opts.output_dir = *out;
      } else if (server.Log) {
        server.Log(LogLevel::kWarn,
                   "alert outputs stay in the data folder: " + out.error().message());
      }
    }
  }
  return SetupWith(ctx, server, mode, std::move(opts));
}

Expected<engine::Cleanup> SetupWith(const Context& ctx, rpc::Server& server, engine::Mode mode,
                                    SetupOptions opts) {
  if (auto made = core::MakeDirs(opts.dir, 0755); !made) return Fail(made.error());

  // The server's logger already writes "[level] text".
  LogFunc log = server.Log ? server.Log : DiscardLog();

  core::Options eo;
  eo.Dir = opts.dir;
  eo.NewProber = opts.new_prober;
  eo.Privileged = mode == engine::Mode::kService;
  eo.OutputDir = opts.output_dir;
  // Events are emitted with the engine lock held; Broadcast only queues the
  // line for each connection and never calls back into the engine. The
  // engine writes its payloads as JSON text already, so they go out as they
  // are: parsing and printing them again cost more than the engine spent on
  // them (thousands of "sample" events a second at scale).
  // The web view follows the settings of the engine made below; its live
  // updates come from the same events.
  auto engRef = std::make_shared<std::weak_ptr<core::Engine>>();
  Context run = ctx.WithCancel();
  auto local = server.LocalConn(run);
  auto web = std::make_shared<web::WebServer>(web::WebServerOptions{
      .settings =
          [engRef] {
            auto e = engRef->lock();
            if (!e) return web::WebSettings{};
            model::Settings s = e->Settings();
            return web::WebSettings{s.Web, s.WebPort > 0 ? s.WebPort : model::kDefaultWebPort};
          },
      .call = [&server, local](const std::string& method,
                               std::string_view params) { return server.CallLocal(*local, method, params); },
      .log = log,
      .minPort = mode == engine::Mode::kService ? core::kServiceMinMetricsPort : 1,
  });
  eo.Emit = [&server, web](std::string_view name, const std::string& payload) {
    server.BroadcastJson(name, payload);
    web->Post(name, payload);
  };
  // The metrics endpoint and the web view follow the settings: a change
  // wakes their loops, which otherwise sleep.
  auto settingsChanged = std::make_shared<ChangeSignal>();
  eo.SettingsChanged = [settingsChanged] { settingsChanged->Notify(); };
  eo.Log = log;
  eo.Mode = std::string(mode == engine::Mode::kService ? core::kModeService : core::kModeChild);
  eo.Version = std::string(engine::kVersion);

  auto created = core::Engine::New(std::move(eo));
  if (!created) return Fail(created.error());
  std::shared_ptr<core::Engine> eng(std::move(*created));
  *engRef = eng;

  Register(server, *eng);
  // The data methods hold the engine, so it lives as long as the server
  // that may still call it.
  RegisterData(server, eng, mode, opts.dir, opts.output_dir);

  if (auto started = eng->Start(run); !started) {
    run.Cancel();
    return Fail(started.error());
  }

  const sysnet::Host& host = opts.host ? *opts.host : sysnet::SharedHost();
  auto watcher = std::make_shared<std::thread>(
      StartNetworkWatcher(run, *eng, host, opts.network_period));

  auto metrics = std::make_shared<MetricsServer>(MetricsServerOptions{
      .settings =
          [eng] {
            model::Settings s = eng->Settings();
            return MetricsSettings{s.Metrics,
                                   s.MetricsPort > 0 ? s.MetricsPort : model::kDefaultMetricsPort};
          },
      .render = [eng] { return eng->Metrics(); },
      .log = log,
      .minPort = mode == engine::Mode::kService ? core::kServiceMinMetricsPort : 1,
      .now = nullptr,
  });
  RegisterMetricsStatus(server, metrics);
  auto metricsLoop = std::make_shared<std::thread>(
      [run, metrics, settingsChanged] { metrics->Run(run, *settingsChanged); });
  web::RegisterWebMethods(server, web);
  auto webLoop = std::make_shared<std::thread>(
      [run, web, settingsChanged] { web->Run(run, *settingsChanged); });

  auto once = std::make_shared<std::atomic<bool>>(false);
  const auto limit = opts.stop_limit;
  return engine::Cleanup([run, eng, watcher, metricsLoop, webLoop, once, log, limit] {
    if (once->exchange(true)) return;
    run.Cancel();
    if (watcher->joinable()) watcher->join();
    if (metricsLoop->joinable()) metricsLoop->join();
    if (webLoop->joinable()) webLoop->join();
    if (!eng->Wait(limit)) {
      log(LogLevel::kWarn,
          fmt::format("the engine did not stop within {} s",
                      std::chrono::duration_cast<std::chrono::seconds>(limit).count()));
      eng->Flush();
    }
  });
}

}  // namespace tarnd::service
