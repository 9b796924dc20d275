// The engine's error classes. Every failure an engine operation returns to a
// client wraps one of these sentinels, so the RPC layer finds the code with
// Error::Is while the message stays the error's own text ("no target t1").
#pragma once

#include <fmt/format.h>

#include <string>
#include <string_view>
#include <utility>

#include "base/error.h"

namespace tarnd::core {

extern const Error kErrBadParams;   // "BAD_PARAMS"
extern const Error kErrBadAddress;  // "BAD_ADDRESS"
extern const Error kErrResolve;     // "RESOLVE"
extern const Error kErrNotFound;    // "NOT_FOUND"
extern const Error kErrForbidden;   // "FORBIDDEN"

// An error with `message` as its whole text, classed as `code`.
Error CodedError(const Error& code, std::string message);

template <typename... Args>
Error Errorf(const Error& code, fmt::format_string<Args...> format, Args&&... args) {
  return CodedError(code, fmt::format(format, std::forward<Args>(args)...));
}

// The code word of `err` ("BAD_PARAMS", ...), or "" when it has none.
std::string_view ErrorCode(const Error& err);

}  // namespace tarnd::core
