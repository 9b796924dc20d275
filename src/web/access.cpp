/*
 * Decides from text alone whether a request is local, and picks values out of a Cookie header. The
 * functions keep no state; IsOwnOrigin strips the scheme and leaves the rest to IsOwnHost.
 */
#include "web/access.h"

#include <arpa/inet.h>

#include <string>

#include "base/text.h"

namespace tarnd::web {

bool IsOwnHost(std::string_view host, uint16_t port) {
  const std::string suffix = ":" + std::to_string(port);
  // The port is required: for 9650, both "localhost" and "localhost:96500" fail here.
  if (!host.ends_with(suffix)) return false;
  const std::string name = Lower(host.substr(0, host.size() - suffix.size()));
  return name == "127.0.0.1" || name == "[::1]" || name == "localhost";
}

bool IsOwnOrigin(std::string_view origin, uint16_t port) {
  constexpr std::string_view kScheme = "http://";
  return origin.starts_with(kScheme) && IsOwnHost(origin.substr(kScheme.size()), port);
}

bool IsLoopbackPeer(std::string_view peer) {
  std::string host;
  if (peer.starts_with("[")) {
    size_t end = peer.find(']');
    if (end == std::string_view::npos) return false;
    host = std::string(peer.substr(1, end - 1));
  } else {
    // With no colon, rfind gives npos and the whole text is taken as the address.
    size_t colon = peer.rfind(':');
    host = std::string(peer.substr(0, colon));
  }
  in_addr v4{};
  if (::inet_pton(AF_INET, host.c_str(), &v4) == 1) return (ntohl(v4.s_addr) >> 24) == 127;
  in6_addr v6{};
  if (::inet_pton(AF_INET6, host.c_str(), &v6) != 1) return false;
  if (IN6_IS_ADDR_LOOPBACK(&v6)) return true;
  return IN6_IS_ADDR_V4MAPPED(&v6) && v6.s6_addr[12] == 127;
}

std::string CookieValue(std::string_view header, std::string_view name) {
  while (!header.empty()) {
    size_t semi = header.find(';');
    std::string_view part = Trim(header.substr(0, semi));
    header = semi == std::string_view::npos ? std::string_view() : header.substr(semi + 1);
    // Splits at the first '=', so "a=x=y" gives the value "x=y".
    size_t eq = part.find('=');
    if (eq == std::string_view::npos) continue;
    if (Trim(part.substr(0, eq)) == name) return std::string(Trim(part.substr(eq + 1)));
  }
  return "";
}

}  // namespace tarnd::web
