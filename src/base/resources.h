// The process's share of the system: heap pages and open files.
#pragma once

#include <cstdint>
#include <vector>

namespace tarnd {

// Hands the pages that the allocator holds but no allocation uses back to
// the operating system (a long-running process otherwise keeps the resident
// size of its highest peak). Costs a walk over the allocator's free lists:
// call it now and then, not on a hot path. A no-op where the C library has
// no such call.
void ReturnFreeMemory();

// Raises the soft limit on open files to the hard limit (or, where the
// kernel refuses that, to its per-process cap), as a service that keeps a
// file open per monitored target needs (the usual soft limit of 1,024, or
// 256 on macOS, would fail long before ten thousand targets). Returns the
// soft limit in effect afterwards; 0 when it cannot be read.
uint64_t RaiseOpenFileLimit();

// True for the failures that say the process or the system is short of
// descriptors or memory for the moment (EMFILE, ENFILE, ENOBUFS, ENOMEM):
// an accept loop waits a little and goes on rather than giving up.
bool IsResourceShortage(int err);

// A few descriptors held open on /dev/null so that a server can still take
// one more connection when the process has run out: Release() gives one back
// to the kernel just before the accept that needs it, Refill() takes the
// room again once there is some. Not thread-safe; one accept loop owns it.
class DescriptorReserve {
 public:
  explicit DescriptorReserve(int count);
  ~DescriptorReserve();
  DescriptorReserve(const DescriptorReserve&) = delete;
  DescriptorReserve& operator=(const DescriptorReserve&) = delete;

  // Opens descriptors until `count` are held or the kernel refuses one.
  void Refill();
  // Closes one held descriptor; false when none is held.
  bool Release();
  int held() const { return static_cast<int>(fds_.size()); }

 private:
  const int count_;
  std::vector<int> fds_;
};

}  // namespace tarnd
