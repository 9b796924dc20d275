/*
 * Opens, moves and closes a loopback HTTP listener to match the settings. Run loops on Sync, which
 * compares the wanted address with the one served and, on a mismatch, drops the old listener
 * before trying Listen. A failed attempt leaves its address and retry time in state shared under
 * mu_, from which retryIn sets the next sleep. Requests take a separate path, through Serve to
 * core::ServeMetrics.
 */
#include "service/metrics_server.h"

#include <fmt/format.h>

#include <algorithm>
#include <utility>

#include "base/thread_name.h"
#include "core/metrics/access.h"
#include "httpd/server.h"

namespace tarnd::service {
namespace {

constexpr std::string_view kHost = "127.0.0.1";
constexpr std::chrono::seconds kMinBackoff{2};
constexpr std::chrono::seconds kMaxBackoff{60};

httpd::Response Serve(const httpd::Request& req, const std::function<std::string()>& render) {
  if (req.path != "/metrics") {
    return httpd::Response{404, {{"Content-Type", "text/plain; charset=utf-8"}}, "not found"};
  }
  const std::string* host = req.header("Host");
  // Just the presence of Origin is passed on, so an empty one counts too; a missing Host becomes
  // an empty string.
  core::MetricsRequest mr{req.method, req.peer, host ? *host : "", req.header("Origin") != nullptr};
  core::MetricsReply reply = core::ServeMetrics(mr, render);
  return httpd::Response{
      reply.status, {{"Content-Type", reply.contentType}}, std::move(reply.body)};
}

}  // namespace

MetricsServer::MetricsServer(MetricsServerOptions opts) : opts_(std::move(opts)) {
  if (!opts_.log) opts_.log = DiscardLog();
}

MetricsServer::~MetricsServer() { Stop(); }

std::chrono::steady_clock::time_point MetricsServer::now() const {
  return opts_.now ? opts_.now() : std::chrono::steady_clock::now();
}

void MetricsServer::Run(const Context& ctx, ChangeSignal& settingsChanged) {
  NameThread("metrics-sync");
  // Read before the first Sync, so a change notified while Sync runs still differs from this
  // count.
  uint64_t seen = settingsChanged.Count();
  do {
    Sync();
    seen = settingsChanged.Wait(ctx, seen, retryIn());
  } while (!ctx.Done());
  Stop();
}

std::optional<std::chrono::nanoseconds> MetricsServer::retryIn() {
  std::lock_guard lock(mu_);
  if (failAddr_.empty()) return std::nullopt;
  return std::max(std::chrono::nanoseconds(0), retryAt_ - now());
}

void MetricsServer::Sync() {
  // The settings are fetched before mu_ is taken, so the callback does not run under the lock.
  const MetricsSettings s = opts_.settings ? opts_.settings() : MetricsSettings{};
  const std::string want =
      s.enabled ? std::string(kHost) + ":" + std::to_string(s.port) : std::string();
  std::lock_guard lock(mu_);
  if (want == addr_) {
    // A failing endpoint has an empty addr_, so switching it off lands here and must drop the
    // pending retry.
    if (want.empty()) clearFailureLocked();
    return;
  }
  closeLocked();
  if (want.empty()) {
    clearFailureLocked();
    return;
  }
  const auto t = now();
  // The pause binds just the address that failed; a new port is tried at once.
  if (want == failAddr_ && t < retryAt_) return;

  Expected<std::unique_ptr<httpd::Server>> http = Listen(s.port);
  if (!http) {
    std::string text = http.error().message();
    if (want != failAddr_ || text != failErr_) {
      opts_.log(LogLevel::kWarn,
                "metrics endpoint on " + want + ": " + text + " (retrying in the background)");
    }
    if (want != failAddr_) backoff_ = std::chrono::seconds(0);
    // Starting from 0 this gives 2, 4, 8, 16, 32 and then 60 s, since 64 is clamped.
    backoff_ = std::clamp(backoff_ * 2, kMinBackoff, kMaxBackoff);
    failAddr_ = want;
    failErr_ = std::move(text);
    retryAt_ = t + backoff_;
    return;
  }
  clearFailureLocked();
  srv_ = std::move(*http);
  addr_ = want;
  opts_.log(LogLevel::kInfo, "metrics on http://" + addr_ + "/metrics");
}

Expected<std::unique_ptr<httpd::Server>> MetricsServer::Listen(int64_t port) const {
  // Checked as 64 bits, before the cast below could wrap 65537 to 1.
  if (port < opts_.minPort || port > 65535) {
    return Fail(fmt::format("port {} is outside {} to 65535", port, opts_.minPort));
  }
  httpd::ServerOptions ho;
  ho.bind = httpd::Loopback::kV4;
  ho.port = static_cast<uint16_t>(port);
  ho.handler = [render = opts_.render](const httpd::Request& req) { return Serve(req, render); };
  ho.maxConnections = kMetricsMaxConnections;
  ho.headerTimeout = kMetricsHeaderTimeout;
  ho.headerLimit = kMetricsHeaderLimit;
  ho.bodyLimit = 0;
  ho.name = "metrics endpoint";
  ho.log = opts_.log;
  return httpd::Server::Start(std::move(ho));
}

MetricsStatus MetricsServer::Status() {
  std::lock_guard lock(mu_);
  return MetricsStatus{addr_, failErr_};
}

void MetricsServer::Stop() {
  std::lock_guard lock(mu_);
  closeLocked();
}

void MetricsServer::closeLocked() {
  srv_.reset();
  addr_.clear();
}

void MetricsServer::clearFailureLocked() {
  failAddr_.clear();
  failErr_.clear();
  backoff_ = std::chrono::seconds(0);
}

}  // namespace tarnd::service
