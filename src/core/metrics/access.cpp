/*
 * Decides whether a metrics request comes from this machine and is addressed to it, then builds
 * the reply. ServeMetrics reduces the peer address with remoteHost and the Host header with
 * hostOnly, and puts both through isLoopbackHost. No state is kept between calls.
 */
#include "core/metrics/access.h"

#include "base/text.h"

namespace tarnd::core {

std::string hostOnly(std::string_view hostport) {
  if (hostport.starts_with('[')) {
    size_t close = hostport.find(']');
    // In "[::1]:9649" the "]" is at 4, so 3 characters remain: "::1". Without a "]" the rest of
    // the text is taken.
    return std::string(hostport.substr(1, close == std::string_view::npos ? close : close - 1));
  }
  size_t colon = hostport.find(':');
  // More than one colon: a bare IPv6 address without a port.
  if (colon == std::string_view::npos || hostport.find(':', colon + 1) != std::string_view::npos) {
    return std::string(hostport);
  }
  return std::string(hostport.substr(0, colon));
}

std::string remoteHost(std::string_view addr) {
  std::string_view host = addr;
  // A closing "]" means there is no port; cutting "[::1]" at its last ":" would damage the
  // address.
  if (!addr.ends_with(']')) {
    size_t colon = addr.rfind(':');
    if (colon != std::string_view::npos) host = addr.substr(0, colon);
  }
  if (host.starts_with('[')) host.remove_prefix(1);
  if (host.ends_with(']')) host.remove_suffix(1);
  return std::string(host);
}

bool isLoopbackHost(std::string_view host) {
  if (host.ends_with('.')) host.remove_suffix(1);
  const std::string lower = Lower(host);
  return lower == "localhost" || lower == "127.0.0.1" || lower == "::1";
}

MetricsReply ServeMetrics(const MetricsRequest& req, const std::function<std::string()>& render) {
  auto refuse = [](int status, std::string text) {
    return MetricsReply{status, "text/plain; charset=utf-8", std::move(text)};
  };
  // The peer is judged first, so a remote client gets 403 whatever else it sent. An empty address
  // skips this check.
  if (!req.remoteAddr.empty() && !isLoopbackHost(remoteHost(req.remoteAddr))) {
    return refuse(403, "forbidden");
  }
  // An absent Host gives an empty name, which is not loopback, and so 421.
  if (!isLoopbackHost(hostOnly(req.host)) || req.hasOrigin) {
    return refuse(421, "misdirected request");
  }
  if (req.method != "GET" && req.method != "HEAD") return refuse(405, "method not allowed");
  return MetricsReply{200, std::string(kMetricsContentType), render()};
}

}  // namespace tarnd::core
