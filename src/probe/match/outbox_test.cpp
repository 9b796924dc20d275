/*
 * Exercises the hand-over to a bounded ResultQueue through the public calls of outbox. Each test
 * fills the outbox with results tagged by push number, so a later drain shows order and loss at
 * once. The cases vary when the consumer reads, whether it closes its queue, and whether the task
 * was started. The counters are read once waitDone() has returned, or after every result has been
 * drained.
 */
#include "probe/match/outbox.h"

#include <gtest/gtest.h>

#include <thread>

namespace tarnd::probe {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

Result Tagged(uint64_t tag) {
  Result r;
  r.Tag = tag;
  r.Kind = "timeout";
  return r;
}

// Stops early when a pop yields nothing by its deadline, so a lost result shows up as a short
// vector and not as a hung test.
std::vector<uint64_t> DrainTags(ResultQueue& q, size_t n) {
  std::vector<uint64_t> tags;
  while (tags.size() < n) {
    auto r = q.PopUntil(std::stop_token{}, Clock::now() + 10s);
    if (!r) break;
    tags.push_back(r->Tag);
  }
  return tags;
}

TEST(OutboxTest, PushNeverWaitsForTheConsumerAndKeepsOrder) {
  auto q = std::make_shared<ResultQueue>(4);
  outbox out(q);
  out.start();
  constexpr int kN = 20000;
  for (int i = 0; i < kN; ++i) out.push(Tagged(i));  // returns although nobody reads
  auto tags = DrainTags(*q, kN);
  ASSERT_EQ(tags.size(), size_t{kN});
  for (int i = 0; i < kN; ++i) ASSERT_EQ(tags[i], uint64_t(i));
  out.close();
  EXPECT_TRUE(out.waitDone(10s));
  EXPECT_EQ(out.delivered(), uint64_t{kN});
}

TEST(OutboxTest, CloseDeliversWhatTheConsumerTakesWithinTheGrace) {
  auto q = std::make_shared<ResultQueue>(3);
  outbox out(q, 20ms);
  out.start();
  for (int i = 0; i < 10; ++i) out.push(Tagged(i));
  out.close();
  // The consumer never reads: the task gives up after the grace and drops
  // the rest; nothing arrives afterwards.
  ASSERT_TRUE(out.waitDone(10s));
  EXPECT_EQ(q->size(), 3u);
  out.push(Tagged(99));
  EXPECT_EQ(out.delivered(), 3u);
  // Tags 0 to 2 fill the queue of three, tags 3 to 9 are the seven dropped after the grace, and
  // the late push of 99 makes eight.
  EXPECT_EQ(out.dropped(), 8u);
  EXPECT_EQ(DrainTags(*q, 3), (std::vector<uint64_t>{0, 1, 2}));
  EXPECT_EQ(q->TryPop(), std::nullopt);
}

TEST(OutboxTest, CloseWithAReadingConsumerDeliversEverything) {
  auto q = std::make_shared<ResultQueue>(2);
  outbox out(q, 10s);
  out.start();
  for (int i = 0; i < 100; ++i) out.push(Tagged(i));
  out.close();
  auto tags = DrainTags(*q, 100);
  ASSERT_EQ(tags.size(), 100u);
  for (int i = 0; i < 100; ++i) EXPECT_EQ(tags[i], uint64_t(i));
  EXPECT_TRUE(out.waitDone(10s));
  EXPECT_EQ(out.dropped(), 0u);
}

TEST(OutboxTest, AConsumerThatClosesItsQueueBlocksNothing) {
  auto q = std::make_shared<ResultQueue>(1);
  outbox out(q);
  out.start();
  q->Close();
  for (int i = 0; i < 50; ++i) out.push(Tagged(i));
  out.close();
  ASSERT_TRUE(out.waitDone(10s));
  EXPECT_EQ(out.delivered() + out.dropped(), 50u);
  EXPECT_EQ(out.delivered(), 0u);
}

TEST(OutboxTest, NeverStartedDropsOnClose) {
  auto q = std::make_shared<ResultQueue>();
  outbox out(q);
  out.push(Tagged(1));
  // With no task running, close() itself has to account for the queued result, so a zero timeout
  // is enough below.
  out.close();
  EXPECT_TRUE(out.waitDone(0s));
  EXPECT_EQ(out.dropped(), 1u);
  EXPECT_EQ(q->size(), 0u);
}

}  // namespace
}  // namespace tarnd::probe
