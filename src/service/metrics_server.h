// MetricsServer: the local HTTP endpoint that serves the engine's metrics on
// "/metrics", following the settings. Each Sync opens, moves or closes the
// listener as the settings say; a port that cannot be had is retried after
// a growing pause (2 s doubling to 60 s), with one warning per distinct
// error. Run follows the settings as they change (the engine's notice of a
// settings change wakes it) and otherwise sleeps, waking on a timer only
// for a pending retry. The endpoint listens on 127.0.0.1 only and answers only
// requests that come from and are addressed to this machine
// (core/metrics/access.h). Being open to every local user, it holds few
// connections (one more is closed at once), wants each request's header whole
// within 5 s and within 8 KiB (else 431), and takes no request body (413), so
// no client can pile up the service's descriptors or memory.
//
// Thread safety: every method may be called from any thread; the server
// state is guarded by one lock. The render function runs on the HTTP
// server's thread and must be safe to call from there.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "base/change_signal.h"
#include "base/context.h"
#include "base/error.h"
#include "base/log.h"
#include "httpd/server.h"

namespace tarnd::service {

inline constexpr size_t kMetricsMaxConnections = 16;
inline constexpr std::chrono::seconds kMetricsHeaderTimeout{5};
inline constexpr size_t kMetricsHeaderLimit = 8 * 1024;

struct MetricsSettings {
  bool enabled = false;
  int64_t port = 0;  // 1 … 65535
};

struct MetricsServerOptions {
  std::function<MetricsSettings()> settings;
  std::function<std::string()> render;  // the exposition text
  LogFunc log;                          // null: discard
  // The lowest port served; a lower one fails like a taken port (the
  // service keeps off the system ports: 1024).
  int64_t minPort = 1;
  // The clock of the retry pauses; null: the steady clock.
  std::function<std::chrono::steady_clock::time_point()> now;
};

struct MetricsStatus {
  std::string listening;  // "127.0.0.1:<port>" while serving, else empty
  std::string error;      // the last failure to listen, empty when none
};

class MetricsServer {
 public:
  explicit MetricsServer(MetricsServerOptions opts);
  ~MetricsServer();  // stops serving
  MetricsServer(const MetricsServer&) = delete;
  MetricsServer& operator=(const MetricsServer&) = delete;

  // Sync at once, then again whenever `settingsChanged` is notified or a
  // retry falls due, until `ctx` ends; then Stop.
  void Run(const Context& ctx, ChangeSignal& settingsChanged);
  // Brings the listener in line with the settings (see the class comment).
  void Sync();
  MetricsStatus Status();
  // Closes the listener, if any, and forgets its address.
  void Stop();

 private:
  std::chrono::steady_clock::time_point now() const;
  Expected<std::unique_ptr<httpd::Server>> Listen(int64_t port) const;
  void closeLocked();
  void clearFailureLocked();
  // How long until the pending retry; none when no retry waits.
  std::optional<std::chrono::nanoseconds> retryIn();

  MetricsServerOptions opts_;
  std::mutex mu_;  // guards everything below
  std::unique_ptr<httpd::Server> srv_;
  std::string addr_;      // the address served; empty when none
  std::string failAddr_;  // the last address that failed, and why
  std::string failErr_;
  std::chrono::steady_clock::time_point retryAt_;
  std::chrono::seconds backoff_{0};
};

}  // namespace tarnd::service
