// Error: the error object an RPC client receives (code, message, hint).
//
// A handler fails with an Error; its Code is one of the fixed codes below or
// empty, its Message is a lower-case sentence without a final full stop, and
// its Hint is optional advice for people. Any other failure (a tarnd::Error)
// converts to an Error without a code.
#pragma once

#include <fmt/format.h>

#include <expected>
#include <string>
#include <utility>

#include "base/error.h"

namespace tarnd::rpc {

inline constexpr std::string_view kCodeAuth = "AUTH";
inline constexpr std::string_view kCodeBadParams = "BAD_PARAMS";
inline constexpr std::string_view kCodeBadAddress = "BAD_ADDRESS";
inline constexpr std::string_view kCodeResolve = "RESOLVE";
inline constexpr std::string_view kCodeNotFound = "NOT_FOUND";
inline constexpr std::string_view kCodeForbidden = "FORBIDDEN";
inline constexpr std::string_view kCodeConflict = "CONFLICT";
inline constexpr std::string_view kCodeUnknownMethod = "UNKNOWN_METHOD";
inline constexpr std::string_view kCodeInternal = "INTERNAL";

struct Error {
  std::string Code;     // empty: none
  std::string Message;  // the error's text
  std::string Hint;     // empty: none

  Error() = default;
  Error(std::string code, std::string message, std::string hint = {})
      : Code(std::move(code)), Message(std::move(message)), Hint(std::move(hint)) {}
  // Any other failure: sent as a message without a code.
  Error(const tarnd::Error& err) : Message(err.message()) {}  // NOLINT: implicit on purpose

  const std::string& text() const { return Message; }
};

// An Error with `code` and the formatted message.
template <typename... Args>
Error Errorf(std::string_view code, fmt::format_string<Args...> format, Args&&... args) {
  return Error(std::string(code), fmt::format(format, std::forward<Args>(args)...));
}

// Shorthand for a handler's failure: `return Fail(Errorf(...));`.
inline std::unexpected<Error> Fail(Error err) { return std::unexpected<Error>(std::move(err)); }

}  // namespace tarnd::rpc
