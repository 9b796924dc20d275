/*
 * Implements cancellation as one stop source per state, which copies of a context share.
 * WithCancel registers a callback on the parent's source that stops the child's, and nothing is
 * registered the other way. The waits hand the stop token to the condition variable, so a cancel
 * wakes them without an explicit notify.
 */
#include "base/context.h"

#include <condition_variable>
#include <functional>
#include <mutex>
#include <optional>

namespace tarnd {

struct Context::State {
  std::stop_source source;
  std::mutex mu;
  std::condition_variable_any cv;
  // Keeps the parent's cancellation flowing into this context; destroyed
  // (unregistered) together with the state.
  std::optional<std::stop_callback<std::function<void()>>> parent_link;
};

Context Context::Background() { return Context(std::make_shared<State>()); }

Context::Context() : state_(std::make_shared<State>()) {}

Context Context::WithCancel() const {
  auto child = std::make_shared<State>();
  // A strong pointer in the callback would be stored inside the very state it owns and keep that
  // state alive for good.
  std::weak_ptr<State> weak = child;
  child->parent_link.emplace(state_->source.get_token(), [weak] {
    if (auto s = weak.lock()) s->source.request_stop();
  });
  return Context(std::move(child));
}

void Context::Cancel() const { state_->source.request_stop(); }

bool Context::Done() const { return state_->source.stop_requested(); }

std::stop_token Context::token() const { return state_->source.get_token(); }

bool Context::WaitFor(std::chrono::nanoseconds timeout) const {
  std::unique_lock lock(state_->mu);
  // The predicate is constantly false, so wait_for returns false even when a cancel wakes it;
  // Done() supplies the real answer.
  return state_->cv.wait_for(lock, state_->source.get_token(), timeout, [] { return false; }) ||
         Done();
}

void Context::Wait() const {
  std::unique_lock lock(state_->mu);
  state_->cv.wait(lock, state_->source.get_token(), [] { return false; });
}

}  // namespace tarnd
