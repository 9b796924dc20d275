// SignalWatcher: delivers process signals to a callback on a thread of its
// own, instead of running code inside a signal handler.
//
// The handlers only write the signal number to a pipe (async-signal-safe);
// the watcher thread reads it and calls `on_signal`. Signals that the process
// ignored when the watcher started stay ignored (a command started with its
// hang-up signal ignored keeps ignoring it). Catching SIGPIPE makes a write
// to a closed pipe fail with EPIPE instead of ending the process.
//
// Signal dispositions are process-wide, so at most one SignalWatcher may be
// active at a time. Stop() (or the destructor) restores the previous
// handlers and joins the thread; it must not be called from `on_signal`.
#pragma once

#include <functional>
#include <initializer_list>
#include <mutex>
#include <thread>
#include <vector>

namespace tarnd {

class SignalWatcher {
 public:
  using Callback = std::function<void(int signo)>;

  SignalWatcher(std::initializer_list<int> signals, Callback on_signal);
  ~SignalWatcher();
  SignalWatcher(const SignalWatcher&) = delete;
  SignalWatcher& operator=(const SignalWatcher&) = delete;

  // Restores the previous handlers and ends the thread. Idempotent.
  void Stop();

  // The signals actually watched (those not ignored at start).
  const std::vector<int>& watched() const { return watched_; }

 private:
  struct Saved;
  void Loop();

  Callback on_signal_;
  std::vector<int> watched_;
  std::vector<Saved*> saved_;
  int pipe_[2] = {-1, -1};
  std::once_flag stop_once_;
  std::thread thread_;
};

// The conventional name of a signal as people read it: "interrupt",
// "terminated", "hangup", "broken pipe"; "signal N" for others.
const char* SignalName(int signo);

}  // namespace tarnd
