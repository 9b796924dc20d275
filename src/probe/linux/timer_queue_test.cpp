#include "probe/linux/timer_queue.h"

#include <dirent.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "probe/match/match_core.h"

namespace tarnd::probe {
namespace {

using namespace std::chrono_literals;

// How often the named threads of this process went to sleep of their own
// accord, summed.
long SleepsOf(const std::string& name) {
  long total = 0;
  DIR* d = opendir("/proc/self/task");
  if (d == nullptr) return -1;
  while (dirent* e = readdir(d)) {
    if (e->d_name[0] == '.') continue;
    const std::string dir = std::string("/proc/self/task/") + e->d_name;
    std::string comm;
    std::getline(std::ifstream(dir + "/comm"), comm);
    if (comm != name) continue;
    std::ifstream in(dir + "/status");
    for (std::string line; std::getline(in, line);) {
      if (line.rfind("voluntary_ctxt_switches:", 0) == 0) total += std::stol(line.substr(24));
    }
  }
  closedir(d);
  return total;
}

bool Eventually(const std::function<bool()>& pred) {
  for (int i = 0; i < 2000 && !pred(); ++i) std::this_thread::sleep_for(5ms);
  return pred();
}

TEST(TimerQueue, RunsDueTimersInOrderAndNeverCancelledOnes) {
  timerQueue q;
  std::mutex mu;
  std::vector<int> ran;
  auto note = [&](int n) {
    return [&, n] {
      std::lock_guard l(mu);
      ran.push_back(n);
    };
  };
  const WallTime now = WallNow();
  q.schedule(now + 30ms, note(3));
  q.schedule(now + 10ms, note(1));
  const uint64_t cancelled = q.schedule(now + 20ms, note(99));
  q.schedule(now - 1s, note(0));  // already due
  q.schedule(now + 20ms, note(2));
  EXPECT_TRUE(q.cancel(cancelled));
  EXPECT_FALSE(q.cancel(cancelled));
  ASSERT_TRUE(Eventually([&] {
    std::lock_guard l(mu);
    return ran.size() == 4;
  }));
  std::this_thread::sleep_for(30ms);
  std::lock_guard l(mu);
  EXPECT_EQ(ran, (std::vector<int>{0, 1, 2, 3}));
}

TEST(TimerQueue, CancelledAndLaterTimersLeaveTheThreadAsleep) {
  timerQueue q;
  std::atomic<int> ran{0};
  // Let the thread start and settle into its sleep.
  q.schedule(WallNow(), [&] { ++ran; });
  ASSERT_TRUE(Eventually([&] { return ran == 1; }));
  std::this_thread::sleep_for(20ms);
  const long before = SleepsOf("probe-timers");
  ASSERT_GE(before, 0);
  // Connect probes answered before their abort: each timer is the earliest
  // when scheduled and cancelled soon after; then a later one that never
  // comes due within the test.
  for (int i = 0; i < 100; ++i) {
    const uint64_t id = q.schedule(WallNow() + 40ms, [&] { ++ran; });
    EXPECT_TRUE(q.cancel(id));
  }
  q.schedule(WallNow() + 1h, [&] { ++ran; });
  std::this_thread::sleep_for(80ms);  // past every cancelled time
  EXPECT_EQ(SleepsOf("probe-timers"), before);
  EXPECT_EQ(ran, 1);
  q.close();
}

}  // namespace
}  // namespace tarnd::probe
