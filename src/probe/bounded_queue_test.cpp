/*
 * Exercises BoundedQueue through its public calls: order and capacity, slot growth and release,
 * waits ended by a stop, a deadline or Close, batched moves, and the armed notification. The order
 * checks use consecutive integers, so a lost, doubled or reordered element shows up as a wrong
 * number. A deadline of Clock::now() turns a waiting pop into one that returns at once. The
 * threaded tests need no sleeps, because their expected results are the same whether a thread is
 * already waiting or arrives late.
 */
#include "probe/bounded_queue.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <deque>
#include <functional>
#include <span>
#include <thread>
#include <vector>

namespace tarnd::probe {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

TEST(BoundedQueueTest, FifoWithinCapacity) {
  BoundedQueue<int> q(3);
  for (int i = 1; i <= 3; ++i) {
    int v = i;
    EXPECT_EQ(q.TryPush(v), PushStatus::kPushed);
  }
  int extra = 4;
  // TryPush reports a full queue as kTimeout although it never waits; Push below gives the same
  // status after its 1 ms deadline.
  EXPECT_EQ(q.TryPush(extra), PushStatus::kTimeout);
  EXPECT_EQ(extra, 4);  // left intact for the caller
  EXPECT_EQ(q.Push(extra, {}, Clock::now() + 1ms), PushStatus::kTimeout);
  EXPECT_EQ(q.size(), 3u);
  EXPECT_EQ(q.TryPop(), 1);
  EXPECT_EQ(q.TryPop(), 2);
  EXPECT_EQ(q.TryPop(), 3);
  EXPECT_EQ(q.TryPop(), std::nullopt);
  EXPECT_EQ(q.PopUntil(std::stop_token{}, Clock::now() + 1ms), std::nullopt);
}

TEST(BoundedQueueTest, DefaultCapacity) { EXPECT_EQ(BoundedQueue<int>().capacity(), 8192u); }

// The slots grow and shrink with the queue; order holds across wrapping,
// growing and shrinking, in single and batched pops.
TEST(BoundedQueueTest, FifoWhileTheRingGrowsAndShrinks) {
  // Slots start at 64 and double until the capacity cuts the last step short: 64, 128, 256, 512,
  // 1000.
  BoundedQueue<int> q(1000);
  // Both counters run on across rounds, so the expected value does not depend on where the ring's
  // head stands.
  int next_in = 0, next_out = 0;
  auto push = [&](int n) {
    for (int i = 0; i < n; ++i) {
      int v = next_in;
      ASSERT_EQ(q.TryPush(v), PushStatus::kPushed);
      ++next_in;
    }
  };
  auto pop = [&](int n, bool batched) {
    std::vector<int> out;
    if (batched) {
      while (static_cast<int>(out.size()) < n) q.PopManyUntil(out, n - out.size(), {}, Clock::now());
    } else {
      for (int i = 0; i < n; ++i) out.push_back(*q.TryPop());
    }
    for (int v : out) ASSERT_EQ(v, next_out++);
  };
  for (int round = 0; round < 3; ++round) {
    // Each round holds 50, then 20, then 1000, 10, 17 and 0 elements. In the first round the head
    // stands at slot 30 of 64, so pushes continue at slot 0 after slot 63 before the ring grows.
    push(50);
    pop(30, false);  // head moves on, the next pushes wrap
    push(1000 - 20);
    int full = next_in;
    EXPECT_EQ(q.TryPush(full), PushStatus::kTimeout);
    EXPECT_EQ(q.size(), 1000u);
    pop(990, round % 2 == 1);  // shrinks on the way down
    push(7);
    pop(17, round % 2 == 0);
    EXPECT_EQ(q.size(), 0u);
  }
}

// A queue that fills and drains in a steady rhythm (the engine takes
// results in batches) keeps the slots it grew to; a long stretch of light
// use gives them back.
TEST(BoundedQueueTest, SlotsFollowTheRhythmNotEveryDrain) {
  BoundedQueue<int> q(8192);
  std::vector<int> out;
  for (int cycle = 0; cycle < 50; ++cycle) {
    // 300 elements need 512 slots. The ring is checked once per 256 pops, and each such stretch
    // sees a peak above 512 / 4 = 128, so the slots stay.
    for (int i = 0; i < 300; ++i) ASSERT_EQ(q.TryPush(i), PushStatus::kPushed);
    out.clear();
    // The first call takes all 300; the second finds the queue empty with its deadline reached and
    // returns 0.
    while (q.PopManyUntil(out, 512, {}, Clock::now()) > 0) {
    }
    ASSERT_EQ(out.size(), 300u);
    EXPECT_EQ(q.slots(), 512u) << "cycle " << cycle;
  }
  // The peak left over from the cycles holds off the first check. After it the peak is 1, and
  // three more checks halve 512 to 256, 128 and 64, the minimum, well within 2000 pops.
  for (int i = 0; i < 2000; ++i) {
    ASSERT_EQ(q.TryPush(i), PushStatus::kPushed);
    ASSERT_EQ(q.TryPop(), i);
  }
  EXPECT_EQ(q.slots(), 64u);
}

TEST(BoundedQueueTest, StopTokenAndContextEndWaits) {
  BoundedQueue<int> q(1);
  int v = 1;
  ASSERT_EQ(q.TryPush(v), PushStatus::kPushed);

  std::stop_source stop;
  std::thread pusher([&] {
    // The queue is full and nobody pops, so only the stop can end this push.
    int w = 2;
    EXPECT_EQ(q.Push(w, stop.get_token()), PushStatus::kStopped);
  });
  stop.request_stop();
  pusher.join();

  BoundedQueue<int> empty(1);
  Context ctx = Context::Background().WithCancel();
  std::thread popper([&] { EXPECT_EQ(empty.Pop(ctx), std::nullopt); });
  ctx.Cancel();
  popper.join();
}

TEST(BoundedQueueTest, CloseWakesWaitersAndDrains) {
  BoundedQueue<int> q(2);
  BoundedQueue<int> empty(2);
  int a = 1, b = 2;
  ASSERT_EQ(q.TryPush(a), PushStatus::kPushed);
  ASSERT_EQ(q.TryPush(b), PushStatus::kPushed);
  std::thread pusher([&] {
    int c = 3;
    EXPECT_EQ(q.Push(c), PushStatus::kClosed);
  });
  std::thread popper([&] { EXPECT_EQ(empty.Pop(std::stop_token{}), std::nullopt); });
  q.Close();
  empty.Close();
  pusher.join();
  popper.join();
  EXPECT_TRUE(q.closed());
  int d = 4;
  // The queue is still full here, but closure is tested before room, hence kClosed and not
  // kTimeout.
  EXPECT_EQ(q.TryPush(d), PushStatus::kClosed);
  EXPECT_EQ(q.Pop(std::stop_token{}), 1);
  EXPECT_EQ(q.Pop(std::stop_token{}), 2);
  EXPECT_EQ(q.Pop(std::stop_token{}), std::nullopt);
}

TEST(BoundedQueueTest, PushAllAndPopManyMoveRunsInOrder) {
  BoundedQueue<int> q(3);
  std::deque<int> src = {1, 2, 3, 4, 5};
  // Room for three: the rest stays with the caller when the deadline passes.
  EXPECT_EQ(q.PushAll(src, {}, Clock::now() + 1ms), PushStatus::kTimeout);
  EXPECT_EQ(src, (std::deque<int>{4, 5}));
  std::vector<int> out;
  EXPECT_EQ(q.PopMany(out, 2, std::stop_token{}), 2u);
  EXPECT_EQ(q.PushAll(src), PushStatus::kPushed);
  EXPECT_TRUE(src.empty());
  // PopMany waits only for a first element, so asking for 10 returns the 3 that are queued.
  EXPECT_EQ(q.PopMany(out, 10, std::stop_token{}), 3u);
  EXPECT_EQ(out, (std::vector<int>{1, 2, 3, 4, 5}));
  // A writer with more than fits finishes as the reader makes room.
  std::deque<int> many(100);
  for (int i = 0; i < 100; ++i) many[i] = i;
  std::thread writer([&] { EXPECT_EQ(q.PushAll(many), PushStatus::kPushed); });
  out.clear();
  while (out.size() < 100) q.PopMany(out, 7, std::stop_token{});
  writer.join();
  for (int i = 0; i < 100; ++i) ASSERT_EQ(out[i], i);
  q.Close();
  std::deque<int> late = {1};
  EXPECT_EQ(q.PushAll(late), PushStatus::kClosed);
  EXPECT_EQ(q.PopMany(out, 1, std::stop_token{}), 0u);
}

TEST(BoundedQueueTest, ManyProducersAndConsumersLoseNothing) {
  constexpr int kProducers = 4, kConsumers = 3, kEach = 20000;
  BoundedQueue<int> q(16);
  // One vector per consumer, so the threads record values without a lock.
  std::vector<std::vector<int>> got(kConsumers);
  std::vector<std::jthread> threads;
  for (int c = 0; c < kConsumers; ++c) {
    threads.emplace_back([&, c] {
      while (auto v = q.Pop(std::stop_token{})) got[c].push_back(*v);
    });
  }
  {
    // Leaving this scope joins the producers, so Close below cannot refuse a push still under way.
    std::vector<std::jthread> producers;
    for (int p = 0; p < kProducers; ++p) {
      producers.emplace_back([&, p] {
        for (int i = 0; i < kEach; ++i) {
          // The value carries its producer: p = 2, i = 5 gives 40005, and 40005 / 20000 is 2
          // again.
          int v = p * kEach + i;
          ASSERT_EQ(q.Push(v), PushStatus::kPushed);
        }
      });
    }
  }
  q.Close();
  // Joins the consumers, whose loops end once the closed queue is drained; only then may `got` be
  // read.
  threads.clear();
  std::vector<int> all;
  for (auto& g : got) {
    // Each producer's values reach any one consumer in the order pushed.
    std::vector<int> last(kProducers, -1);
    for (int v : g) {
      EXPECT_GT(v, last[v / kEach]);
      last[v / kEach] = v;
    }
    all.insert(all.end(), g.begin(), g.end());
  }
  std::sort(all.begin(), all.end());
  ASSERT_EQ(all.size(), size_t{kProducers * kEach});
  for (int i = 0; i < kProducers * kEach; ++i) ASSERT_EQ(all[i], i);
}

// A consumer that sleeps in poll arms the queue; every way an element can
// arrive (and Close) tells it once, and nothing tells it while it is awake.
TEST(BoundedQueueTest, ArmedQueueNotifiesOncePerArm) {
  BoundedQueue<int> q(4);
  int notified = 0;
  q.SetNotify([&] { ++notified; });
  int v = 1;
  EXPECT_EQ(q.TryPush(v), PushStatus::kPushed);
  EXPECT_EQ(notified, 0) << "not armed";
  EXPECT_FALSE(q.Arm()) << "an element waits: pop instead of sleeping";
  std::vector<int> out;
  EXPECT_EQ(q.TryPopMany(out, 8), 1u);
  EXPECT_EQ(q.TryPopMany(out, 8), 0u);

  // One entry per push method. TryPushSome adds two elements and must still notify once.
  auto pushes = std::vector<std::function<void()>>{
      [&] { int x = 2; q.TryPush(x); },
      [&] { int x = 3; q.Push(x); },
      [&] { std::vector<int> xs{4, 5}; size_t moved; q.TryPushSome(std::span<int>(xs), moved); },
      [&] { std::deque<int> xs{6}; q.PushAll(xs); },
  };
  for (size_t i = 0; i < pushes.size(); ++i) {
    SCOPED_TRACE(i);
    ASSERT_TRUE(q.Arm());
    pushes[i]();
    EXPECT_EQ(notified, static_cast<int>(i) + 1);
    int again = 9;
    q.TryPush(again);
    EXPECT_EQ(notified, static_cast<int>(i) + 1) << "once per arm";
    out.clear();
    // Arm refuses while elements wait, so the queue is emptied before the next turn.
    q.TryPopMany(out, 8);
  }
  ASSERT_TRUE(q.Arm());
  q.Disarm();
  int late = 10;
  q.TryPush(late);
  EXPECT_EQ(notified, 4) << "disarmed";
  out.clear();
  q.TryPopMany(out, 8);
  ASSERT_TRUE(q.Arm());
  q.Close();
  EXPECT_EQ(notified, 5) << "Close wakes a sleeping consumer";
}

}  // namespace
}  // namespace tarnd::probe
