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

// The usage of the subcommands ("tarnd service --help", "tarnd help service").
inline constexpr const char* kServiceUsage =
    "usage: tarnd service install --user <uid> [--app <path>]\n"
    "       tarnd service uninstall [--purge] | stop | status | run\n"
    "\n"
    "  install     copies this engine to the system, writes the service token readable by\n"
    "              the user <uid> (the app's user) and starts the service (root needed);\n"
    "              --app names the app the service belongs to (default: the app around\n"
    "              this engine), so the service removes itself when the app is gone\n"
    "  uninstall   stops and removes the service; --purge also removes its data (root needed)\n"
    "  stop        stops the running service\n"
    "  status      prints the service's state and paths as one JSON line\n"
    "  run         the service mode itself, as the service manager starts it\n";

// The job description of `spec` for the service manager.
svc::JobSpec JobFor(const Spec& spec);

// Runs subcommand `sub` with the arguments after it on `inst`.
int ServiceCommand(const std::string& sub, const std::vector<std::string>& rest, const App& app,
                   svc::Installation& inst, std::ostream& out, std::ostream& err);

}  // namespace tarnd::engine
