// The texts that describe the service to a service manager: the systemd
// unit (Linux) and the launchd property list (macOS). Pure functions.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "svc/paths.h"

namespace tarnd::svc {

// The exit time-out the service manager grants a stopping service, seconds.
inline constexpr int kExitTimeoutSeconds = 150;

// The systemd unit: ExecStart runs `binary` with spec.args (each quoted,
// "%" as "%%", "$" as "$$"), Restart=always, the exit time-out, standard
// output and error appended to `log`, wanted by multi-user.target.
std::string SystemdUnitText(const JobSpec& spec, std::string_view binary, std::string_view log);

// One argument as a quoted word of a unit's command line.
std::string UnitQuote(std::string_view arg);

// The launchd job as an XML property list: Label, ProgramArguments (binary,
// then spec.args), RunAtLoad, KeepAlive, ProcessType Interactive,
// ExitTimeOut, StandardOutPath and StandardErrorPath = `log`.
std::string LaunchdPlistText(const JobSpec& spec, std::string_view binary, std::string_view log);

// & < > and " as XML entities; nothing else is touched.
std::string XmlEscape(std::string_view s);

}  // namespace tarnd::svc
