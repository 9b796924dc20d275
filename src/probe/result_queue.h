// The consumer's queue of results: bounded (8192 by default), closeable,
// read by the engine with a wait that takes a Context or a stop token.
// The prober's outbox writes to it: a receiver only when there is room (it
// never waits here), otherwise the outbox's own task, so a slow consumer
// delays delivery but blocks no socket reader.
#pragma once

#include "probe/bounded_queue.h"
#include "probe/result.h"

namespace tarnd::probe {

using ResultQueue = BoundedQueue<Result>;

}  // namespace tarnd::probe
