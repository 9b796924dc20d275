// seqAlloc: hands out 16-bit numbers (echo sequences, Paris checksums) in a
// rotating order, skipping those the caller reports as taken.
#pragma once

#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>

namespace tarnd::probe {

class seqAlloc {
 public:
  explicit seqAlloc(uint16_t first = 0) : next_(first) {}

  // Tries at most 65536 values starting at the next one, advancing (and
  // wrapping from 65535 to 0) past each value tried; returns the first value
  // for which `free` is true, or nullopt when none is. `free` runs under the
  // allocator's lock but only tests: another sender may still claim the
  // value before the caller registers it, so callers retry on conflict.
  std::optional<uint16_t> take(const std::function<bool(uint16_t)>& free);

 private:
  std::mutex mu_;
  uint16_t next_;  // guarded by mu_
};

}  // namespace tarnd::probe
