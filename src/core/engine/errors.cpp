/*
 * Defines the error codes and wraps them into errors, so that the code word can be found again
 * later.
 */
#include "core/engine/errors.h"

namespace tarnd::core {

const Error kErrBadParams("BAD_PARAMS");
const Error kErrBadAddress("BAD_ADDRESS");
const Error kErrResolve("RESOLVE");
const Error kErrNotFound("NOT_FOUND");
const Error kErrForbidden("FORBIDDEN");

Error CodedError(const Error& code, std::string message) { return Error(std::move(message), code); }

std::string_view ErrorCode(const Error& err) {
  // The first match wins; without one the result is empty.
  for (const Error* code : {&kErrBadParams, &kErrBadAddress, &kErrResolve, &kErrNotFound, &kErrForbidden}) {
    if (err.Is(*code)) return code->message();
  }
  return {};
}

}  // namespace tarnd::core
