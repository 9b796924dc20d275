// Stop signals turned into the cancellation of a context, so that cleanup
// runs in order, and what a further signal during the cleanup means: a
// second SIGINT or SIGTERM ends the process at once with exit code 1; a
// hang-up never cuts the cleanup short (a closing terminal sends two).
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>

#include "base/context.h"
#include "base/signal_watcher.h"

namespace tarnd::engine {

// One line of log text; may be empty (nothing is logged then).
using LogLine = std::function<void(std::string_view)>;

// Watches SIGINT, SIGTERM and SIGHUP (each unless ignored at start) and
// catches SIGPIPE. The first stop signal logs and cancels the returned
// context; later ones are judged by LaterSignal. The returned stop function
// (safe to call more than once, from any thread) stops watching and cancels
// the context.
std::pair<Context, std::function<void()>> WithShutdownSignals(const Context& parent,
                                                              LogLine logf);

// What a stop signal after the first one means.
struct LaterSignalVerdict {
  bool exit_now;     // end the process with exit code 1 without cleanup
  std::string line;  // the log line
};
LaterSignalVerdict LaterSignal(int first, int now);

// A function run just before a later stop signal ends the process without
// its cleanup, such as one that gives the terminal back its settings. It
// runs on the signal-watching thread and must not take locks the main flow
// may hold. nullptr removes it.
void SetHardExitHook(void (*hook)());

// The terminal commands' form: no logging, and writes to standard output or
// error that hit a closed pipe cancel the context too.
class CLISignals {
 public:
  // Starts watching; `ctx` receives the derived, cancellable context.
  static std::shared_ptr<CLISignals> Start(const Context& parent, Context* ctx);

  // Stops watching and cancels the context; at most once.
  void Release();
  bool BrokenPipe() const { return broken_.load(); }
  // `code` when it is not 0, else 1 after a broken pipe, else 0.
  int Code(int code) const;

  // Called by CliOutput when a write failed with EPIPE.
  void NoteBrokenPipe();

  ~CLISignals();

 private:
  CLISignals() = default;
  Context ctx_;
  std::atomic<bool> broken_{false};
  std::unique_ptr<SignalWatcher> watcher_;
  std::once_flag once_;
};

// A writer over a file descriptor (1 or 2) that notices a closed pipe.
class CliOutput {
 public:
  CliOutput(int fd, std::shared_ptr<CLISignals> signals)
      : fd_(fd), signals_(std::move(signals)) {}
  // Writes all of `data`; false on failure (EPIPE also cancels the context).
  bool Write(std::string_view data);

 private:
  int fd_;
  std::shared_ptr<CLISignals> signals_;
};

}  // namespace tarnd::engine
