// The only user of the HTTP server library.
#include "service/metrics_server.h"

#include <httplib.h>
#include <sys/socket.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <thread>
#include <utility>

#include "core/metrics/access.h"

namespace tarnd::service {
namespace {

constexpr std::string_view kHost = "127.0.0.1";
constexpr std::chrono::seconds kMinBackoff{2};
constexpr std::chrono::seconds kMaxBackoff{60};
constexpr time_t kHeaderReadLimitSeconds = 5;

// The remote address as "host:port", brackets around an IPv6 host.
std::string RemoteAddr(const httplib::Request& req) {
  if (req.remote_addr.empty()) return "";
  const bool v6 = req.remote_addr.find(':') != std::string::npos;
  return (v6 ? "[" + req.remote_addr + "]" : req.remote_addr) + ":" +
         std::to_string(req.remote_port);
}

}  // namespace

struct MetricsServer::Listener {
  httplib::Server http;
  std::thread thread;
  std::atomic<bool> closing{false};
  std::atomic<bool> ended{false};  // the serving thread returned

  ~Listener() {
    closing = true;
    http.stop();
    if (thread.joinable()) thread.join();
  }
};

MetricsServer::MetricsServer(MetricsServerOptions opts) : opts_(std::move(opts)) {
  if (!opts_.log) opts_.log = DiscardLog();
}

MetricsServer::~MetricsServer() { Stop(); }

std::chrono::steady_clock::time_point MetricsServer::now() const {
  return opts_.now ? opts_.now() : std::chrono::steady_clock::now();
}

void MetricsServer::Run(const Context& ctx, std::chrono::nanoseconds period) {
  do {
    Sync();
  } while (!ctx.WaitFor(period));
  Stop();
}

void MetricsServer::Sync() {
  const MetricsSettings s = opts_.settings ? opts_.settings() : MetricsSettings{};
  const std::string want = s.enabled ? std::string(kHost) + ":" + std::to_string(s.port) : std::string();
  std::lock_guard lock(mu_);
  if (want == addr_) {
    if (want.empty()) clearFailureLocked();
    return;
  }
  closeLocked();
  if (want.empty()) {
    clearFailureLocked();
    return;
  }
  const auto t = now();
  if (want == failAddr_ && t < retryAt_) return;

  auto l = std::make_unique<Listener>();
  // Address reuse lets a restart take the port from connections still in
  // TIME_WAIT; port sharing (the library's default) is left off, so that a
  // second process on the same port fails here instead of splitting the
  // scrapes silently.
  l->http.set_socket_options([](socket_t sock) {
    int yes = 1;
    ::setsockopt(sock, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
  });
  l->http.set_read_timeout(kHeaderReadLimitSeconds, 0);
  auto render = opts_.render;
  l->http.set_pre_routing_handler(
      [render](const httplib::Request& req, httplib::Response& res) {
        if (req.path != "/metrics") return httplib::Server::HandlerResponse::Unhandled;
        core::MetricsRequest mr{req.method, RemoteAddr(req), req.get_header_value("Host"),
                                req.has_header("Origin")};
        core::MetricsReply reply = core::ServeMetrics(mr, render);
        res.status = reply.status;
        res.set_content(std::move(reply.body), reply.contentType.c_str());
        return httplib::Server::HandlerResponse::Handled;
      });

  errno = 0;
  if (!l->http.bind_to_port(std::string(kHost), static_cast<int>(s.port))) {
    const int err = errno;
    std::string text = err ? std::strerror(err) : "cannot listen";
    if (want != failAddr_ || text != failErr_) {
      opts_.log(LogLevel::kWarn, "metrics endpoint on " + want + ": " + text +
                                     " (retrying in the background)");
    }
    if (want != failAddr_) backoff_ = std::chrono::seconds(0);
    backoff_ = std::clamp(backoff_ * 2, kMinBackoff, kMaxBackoff);
    failAddr_ = want;
    failErr_ = std::move(text);
    retryAt_ = t + backoff_;
    return;
  }
  clearFailureLocked();
  Listener* raw = l.get();
  LogFunc log = opts_.log;
  l->thread = std::thread([raw, log] {
    if (!raw->http.listen_after_bind() && !raw->closing) {
      log(LogLevel::kWarn, "metrics endpoint: the server stopped accepting connections");
    }
    raw->ended = true;
  });
  // A stop that comes before the server loop runs is lost by the library,
  // so the listener is handed over only once it serves (or gave up).
  for (int i = 0; i < 2000 && !raw->http.is_running() && !raw->ended; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  srv_ = std::move(l);
  addr_ = want;
  opts_.log(LogLevel::kInfo, "metrics on http://" + addr_ + "/metrics");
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
