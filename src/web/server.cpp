/*
 * Keeps the loopback HTTP server in step with the settings. Run, Sync and KeepOn all go through
 * syncLocked with mu_ held, which starts, moves or drops the server and its view; Stop drops both.
 * KeepOn sets kept_, which holds the server up even when the settings turn it off, until Run ends
 * and sets closed_. The login method calls KeepOn first to get the port for its link.
 */
#include "web/server.h"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <thread>

#include "base/thread_name.h"

namespace tarnd::web {

WebServer::WebServer(WebServerOptions opts) : opts_(std::move(opts)) {}

WebServer::~WebServer() { Stop(); }

void WebServer::Run(const Context& ctx, ChangeSignal& settingsChanged,
                    std::chrono::nanoseconds retry) {
  NameThread("web-sync");
  // Read before the first sync, so that a settings change made during that sync still counts as
  // new to Wait.
  uint64_t seen = settingsChanged.Count();
  do {
    bool failing = false;
    {
      std::lock_guard lock(mu_);
      failing = !syncLocked();
    }
    seen = settingsChanged.Wait(ctx, seen, failing ? std::optional(retry) : std::nullopt);
  } while (!ctx.Done());
  {
    // A login code asked for while the engine stops must not open it again.
    std::lock_guard lock(mu_);
    closed_ = true;
  }
  Stop();
}

void WebServer::Sync() {
  std::lock_guard lock(mu_);
  (void)syncLocked();
}

void WebServer::Stop() {
  std::lock_guard lock(mu_);
  srv_.reset();  // before the view its handler uses
  view_.reset();
  port_ = 0;
}

Expected<uint16_t> WebServer::KeepOn() {
  std::lock_guard lock(mu_);
  if (closed_) return Fail("the engine is stopping");
  kept_ = true;
  if (auto r = syncLocked(); !r) return Fail(r.error());
  return static_cast<uint16_t>(port_);
}

Expected<void> WebServer::syncLocked() {
  WebSettings want = opts_.settings ? opts_.settings() : WebSettings{};
  if (want.port < 1 || want.port > 65535) want.port = 9650;
  const bool on = (want.enabled || kept_) && !closed_;
  if (!on) {
    srv_.reset();
    view_.reset();
    port_ = 0;
    return {};
  }
  // An unchanged port leaves the running server alone; a change from 9650 to 9700 falls through
  // and drops the old server before the new one starts.
  if (srv_ && port_ == want.port) return {};
  srv_.reset();
  view_.reset();
  port_ = 0;
  if (want.port < opts_.minPort) {
    return Fail(fmt::format("webPort {} is a system port; the service takes {} to 65535", want.port,
                            opts_.minPort));
  }
  auto view =
      std::make_unique<View>(sessions_, live_, opts_.call, static_cast<uint16_t>(want.port));
  View* raw = view.get();
  httpd::ServerOptions so;
  so.bind = httpd::Loopback::kV4;
  so.port = static_cast<uint16_t>(want.port);
  // The handler holds a bare pointer into the view, so srv_ must be reset before view_ wherever
  // both are dropped.
  so.handler = [raw](const httpd::Request& req) { return raw->Handle(req); };
  so.maxConnections = kWebMaxConnections;
  so.headerTimeout = std::chrono::seconds(5);
  so.headerLimit = kWebHeaderLimit;
  so.bodyLimit = kWebBodyLimit;
  so.idleTimeout = std::chrono::seconds(30);
  so.name = "web view";
  so.log = opts_.log;
  // ::1 as well where the machine has it; 127.0.0.1 alone otherwise.
  httpd::ServerOptions both = so;
  both.bind = httpd::Loopback::kBoth;
  auto started = httpd::Server::Start(std::move(both));
  if (!started) started = httpd::Server::Start(std::move(so));
  if (!started) {
    const std::string why = fmt::format("web view: cannot listen on 127.0.0.1:{}: {}", want.port,
                                        started.error().message());
    // A retry that fails with the same text is not logged again; a successful start clears
    // lastError_.
    if (why != lastError_ && opts_.log) opts_.log(LogLevel::kWarn, why);
    lastError_ = why;
    return Fail(why);
  }
  lastError_.clear();
  view_ = std::move(view);
  srv_ = std::move(*started);
  port_ = want.port;
  if (opts_.log) {
    opts_.log(LogLevel::kInfo, fmt::format("web view on http://127.0.0.1:{}/", port_));
  }
  return {};
}

void RegisterWebMethods(rpc::Server& server, std::shared_ptr<WebServer> web) {
  server.Handle("web.login", [web](const Context&, rpc::Conn&, std::string_view) -> rpc::Result {
    // A failed start returns before a code is minted. The code goes after '#' in the link, a part
    // that browsers do not send to the server.
    Expected<uint16_t> port = web->KeepOn();
    if (!port) return rpc::Fail(rpc::Error("", port.error().message()));
    const std::string code = web->sessions().MintCode();
    nlohmann::ordered_json r;
    r["code"] = code;
    r["url"] = fmt::format("http://127.0.0.1:{}/login#{}", *port, code);
    r["port"] = *port;
    return r;
  });
}

}  // namespace tarnd::web
