#include "base/resources.h"

#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <fstream>

#if defined(__APPLE__)
#include <sys/sysctl.h>
#endif
#if defined(__GLIBC__)
#include <malloc.h>
#endif

namespace tarnd {
namespace {

// The most open files the kernel lets one process have; 0 when unknown.
// macOS reports an unlimited hard limit but refuses a soft limit above
// this (and refuses RLIM_INFINITY outright), so the hard limit alone is not
// a value to ask for there.
rlim_t PerProcessFileCap() {
#if defined(__APPLE__)
  int cap = 0;
  size_t len = sizeof cap;
  if (::sysctlbyname("kern.maxfilesperproc", &cap, &len, nullptr, 0) == 0 && cap > 0) {
    return static_cast<rlim_t>(cap);
  }
  return 0;
#else
  std::ifstream f("/proc/sys/fs/nr_open");
  unsigned long long cap = 0;
  if (f >> cap) return static_cast<rlim_t>(cap);
  return 0;
#endif
}

}  // namespace

void ReturnFreeMemory() {
#if defined(__GLIBC__)
  (void)::malloc_trim(0);
#endif
}

uint64_t RaiseOpenFileLimit() {
  struct rlimit lim;
  if (::getrlimit(RLIMIT_NOFILE, &lim) != 0) return 0;
  if (lim.rlim_cur < lim.rlim_max) {
    struct rlimit raised = lim;
    raised.rlim_cur = lim.rlim_max;
    bool done = ::setrlimit(RLIMIT_NOFILE, &raised) == 0;
    if (!done) {
      // The kernel refused its hard limit: its own cap, then.
      raised.rlim_cur = std::min(lim.rlim_max, PerProcessFileCap());
      done = raised.rlim_cur > lim.rlim_cur && ::setrlimit(RLIMIT_NOFILE, &raised) == 0;
    }
    if (done) lim = raised;
  }
  return lim.rlim_cur == RLIM_INFINITY ? UINT64_MAX : static_cast<uint64_t>(lim.rlim_cur);
}

bool IsResourceShortage(int err) {
  return err == EMFILE || err == ENFILE || err == ENOBUFS || err == ENOMEM;
}

DescriptorReserve::DescriptorReserve(int count) : count_(count) { Refill(); }

DescriptorReserve::~DescriptorReserve() {
  for (int fd : fds_) ::close(fd);
}

void DescriptorReserve::Refill() {
  while (held() < count_) {
    int fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
    if (fd < 0) return;
    fds_.push_back(fd);
  }
}

bool DescriptorReserve::Release() {
  if (fds_.empty()) return false;
  ::close(fds_.back());
  fds_.pop_back();
  return true;
}

}  // namespace tarnd
