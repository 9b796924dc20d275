// Cancellation: a Context that can be cancelled once and waited on.
//
// Built on std::stop_source / std::stop_token. A child made with WithCancel()
// is cancelled when its parent is, or by its own Cancel(); cancelling a child
// never touches the parent. Copies share the same state. All operations are
// thread-safe; Cancel() may be called any number of times from any thread.
#pragma once

#include <chrono>
#include <memory>
#include <stop_token>

namespace tarnd {

class Context {
 public:
  // A context that is never cancelled by anyone but its own Cancel().
  static Context Background();
  Context();  // the same as Background()

  // A child context: cancelled when this one is, or by its own Cancel().
  Context WithCancel() const;

  void Cancel() const;
  bool Done() const;
  std::stop_token token() const;

  // Blocks until the context is cancelled or `timeout` passes; returns true
  // when it was cancelled. Use it as an interruptible sleep.
  bool WaitFor(std::chrono::nanoseconds timeout) const;

  // Blocks until the context is cancelled.
  void Wait() const;

 private:
  struct State;
  explicit Context(std::shared_ptr<State> state) : state_(std::move(state)) {}
  std::shared_ptr<State> state_;
};

}  // namespace tarnd
