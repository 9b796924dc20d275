// nodeRecycler: keeps freed blocks of one size for reuse, up to a bound;
// recyclingAlloc: an allocator that takes the single-object allocations of
// a node-based container (its nodes) from a recycler and everything else
// (bucket arrays) from the heap. A map that gains and loses an entry per
// probe then stops calling malloc in steady state, and a peak's worth of
// nodes beyond the bound goes back to the heap.
//
// Not thread-safe; the recycler must outlive every container using it.
#pragma once

#include <cstddef>
#include <memory>
#include <new>

namespace tarnd::core {

class nodeRecycler {
 public:
  explicit nodeRecycler(size_t keep) : keep_(keep) {}
  nodeRecycler(const nodeRecycler&) = delete;
  nodeRecycler& operator=(const nodeRecycler&) = delete;
  ~nodeRecycler() {
    while (head_) ::operator delete(pop());
  }

  // Whether blocks of `size` bytes are recycled: the size of the first
  // block asked for, which stays the recycler's.
  bool recycles(size_t size) {
    if (size_ == 0) size_ = size < sizeof(link) ? sizeof(link) : size;
    return size == size_ || (size < sizeof(link) && size_ == sizeof(link));
  }
  void* take() { return head_ ? pop() : ::operator new(size_); }
  void give(void* p) noexcept {
    if (kept_ >= keep_) {
      ::operator delete(p);
      return;
    }
    head_ = ::new (p) link{head_};
    ++kept_;
  }
  size_t kept() const { return kept_; }

 private:
  struct link {
    link* next;
  };
  void* pop() {
    link* l = head_;
    head_ = l->next;
    --kept_;
    return l;
  }

  size_t keep_;
  size_t size_ = 0;
  size_t kept_ = 0;
  link* head_ = nullptr;
};

template <class T>
class recyclingAlloc {
 public:
  using value_type = T;

  explicit recyclingAlloc(nodeRecycler* r) noexcept : r_(r) {}
  template <class U>
  recyclingAlloc(const recyclingAlloc<U>& o) noexcept : r_(o.recycler()) {}

  T* allocate(size_t n) {
    if (n == 1 && recycled()) return static_cast<T*>(r_->take());
    return std::allocator<T>().allocate(n);
  }
  void deallocate(T* p, size_t n) noexcept {
    if (n == 1 && recycled())
      r_->give(p);
    else
      std::allocator<T>().deallocate(p, n);
  }
  nodeRecycler* recycler() const { return r_; }

  template <class U>
  bool operator==(const recyclingAlloc<U>& o) const noexcept {
    return r_ == o.recycler();
  }

 private:
  bool recycled() const { return alignof(T) <= __STDCPP_DEFAULT_NEW_ALIGNMENT__ && r_->recycles(sizeof(T)); }

  nodeRecycler* r_;
};

}  // namespace tarnd::core
