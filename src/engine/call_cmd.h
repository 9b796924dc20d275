// "tarnd call": a terminal client of the service. It connects to the
// service's Unix socket, authenticates with the token (challenge and proof),
// then either sends one request and prints its result as indented JSON
// (exit 0; an error prints its code and message on `err`, exit 1), or with
// --events prints every pushed event as one JSON line until interrupted.
#pragma once

#include <iosfwd>
#include <string>
#include <vector>

#include "svc/paths.h"

namespace tarnd::engine {

// `args` are the arguments after "call". Exit codes: 0, 1 (connection,
// authentication or method failure), 2 (usage).
int CallCommand(const std::vector<std::string>& args, const svc::ServicePaths& paths,
                std::ostream& out, std::ostream& err);

}  // namespace tarnd::engine
