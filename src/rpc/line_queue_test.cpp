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

}  // namespace
}  // namespace tarnd::rpc
