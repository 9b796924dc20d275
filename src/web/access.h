// The web view's access rules, as pure functions over what a request
// carries. The view serves one person on this machine through a browser, so
// a request must come from a loopback address, name the view by one of its
// own loopback names (a page elsewhere that rebinds its DNS name to
// 127.0.0.1 still sends that name), and, for anything that changes state,
// come from the view's own pages (Origin).
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace tarnd::web {

// "127.0.0.1:<port>", "[::1]:<port>" or "localhost:<port>" (the name in any
// case), exactly.
bool IsOwnHost(std::string_view host, uint16_t port);

// "http://" followed by an own host.
bool IsOwnOrigin(std::string_view origin, uint16_t port);

// Whether the peer text ("127.0.0.1:5000", "[::1]:5000") is a loopback
// address (127.0.0.0/8, ::1, or 127.0.0.0/8 mapped into IPv6).
bool IsLoopbackPeer(std::string_view peer);

// The value of the cookie `name` in a Cookie header ("a=1; b=2"); empty
// when it is not there.
std::string CookieValue(std::string_view header, std::string_view name);

}  // namespace tarnd::web
