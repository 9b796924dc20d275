// "tarnd call": a terminal client of the service. It connects to the
// service's Unix socket, authenticates with the token (challenge and proof),
// then either sends one request and prints its result as indented JSON
// (exit 0; an error prints its code and message on `err`, exit 1), or with
// --events prints every pushed event as one JSON line until interrupted.
#pragma once

#include <nlohmann/json.hpp>

#include <iosfwd>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "svc/paths.h"

namespace tarnd::engine {

// `args` are the arguments after "call". Exit codes: 0, 1 (connection,
// authentication or method failure), 2 (usage).
int CallCommand(const std::vector<std::string>& args, const svc::ServicePaths& paths,
                std::ostream& out, std::ostream& err);

// One request to the service, authenticated with its token: the method's
// result, or why there is none (the token unreadable, no service, the
// method's error as "CODE: message (hint)").
Expected<nlohmann::ordered_json> CallService(const svc::ServicePaths& paths,
                                             std::string_view method,
                                             const nlohmann::ordered_json& params);

}  // namespace tarnd::engine
