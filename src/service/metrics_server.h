// MetricsServer: the local HTTP endpoint that serves the engine's metrics on
// "/metrics", following the settings. Each Sync opens, moves or closes the
// listener as the settings say; a port that cannot be had is retried after
// a growing pause (2 s doubling to 60 s), with one warning per distinct
// error. The endpoint listens on 127.0.0.1 only and answers only requests
// that come from and are addressed to this machine (core/metrics/access.h).
//
// Thread safety: every method may be called from any thread; the server
// state is guarded by one lock. The render function runs on the HTTP
// server's threads and must be safe to call from them.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include "base/context.h"
#include "base/log.h"

namespace tarnd::service {

inline constexpr std::chrono::seconds kMetricsSyncPeriod{2};

struct MetricsSettings {
  bool enabled = false;
  int64_t port = 0;  // 1 … 65535
};

struct MetricsServerOptions {
  std::function<MetricsSettings()> settings;
  std::function<std::string()> render;  // the exposition text
  LogFunc log;                          // null: discard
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

  // Sync at once and then every `period` until `ctx` ends; then Stop.
  void Run(const Context& ctx, std::chrono::nanoseconds period = kMetricsSyncPeriod);
  // Brings the listener in line with the settings (see the class comment).
  void Sync();
  MetricsStatus Status();
  // Closes the listener, if any, and forgets its address.
  void Stop();

 private:
  struct Listener;  // the HTTP server and its thread

  std::chrono::steady_clock::time_point now() const;
  void closeLocked();
  void clearFailureLocked();

  MetricsServerOptions opts_;
  std::mutex mu_;  // guards everything below
  std::unique_ptr<Listener> srv_;
  std::string addr_;      // the address served; empty when none
  std::string failAddr_;  // the last address that failed, and why
  std::string failErr_;
  std::chrono::steady_clock::time_point retryAt_;
  std::chrono::seconds backoff_{0};
};

}  // namespace tarnd::service
