// WakeFd: a descriptor that one thread makes readable to end another's
// poll(), for loops that wait on sockets and on wake-ups at once.
//
// Wake is thread-safe, async-signal-safe and never blocks; wake-ups that
// come before the reader clears them merge into one. Linux: an eventfd;
// elsewhere a non-blocking pipe.
#pragma once

#include "base/error.h"

namespace tarnd {

class WakeFd {
 public:
  // Error "eventfd: <cause>" ("pipe: <cause>" where there is no eventfd)
  // when the descriptor cannot be made; callers add their own context.
  [[nodiscard]] static Expected<WakeFd> Open();
  WakeFd() = default;
  WakeFd(WakeFd&& o) noexcept;
  WakeFd& operator=(WakeFd&& o) noexcept;
  ~WakeFd();

  // Makes fd() readable until Clear.
  void Wake() const;
  // Takes the pending wake-ups; fd() is not readable afterwards (until the
  // next Wake).
  void Clear() const;
  // The descriptor to poll for POLLIN; -1 for a default-made WakeFd.
  int fd() const { return read_; }

 private:
  WakeFd(int read, int write) : read_(read), write_(write) {}
  void reset();

  int read_ = -1;
  int write_ = -1;  // the same as read_ for an eventfd
};

}  // namespace tarnd
