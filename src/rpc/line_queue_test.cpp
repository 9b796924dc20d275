#include "rpc/line_queue.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <atomic>
#include <map>
#include <random>
#include <thread>

namespace tarnd::rpc {
namespace {

using namespace std::chrono_literals;
using Took = LineQueue::Took;
using Clock = LineQueue::Clock;

const Clock::time_point kT0 = Clock::time_point{} + 1h;

// Waits (bounded) until the writer task waits for lines.
void UntilWriterWaits(const LineQueue& q) {
  for (int i = 0; i < 10000 && !q.writerIdle(); ++i) std::this_thread::sleep_for(1ms);
}

// Events are offered and dropped when the queue is full; responses wait
// until the lease holder makes room or the queue closes.
TEST(LineQueue, FullQueueDropsOffersAndHoldsResponses) {
  LineQueue q(512);
  for (int i = 0; i < 512; ++i) ASSERT_EQ(q.Offer("l\n", kT0 + i * 1s, false), Took::kQueued);
  EXPECT_EQ(q.Offer("event\n", kT0 + 1000s, true), Took::kDropped);
  EXPECT_EQ(q.size(), 512u);

  std::stop_source never;
  std::thread waiter([&] { EXPECT_EQ(q.Push("response\n", never.get_token(), false), Took::kQueued); });
  ASSERT_TRUE(q.TakeLease());
  std::vector<std::string> batch;
  ASSERT_TRUE(q.PopBatch(batch, 3));  // at least one line, about 3 bytes
  EXPECT_EQ(batch.size(), 1u);
  waiter.join();
  batch.clear();
  ASSERT_TRUE(q.PopBatch(batch, 1 << 20));
  EXPECT_EQ(batch.size(), 512u);
  EXPECT_EQ(batch.back(), "response\n");
  EXPECT_FALSE(q.PopBatch(batch, 1 << 20));  // empty: the lease is given up
  EXPECT_TRUE(q.TakeLease());
  EXPECT_FALSE(q.PopBatch(batch, 1 << 20));

  // Closing frees a waiting producer and ends the writer.
  for (int i = 0; i < 512; ++i) ASSERT_EQ(q.Offer("l\n", kT0, false), Took::kQueued);
  std::thread blocked([&] { EXPECT_EQ(q.Push("late\n", never.get_token(), true), Took::kDropped); });
  q.Close();
  blocked.join();
  EXPECT_FALSE(q.AwaitTurn());
  EXPECT_FALSE(q.TakeLease());
  EXPECT_EQ(q.Offer("x\n", kT0 + 2000s, true), Took::kDropped);

  // A stop request also frees a waiting producer.
  LineQueue full(1);
  ASSERT_EQ(full.Offer("a\n", kT0, false), Took::kQueued);
  std::stop_source stop;
  std::thread stopped([&] { EXPECT_EQ(full.Push("b\n", stop.get_token(), true), Took::kDropped); });
  stop.request_stop();
  stopped.join();
}

// Who writes a line: its producer, when nobody writes, nothing waits and,
// for an event, it is a lone one; otherwise whoever holds the lease, or the
// writer task. Each step continues from the state the one before left.
TEST(LineQueue, ProducerWritesALoneLineItself) {
  LineQueue q(8);
  std::stop_source never;
  std::vector<std::string> out;
  auto drain = [&] {  // the lease holder writes everything
    while (q.PopBatch(out, 1 << 20)) {
    }
  };
  EXPECT_EQ(q.Offer("e1\n", kT0, true), Took::kWrite);
  EXPECT_EQ(q.Offer("e2\n", kT0 + 5s, true), Took::kQueued);  // lone, but the lease is taken
  EXPECT_EQ(q.Push("r1\n", never.get_token(), true), Took::kQueued);
  drain();
  EXPECT_EQ(out, (std::vector<std::string>{"e1\n", "e2\n", "r1\n"}));

  // Within kStreamGap of the one before: a stream, left to the writer.
  EXPECT_EQ(q.Offer("e3\n", kT0 + 5s + 500us, true), Took::kQueued);
  // Lone again, but e3 waits: behind it.
  EXPECT_EQ(q.Offer("e4\n", kT0 + 6s, true), Took::kQueued);
  // A response takes the free lease and writes what waits ahead of it.
  EXPECT_EQ(q.Push("r2\n", never.get_token(), true), Took::kWrite);
  out.clear();
  drain();
  EXPECT_EQ(out, (std::vector<std::string>{"e3\n", "e4\n", "r2\n"}));

  // A descriptor that could wait: never the producer.
  EXPECT_EQ(q.Offer("e5\n", kT0 + 7s, false), Took::kQueued);
  EXPECT_EQ(q.Push("r3\n", never.get_token(), false), Took::kQueued);
  EXPECT_EQ(q.size(), 2u);
}

// A producer that cannot write without waiting hands the rest of its batch
// to the writer task, in front of what was queued meanwhile.
TEST(LineQueue, HandOverLeavesTheRestToTheWriterInOrder) {
  LineQueue q(8);
  std::vector<std::string> written;
  std::thread writer([&] {
    std::vector<std::string> batch;
    while (q.AwaitTurn(1h)) {
      while (q.PopBatch(batch, 1 << 20)) {
      }
      written.insert(written.end(), batch.begin(), batch.end());
      batch.clear();
    }
  });
  UntilWriterWaits(q);
  ASSERT_EQ(q.Offer("first\n", kT0, true), Took::kWrite);
  std::vector<std::string> mine;
  ASSERT_TRUE(q.PopBatch(mine, 1 << 20));
  ASSERT_EQ(q.Offer("second\n", kT0 + 1s, true), Took::kQueued);
  q.HandOver("st\n");  // "fir" went out
  for (int i = 0; i < 10000 && q.size() > 0; ++i) std::this_thread::sleep_for(1ms);
  q.Close();
  writer.join();
  EXPECT_EQ(written, (std::vector<std::string>{"st\n", "second\n"}));
}

// The writer gathers a stream until half the queue is filled (long before
// its gathering time runs out here) or the queue closes; a lone line it
// takes at once.
TEST(LineQueue, WriterGathersStreamsOnly) {
  constexpr auto kLong = std::chrono::hours(1);
  LineQueue q(8);
  std::vector<std::string> batch;
  // Lone, on a descriptor its producer cannot write: taken at once. (Were
  // it gathered, only the close after it would end the wait.)
  std::thread lone([&] {
    UntilWriterWaits(q);
    ASSERT_EQ(q.Offer("e\n", kT0, false), Took::kQueued);
  });
  ASSERT_TRUE(q.AwaitTurn(kLong));
  lone.join();
  ASSERT_TRUE(q.PopBatch(batch, 1 << 20));
  EXPECT_EQ(batch.size(), 1u);
  EXPECT_FALSE(q.PopBatch(batch, 1 << 20));

  std::thread stream([&] {
    UntilWriterWaits(q);
    for (int i = 1; i <= 4; ++i) {
      ASSERT_EQ(q.Offer("e\n", kT0 + i * 100us, true), Took::kQueued);
      std::this_thread::sleep_for(5ms);
    }
  });
  ASSERT_TRUE(q.AwaitTurn(kLong));
  batch.clear();
  ASSERT_TRUE(q.PopBatch(batch, 1 << 20));
  EXPECT_EQ(batch.size(), 4u);
  stream.join();
  EXPECT_FALSE(q.PopBatch(batch, 1 << 20));

  std::thread closer([&] {
    UntilWriterWaits(q);
    ASSERT_EQ(q.Offer("e\n", kT0 + 500us, true), Took::kQueued);
    std::this_thread::sleep_for(5ms);
    q.Close();
  });
  EXPECT_FALSE(q.AwaitTurn(kLong));
  closer.join();
}

// Producers on several threads, each offering events and pushing responses
// in its own order, writing themselves when they get the lease and giving
// up part of a batch at random (a descriptor that is full), with a writer
// task for the rest: every response arrives, nothing arrives twice, and each
// producer's lines arrive in its order.
TEST(LineQueue, ConcurrentProducersKeepTheirOrder) {
  constexpr int kProducers = 4;
  constexpr int kLines = 3000;
  LineQueue q(64);
  std::mutex out_mu;
  std::string wire;  // what reached the descriptor, in order
  auto write = [&](std::string_view s) {
    std::lock_guard lock(out_mu);
    wire.append(s);
  };
  auto join = [](std::vector<std::string>& b) {
    std::string s;
    for (auto& l : b) s += l;
    b.clear();
    return s;
  };
  std::thread writer([&] {
    std::vector<std::string> batch;
    while (q.AwaitTurn(200us)) {
      while (q.PopBatch(batch, 256)) write(join(batch));
    }
  });
  std::stop_source never;
  std::vector<std::thread> producers;
  for (int p = 0; p < kProducers; ++p) {
    producers.emplace_back([&, p] {
      std::mt19937 rng(p);
      for (int n = 0; n < kLines; ++n) {
        std::string line = fmt::format("{} {} {}\n", p, n, n % 3 == 0 ? 'r' : 'e');
        Took took = n % 3 == 0 ? q.Push(line, never.get_token(), true)
                               : q.Offer(line, Clock::now(), true);
        if (took != Took::kWrite) continue;
        std::vector<std::string> batch;
        if (!q.PopBatch(batch, 256)) continue;
        std::string buf = join(batch);
        size_t n_out = rng() % 4 == 0 ? rng() % buf.size() : buf.size();
        write(std::string_view(buf).substr(0, n_out));
        q.HandOver(buf.substr(n_out));
      }
    });
  }
  for (auto& t : producers) t.join();
  for (int i = 0; i < 10000 && q.size() > 0; ++i) std::this_thread::sleep_for(1ms);
  ASSERT_TRUE(q.TakeLease());  // the writer has let go: everything is out
  q.Close();
  writer.join();

  std::map<int, int> last;
  std::map<int, int> responses;
  size_t start = 0;
  for (size_t nl; (nl = wire.find('\n', start)) != std::string::npos; start = nl + 1) {
    int p = -1, n = -1;
    char kind = 0;
    ASSERT_EQ(std::sscanf(wire.c_str() + start, "%d %d %c", &p, &n, &kind), 3)
        << wire.substr(start, nl - start);
    ASSERT_TRUE(last.find(p) == last.end() || n > last[p]) << p << " " << n << " after " << last[p];
    last[p] = n;
    responses[p] += kind == 'r';
  }
  EXPECT_EQ(start, wire.size());
  for (int p = 0; p < kProducers; ++p) EXPECT_EQ(responses[p], (kLines + 2) / 3) << p;
}

}  // namespace
}  // namespace tarnd::rpc
