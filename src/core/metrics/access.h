// Access rules of the local metrics endpoint and the reply it gives. The
// endpoint serves only this machine: a client from elsewhere, a request that
// names another host (a browser page reaching the port under a foreign
// name) or carries an Origin header is refused. Pure functions.
#pragma once

#include <functional>
#include <string>
#include <string_view>

namespace tarnd::core {

inline constexpr std::string_view kMetricsContentType = "text/plain; version=0.0.4; charset=utf-8";

// The host of a Host header value: port and brackets removed
// ("[::1]:9649" -> "::1", "localhost:9649" -> "localhost").
std::string hostOnly(std::string_view hostport);

// The host of a remote address "host:port": the part before the last ":"
// (the whole text when it ends in "]"), brackets trimmed.
std::string remoteHost(std::string_view addr);

// True for "localhost", "127.0.0.1" and "::1", in any case, with or
// without one trailing ".".
bool isLoopbackHost(std::string_view host);

// What the HTTP server saw of one request to "/metrics".
struct MetricsRequest {
  std::string method;      // "GET", "HEAD", ...
  std::string remoteAddr;  // "host:port" ("[::1]:5000" for IPv6); empty when unknown
  std::string host;        // the Host header, empty when absent
  bool hasOrigin = false;  // an Origin header was sent
};

struct MetricsReply {
  int status = 200;
  std::string contentType;  // of the body
  std::string body;
};

// The reply to `req`: 403 "forbidden" for a client that is not on this
// machine, 421 "misdirected request" for a foreign Host or any Origin, 405
// "method not allowed" for anything but GET and HEAD, else 200 with the
// exposition text from `render` (called only then).
MetricsReply ServeMetrics(const MetricsRequest& req, const std::function<std::string()>& render);

}  // namespace tarnd::core
