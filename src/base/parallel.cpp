/*
 * Threads take indexes from one shared atomic counter, so a slow item delays only the thread that
 * runs it.
 */
#include "base/parallel.h"

#include <algorithm>
#include <atomic>
#include <thread>
#include <vector>

namespace tarnd {

void ForEachParallel(size_t n, size_t workers, const std::function<void(size_t)>& fn) {
  std::atomic<size_t> next{0};
  auto work = [&] {
    for (size_t i = next++; i < n; i = next++) fn(i);
  };
  // The caller works too: n = 3 with workers = 8 starts 2 threads, n = 0 none.
  const size_t extra = std::min(std::max<size_t>(workers, 1), n) - (n > 0 ? 1 : 0);
  std::vector<std::thread> pool;
  pool.reserve(extra);
  for (size_t k = 0; k < extra; ++k) pool.emplace_back(work);
  work();
  for (std::thread& t : pool) t.join();
}

}  // namespace tarnd
