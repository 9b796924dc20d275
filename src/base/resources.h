// The process's share of the system: heap pages and open files.
#pragma once

#include <cstdint>

namespace tarnd {

// Hands the pages that the allocator holds but no allocation uses back to
// the operating system (a long-running process otherwise keeps the resident
// size of its highest peak). Costs a walk over the allocator's free lists:
// call it now and then, not on a hot path. A no-op where the C library has
// no such call.
void ReturnFreeMemory();

// Raises the soft limit on open files to the hard limit (or, where the
// kernel refuses that, to its per-process cap), as a service that keeps a
// file open per monitored target needs (the usual soft limit of 1,024, or
// 256 on macOS, would fail long before ten thousand targets). Returns the
// soft limit in effect afterwards; 0 when it cannot be read.
uint64_t RaiseOpenFileLimit();

}  // namespace tarnd
