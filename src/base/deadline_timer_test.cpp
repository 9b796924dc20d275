#include "base/deadline_timer.h"

#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <fstream>
#include <memory>
#include <string>
#include <thread>

namespace tarnd {
namespace {

using namespace std::chrono_literals;

// What /proc says of thread `tid` of this process: its state letter and how
// often it went to sleep of its own accord.
struct ThreadView {
  char state = '?';
  long sleeps = -1;
};

ThreadView View(pid_t tid) {
  ThreadView v;
  std::ifstream in("/proc/self/task/" + std::to_string(tid) + "/status");
  for (std::string line; std::getline(in, line);) {
    if (line.rfind("State:", 0) == 0) v.state = line[7];
    if (line.rfind("voluntary_ctxt_switches:", 0) == 0) v.sleeps = std::stol(line.substr(24));
  }
  return v;
}

void ExpectFiresOnceAtItsDeadline(DeadlineTimer& t) {
  t.ArmIn(1ms);
  EXPECT_TRUE(t.Wait());
  t.ArmIn(-5s);  // already past: at once
  EXPECT_TRUE(t.Wait());
  // A deadline replaced by a later one never fires.
  t.ArmIn(1ms);
  t.ArmIn(1h);
  std::this_thread::sleep_for(20ms);
  t.Interrupt();
  EXPECT_FALSE(t.Wait());
  EXPECT_FALSE(t.Wait());
}

TEST(DeadlineTimer, FiresOnceAtItsDeadline) {
  DeadlineTimer t;
  ExpectFiresOnceAtItsDeadline(t);
}

// Without descriptors to spare the timer still keeps its promises, on a
// condition variable.
TEST(DeadlineTimer, KeepsItsPromisesWithoutDescriptors) {
  rlimit saved{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &saved), 0);
  const int lowest_free = ::dup(0);
  ASSERT_GE(lowest_free, 0);
  ::close(lowest_free);
  rlimit none = saved;
  none.rlim_cur = static_cast<rlim_t>(lowest_free);  // no new descriptor fits
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &none), 0);
  auto t = std::make_unique<DeadlineTimer>();
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &saved), 0);
  const int next = ::dup(0);
  EXPECT_EQ(next, lowest_free);  // the timer holds none
  ::close(next);
  ExpectFiresOnceAtItsDeadline(*t);
}

// Moving and clearing the deadline from another thread leaves the sleeper
// asleep: the point of the timer.
TEST(DeadlineTimer, MovingTheDeadlineDoesNotWakeTheSleeper) {
  DeadlineTimer t;
  std::atomic<pid_t> tid{0};
  std::atomic<int> fired{-1};
  t.ArmIn(1h);
  std::thread sleeper([&] {
    tid = static_cast<pid_t>(::syscall(SYS_gettid));
    fired = t.Wait() ? 1 : 0;
  });
  while (tid == 0 || View(tid).state != 'S') std::this_thread::sleep_for(1ms);
  const long before = View(tid).sleeps;
  for (int i = 0; i < 200; ++i) {
    t.ArmIn(std::chrono::minutes(30 + i));
    if (i % 2 == 0) t.Disarm();
  }
  EXPECT_EQ(View(tid).sleeps, before);
  EXPECT_EQ(fired, -1);
  t.Interrupt();
  sleeper.join();
  EXPECT_EQ(fired, 0);
}

}  // namespace
}  // namespace tarnd
