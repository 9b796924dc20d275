#include "base/thread_name.h"

#include <pthread.h>

#include <string>

namespace tarnd {

void NameThread(std::string_view name) {
  // The kernel's limit: 16 bytes with the terminating zero.
  std::string cut(name.substr(0, 15));
#if defined(__APPLE__)
  (void)pthread_setname_np(cut.c_str());
#else
  (void)pthread_setname_np(pthread_self(), cut.c_str());
#endif
}

}  // namespace tarnd
