// WebServer: the local web view's listener, following the settings "web"
// and "webPort" as they change like the metrics endpoint, or kept on once a
// login code was asked for ("tarnd web") until the engine stops. A port it
// cannot have is tried again every kWebRetryPeriod; otherwise its loop
// sleeps until the settings change.
// It listens on 127.0.0.1 and ::1 (::1 only where the machine has it), at
// most kWebMaxConnections at once, each request's header whole within 5 s
// and 16 KiB, bodies up to 256 KiB. "web.login" mints the one-time code and
// answers {"code", "url", "port"}; being a registered method, it is open
// only to authenticated RPC connections.
//
// Thread-safe.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include "base/change_signal.h"
#include "base/context.h"
#include "base/error.h"
#include "base/log.h"
#include "httpd/server.h"
#include "rpc/server.h"
#include "web/live.h"
#include "web/sessions.h"
#include "web/view.h"

namespace tarnd::web {

inline constexpr std::chrono::seconds kWebRetryPeriod{2};
inline constexpr size_t kWebMaxConnections = 32;
inline constexpr size_t kWebHeaderLimit = 16 * 1024;
inline constexpr size_t kWebBodyLimit = 256 * 1024;

struct WebSettings {
  bool enabled = false;
  int64_t port = 0;
};

struct WebServerOptions {
  std::function<WebSettings()> settings;
  CallFunc call;
  LogFunc log;  // null: discard
  int64_t minPort = 1;
};

class WebServer {
 public:
  explicit WebServer(WebServerOptions opts);
  ~WebServer();

  // The engine's event sink feeds this (see Live::Post).
  void Post(std::string_view name, std::string_view payload) { live_.Post(name, payload); }

  // Sync at once, then whenever `settingsChanged` is notified (and every
  // `retry` while the view cannot listen), until `ctx` ends; then Stop, for
  // good.
  void Run(const Context& ctx, ChangeSignal& settingsChanged,
           std::chrono::nanoseconds retry = kWebRetryPeriod);
  void Sync();
  void Stop();
  // Keeps the view on whatever the "web" setting says and returns the
  // port it listens on, or why it cannot listen.
  Expected<uint16_t> KeepOn();
  Sessions& sessions() { return sessions_; }

 private:
  Expected<void> syncLocked();

  WebServerOptions opts_;
  Sessions sessions_;
  Live live_;
  std::mutex mu_;
  bool kept_ = false;
  bool closed_ = false;  // Run ended: nothing opens the view again
  std::unique_ptr<View> view_;
  std::unique_ptr<httpd::Server> srv_;
  int64_t port_ = 0;
  std::string lastError_;
};

// Registers "web.login" on `server`.
void RegisterWebMethods(rpc::Server& server, std::shared_ptr<WebServer> web);

}  // namespace tarnd::web
