// View: the web view's request handler. Every request must come from a
// loopback peer (else 403) and carry an own Host header (else 421, so a
// rebound DNS name gets nothing). Then:
//   GET  /login, the static files   the page itself, to anyone;
//   POST /login {"code"}            trades a login code for the session
//                                    cookie (same Origin; 403 for a used,
//                                    expired or unknown code);
//   everything else needs the session cookie (else 401):
//   GET  /                          the page;
//   GET  /session                   {"csrf"}: the token for API calls;
//   POST /api/<method> <params>     an RPC method's own result, or
//                                    {"error":{code,message,hint}} with a
//                                    4xx/5xx status; same Origin and the
//                                    X-CSRF-Token header, else 403;
//   GET  /events                    the live updates (Live);
//   GET  /report?target&from&to     the HTML report, as a download.
// Only the methods the page needs are open (kViewMethods): reading the
// monitor, and adding, pausing, resuming and removing targets and adding
// comments. Every answer forbids framing, inline scripts and caching.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "httpd/server.h"
#include "rpc/server.h"
#include "web/live.h"
#include "web/sessions.h"

namespace tarnd::web {

inline constexpr std::string_view kSessionCookie = "tarnd_session";

// Calls an RPC method in-process with JSON text params.
using CallFunc = std::function<rpc::Result(const std::string& method, std::string_view params)>;

// Whether the view lets its pages call `method`.
bool IsViewMethod(std::string_view method);

class View {
 public:
  View(Sessions& sessions, Live& live, CallFunc call, uint16_t port)
      : sessions_(sessions), live_(live), call_(std::move(call)), port_(port) {}

  httpd::Response Handle(const httpd::Request& req);

 private:
  httpd::Response route(const httpd::Request& req);
  httpd::Response login(const httpd::Request& req);
  httpd::Response api(const httpd::Request& req, const Session& s, std::string_view method);
  httpd::Response report(const httpd::Request& req);

  Sessions& sessions_;
  Live& live_;
  CallFunc call_;
  uint16_t port_;
};

}  // namespace tarnd::web
