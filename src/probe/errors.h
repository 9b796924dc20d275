// The probe component's fixed errors, recognised with Error::Is.
#pragma once

#include <fmt/format.h>

#include <string>
#include <utility>

#include "base/error.h"

namespace tarnd::probe {

// The probe type cannot be sent on this machine or with these rights. Every
// refusal of that sort wraps it, so callers tell it from transient failures.
extern const Error kErrUnavailable;      // "this probe type is not available here"
extern const Error kErrClosed;           // "probe: prober closed"
extern const Error kErrKeyInUse;         // "probe: key in use"
extern const Error kErrResultsRequired;  // "probe: Options.Results is required"

// "this probe type is not available here: <reason>", wrapping kErrUnavailable.
Error Unsupported(std::string reason);

template <typename... Args>
Error Unsupported(fmt::format_string<Args...> format, Args&&... args) {
  return Unsupported(fmt::format(format, std::forward<Args>(args)...));
}

}  // namespace tarnd::probe
