// The terminal commands' signal handling: Ctrl-C or a termination signal
// cancels the returned context (a second one during the cleanup ends the
// process with exit code 1), and std::cout and std::cerr are routed through
// writers that notice a reader that went away (a broken pipe cancels the
// context too and turns a successful exit into exit code 1).
#pragma once

#include <functional>
#include <memory>

#include "base/context.h"
#include "engine/shutdown.h"

namespace tarnd::cli {

struct CaughtSignals {
  Context ctx;                                  // cancelled on a stop signal or a broken pipe
  std::shared_ptr<engine::CLISignals> signals;  // BrokenPipe(), Code()
  // Puts the previous std::cout and std::cerr buffers back and stops
  // watching signals; at most once. Call it after everything that writes
  // to the two streams (the engine's log included) has stopped.
  std::function<void()> restore;
};

// At most one at a time per process (signal dispositions are global).
CaughtSignals catchSignals();

}  // namespace tarnd::cli
