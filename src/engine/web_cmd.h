// "tarnd web": opens the local web view of the running service. It asks
// the service (with its token, like "tarnd call") for a one-time login
// code, prints the sign-in address "http://127.0.0.1:<port>/login#<code>"
// and, where there is a display (DISPLAY or WAYLAND_DISPLAY) and xdg-open,
// opens it in the browser. The code works once, within 60 s.
#pragma once

#include <iosfwd>
#include <string>
#include <vector>

#include "svc/paths.h"

namespace tarnd::engine {

// Exit codes: 0, 1 (no service, no token, the view cannot listen), 2 (usage).
int WebCommand(const std::vector<std::string>& args, const svc::ServicePaths& paths,
               std::ostream& out, std::ostream& err);

}  // namespace tarnd::engine
