/*
 * Builds errors as chains of immutable nodes and recognises one by walking its causes and
 * comparing node pointers, not texts.
 */
#include "base/error.h"

namespace tarnd {

Error::Error(std::string message)
    : node_(std::make_shared<const Node>(Node{std::move(message), nullptr})) {}

// Copying the cause copies only its node pointer, so its identity survives the wrapping.
Error::Error(std::string message, const Error& cause)
    : node_(std::make_shared<const Node>(
          Node{std::move(message), std::make_shared<const Error>(cause)})) {}

Error Error::Wrap(std::string_view context, const Error& cause) {
  std::string text(context);
  text += ": ";
  text += cause.message();
  return Error(std::move(text), cause);
}

bool Error::Is(const Error& target) const {
  for (const Error* e = this; e != nullptr; e = e->cause()) {
    if (e->node_ == target.node_) return true;
  }
  return false;
}

}  // namespace tarnd
