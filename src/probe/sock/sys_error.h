// Errors of system calls, as recognisable values.
//
// SysErr(EPERM) is one process-wide Error per errno value, so a caller can ask
// `err.Is(SysErr(EPERM))` through any number of wrappings instead of keeping
// errno numbers beside error texts. The text is the C library's description
// with a lower-case first letter ("operation not permitted"), so it reads well
// inside the lower-case messages of the prober.
#pragma once

#include "base/error.h"
#include "probe/errors.h"

namespace tarnd::probe {

// The fixed error of every errno value; thread-safe, never invalidated.
// Values outside the known range get a fresh error "errno <n>".
Error SysErr(int errnum);

// SysErr(errno) for the current thread's errno.
Error LastSysErr();

// "probe: prober closed": a send or registration after the owner was closed.
// The same error value as the prober contract's kErrClosed, so identity
// checks agree whichever name a caller uses.
inline const Error& kErrProberClosed = kErrClosed;

}  // namespace tarnd::probe
