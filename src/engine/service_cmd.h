// The "service" subcommands: run (the service mode on the Unix socket),
// install, uninstall, stop and status. Each returns the exit code (0, 1, or
// 77 when administrator rights are required) and writes its messages to
// `out` and `err`; "run" logs to `err`, which must live until the process
// ends.
#pragma once

#include <iosfwd>
#include <string>
#include <vector>

#include "engine/app.h"
#include "svc/install.h"

namespace tarnd::engine {

// The job description of `spec` for the service manager.
svc::JobSpec JobFor(const Spec& spec);

// Runs subcommand `sub` with the arguments after it on `inst`.
int ServiceCommand(const std::string& sub, const std::vector<std::string>& rest, const App& app,
                   svc::Installation& inst, std::ostream& out, std::ostream& err);

}  // namespace tarnd::engine
