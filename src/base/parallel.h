// ForEachParallel: independent work items spread over a few threads.
#pragma once

#include <cstddef>
#include <functional>

namespace tarnd {

// Calls fn(i) for every i in [0, n), each exactly once, on up to `workers`
// threads (at least one; the calling thread waits), and returns when all
// are done. fn must be safe to run concurrently with itself and must not
// throw.
void ForEachParallel(size_t n, size_t workers, const std::function<void(size_t)>& fn);

}  // namespace tarnd
