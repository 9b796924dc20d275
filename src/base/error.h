// Error values: failures are returned, never thrown across a component.
//
// An Error has a fixed message and an optional cause. Well-known failures are
// declared once as sentinels (a namespace-scope `inline const Error`) and are
// recognised by identity with Is(), also through any number of wrappings, so a
// caller can tell "administrator rights are required" from any other failure
// without comparing texts. Errors are cheap to copy (one shared pointer) and
// immutable, so they may be shared between threads.
#pragma once

#include <expected>
#include <memory>
#include <string>
#include <string_view>

namespace tarnd {

class Error {
 public:
  // A new error with its own identity.
  explicit Error(std::string message);

  // An error whose message is `message` and whose cause is `cause`; the new
  // error Is() everything the cause Is(). `message` is the whole text (the
  // caller usually ends it with the cause's text, as Wrap does).
  Error(std::string message, const Error& cause);

  // "context: <cause's message>", keeping `cause` recognisable.
  static Error Wrap(std::string_view context, const Error& cause);

  const std::string& message() const { return node_->message; }

  // The wrapped cause, or nullptr when this error wraps nothing.
  const Error* cause() const { return node_->cause ? &*node_->cause : nullptr; }

  // True when this error or any error it wraps is `target` (by identity).
  bool Is(const Error& target) const;

  // Identity, not text: two errors made with the same text are different.
  friend bool operator==(const Error& a, const Error& b) { return a.node_ == b.node_; }

 private:
  struct Node {
    std::string message;
    std::shared_ptr<const Error> cause;
  };
  std::shared_ptr<const Node> node_;
};

// The result of an operation that can fail.
template <typename T>
using Expected = std::expected<T, Error>;

// Shorthand for returning a failure: `return Fail(err);`.
inline std::unexpected<Error> Fail(Error err) { return std::unexpected<Error>(std::move(err)); }
inline std::unexpected<Error> Fail(std::string message) {
  return std::unexpected<Error>(Error(std::move(message)));
}

}  // namespace tarnd
