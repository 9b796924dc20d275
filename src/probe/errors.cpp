/*
 * Defines the fixed errors and builds refusals that add a reason while wrapping kErrUnavailable,
 * so callers can still recognise them.
 */
#include "probe/errors.h"

namespace tarnd::probe {

const Error kErrUnavailable("this probe type is not available here");
const Error kErrClosed("probe: prober closed");
const Error kErrKeyInUse("probe: key in use");
const Error kErrResultsRequired("probe: Options.Results is required");

Error Unsupported(std::string reason) {
  return Error(kErrUnavailable.message() + ": " + reason, kErrUnavailable);
}

}  // namespace tarnd::probe
