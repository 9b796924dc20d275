// The rules of a settings change: the mail password mask and the guard that
// keeps a stored password from being sent to another mail server.
#pragma once

#include <string>
#include <string_view>

#include "model/settings.h"

namespace tarnd::core {

// Stands for a stored, non-empty password when settings are handed out, and
// means "unchanged" when it comes back.
inline constexpr std::string_view kPasswordMask = "********";

inline constexpr int64_t kMaxPPSLimit = 100'000;

// True when `patch` is a JSON object whose "smtp" object has a "password"
// key with a non-empty text other than the mask (keys without regard to case).
bool patchSetsSMTPPassword(std::string_view patch);

// True when host (trimmed, without regard to case), port, user, startTls or
// tls differ. The sender address does not count.
bool smtpServerChanged(const model::SMTP& before, const model::SMTP& after);

// The limits a settings change is held to: maxPps 200 when 0 or less, at
// most 100 000; keepRawDays 14 and keepDays 90 when 0 or less; a metrics
// port outside 1 … 65535 becomes 9649, a web port 9650.
void NormalizeSettingsChange(model::Settings& s);

// The privileged service keeps off the system ports (below 1024): a local
// user who holds the token must not be able to take one, on loopback, ahead
// of the daemon it belongs to.
inline constexpr int64_t kServiceMinMetricsPort = 1024;

// Why the service refuses `port` as its metrics port ("metricsPort 80 is a
// system port; the service takes 1024 to 65535"); empty when it takes it.
// Values outside 1 … 65535 are left to NormalizeSettingsChange.
std::string serviceMetricsPortProblem(int64_t port);
// The same for the setting named `key` ("webPort").
std::string servicePortProblem(std::string_view key, int64_t port);

// `s` as handed out: a non-empty password replaced by the mask.
model::Settings MaskedSettings(model::Settings s);

}  // namespace tarnd::core
