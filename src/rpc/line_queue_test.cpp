#include "rpc/line_queue.h"

#include <gtest/gtest.h>

#include <thread>

namespace tarnd::rpc {
namespace {

// Events are offered with TryPush and dropped when the queue is full;
// responses wait with Push until the writer makes room or the queue closes.
TEST(LineQueue, FullQueueDropsOffersAndHoldsResponses) {
  LineQueue q(512);
  for (int i = 0; i < 512; ++i) ASSERT_TRUE(q.TryPush("l\n"));
  EXPECT_FALSE(q.TryPush("event\n"));
  EXPECT_EQ(q.size(), 512u);

  std::stop_source never;
  std::thread waiter([&] { EXPECT_TRUE(q.Push("response\n", never.get_token())); });
  std::vector<std::string> batch;
  ASSERT_TRUE(q.TryPopBatch(batch, 3));  // at least one line, about 3 bytes
  EXPECT_EQ(batch.size(), 1u);
  waiter.join();
  batch.clear();
  ASSERT_TRUE(q.TryPopBatch(batch, 1 << 20));
  EXPECT_EQ(batch.size(), 512u);
  EXPECT_EQ(batch.back(), "response\n");
  EXPECT_FALSE(q.TryPopBatch(batch, 1 << 20));

  // Closing frees a waiting producer and ends the writer.
  for (int i = 0; i < 512; ++i) ASSERT_TRUE(q.TryPush("l\n"));
  std::thread blocked([&] { EXPECT_FALSE(q.Push("late\n", never.get_token())); });
  q.Close();
  blocked.join();
  EXPECT_FALSE(q.WaitReady());
  EXPECT_FALSE(q.TryPush("x\n"));

  // A stop request also frees a waiting producer.
  LineQueue full(1);
  ASSERT_TRUE(full.TryPush("a\n"));
  std::stop_source stop;
  std::thread stopped([&] { EXPECT_FALSE(full.Push("b\n", stop.get_token())); });
  stop.request_stop();
  stopped.join();
}

// A gathering writer wakes for the first line, then waits for more until
// half the queue is filled (long before its gathering time runs out here) or
// the queue closes.
TEST(LineQueue, GatheringWriterWakesAtHalfTheQueueOrClose) {
  constexpr auto kLong = std::chrono::hours(1);
  LineQueue q(8);
  // The producers start once the writer waits: a line that is already
  // queued when WaitReady begins leaves at once, ungathered.
  auto untilWriterWaits = [&] {
    while (!q.writerIdle()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  };
  std::thread producer([&] {
    untilWriterWaits();
    for (int i = 0; i < 4; ++i) {
      ASSERT_TRUE(q.TryPush("e\n"));
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
  });
  ASSERT_TRUE(q.WaitReady(kLong));
  std::vector<std::string> batch;
  ASSERT_TRUE(q.TryPopBatch(batch, 1 << 20));
  EXPECT_EQ(batch.size(), 4u);
  producer.join();

  std::thread closer([&] {
    untilWriterWaits();
    ASSERT_TRUE(q.TryPush("e\n"));
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
    q.Close();
  });
  EXPECT_FALSE(q.WaitReady(kLong));
  closer.join();
}

}  // namespace
}  // namespace tarnd::rpc
