// Box<T>: an optional value kept on the heap, with value semantics.
//
// A record that may contain a record of its own type (a hop's direct-ping
// statistics are a hop again) cannot hold it in std::optional. Box copies
// deeply, compares by value and is empty by default. Not thread-safe beyond
// what a plain value is.
#pragma once

#include <memory>
#include <utility>

namespace tarnd::model {

template <typename T>
class Box {
 public:
  Box() = default;
  Box(const T& value) : ptr_(std::make_unique<T>(value)) {}  // NOLINT: implicit like optional
  Box(T&& value) : ptr_(std::make_unique<T>(std::move(value))) {}  // NOLINT
  Box(const Box& other) : ptr_(other.ptr_ ? std::make_unique<T>(*other.ptr_) : nullptr) {}
  Box(Box&&) noexcept = default;
  Box& operator=(const Box& other) {
    if (this != &other) ptr_ = other.ptr_ ? std::make_unique<T>(*other.ptr_) : nullptr;
    return *this;
  }
  Box& operator=(Box&&) noexcept = default;
  ~Box() = default;

  bool has_value() const { return ptr_ != nullptr; }
  explicit operator bool() const { return has_value(); }

  T& operator*() { return *ptr_; }
  const T& operator*() const { return *ptr_; }
  T* operator->() { return ptr_.get(); }
  const T* operator->() const { return ptr_.get(); }

  // Makes the box hold a default value unless it already holds one.
  T& emplace() {
    if (!ptr_) ptr_ = std::make_unique<T>();
    return *ptr_;
  }
  void reset() { ptr_.reset(); }

  friend bool operator==(const Box& a, const Box& b) {
    if (!a.ptr_ || !b.ptr_) return !a.ptr_ && !b.ptr_;
    return *a.ptr_ == *b.ptr_;
  }

 private:
  std::unique_ptr<T> ptr_;
};

}  // namespace tarnd::model
