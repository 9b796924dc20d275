// New: the prober this machine allows, assembled from the platform's parts,
// with its capability report filled from what opening its sockets showed.
#pragma once

#include <memory>

#include "base/error.h"
#include "probe/options.h"
#include "probe/prober.h"

namespace tarnd::probe {

// Errors: "probe: Options.Results is required" (kErrResultsRequired), and
// failures to start the prober's own threads. Probe types the machine
// refuses are no error: Caps says what works, and Send refuses the rest
// with an error wrapping kErrUnavailable.
[[nodiscard]] Expected<std::unique_ptr<Prober>> New(Options opts);

}  // namespace tarnd::probe
