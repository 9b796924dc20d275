// The prober factory handed to the engine: the platform's prober, with raw
// sockets and capture when the process runs as root. The engine's own
// privileged flag (which also governs where actions may write files) does
// not decide this: the process's rights do.
#pragma once

#include "core/engine/options.h"

namespace tarnd::service {

// A factory that makes the platform prober, privileged when `privileged`.
core::NewProberFunc ProberFactory(bool privileged);

// ProberFactory(effective user id is 0).
core::NewProberFunc PlatformProberFactory();

}  // namespace tarnd::service
