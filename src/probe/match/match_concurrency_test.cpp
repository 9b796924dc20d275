// The matching core under concurrent senders, receivers, the sweeper and a
// consumer: every accepted probe yields exactly one result, whatever races.

#include <gtest/gtest.h>

#include <atomic>
#include <map>
#include <mutex>
#include <thread>
#include <vector>

#include "probe/errors.h"
#include "probe/match/match_core.h"
#include "probe/result.h"

namespace tarnd::probe {
namespace {

using namespace std::chrono_literals;
using Steady = std::chrono::steady_clock;

constexpr uint16_t kEchoID = 4242;

// Sequences registered so far, in order, for the receivers to answer. Only
// probes meant to be answered go in; the others are left to the sweeper.
class Feed {
 public:
  void Add(uint16_t seq) {
    std::lock_guard lock(mu_);
    seqs_.push_back(seq);
  }
  void Finish() { finished_ = true; }
  // The next sequence, waiting (yielding) while senders are still at work;
  // nullopt once everything was handed out.
  std::optional<uint16_t> Next() {
    for (;;) {
      bool finished = finished_.load();
      {
        std::lock_guard lock(mu_);
        if (next_ < seqs_.size()) return seqs_[next_++];
      }
      if (finished) return std::nullopt;
      std::this_thread::yield();
    }
  }

 private:
  std::mutex mu_;
  std::vector<uint16_t> seqs_;
  size_t next_ = 0;
  std::atomic<bool> finished_{false};
};

struct Harness {
  static constexpr int kSenders = 3;
  static constexpr int kReceivers = 2;

  Harness(size_t queue_capacity, std::chrono::nanoseconds grace)
      : results(std::make_shared<ResultQueue>(queue_capacity)),
        core(1ms, results, WallNow, grace) {
    core.start();
  }

  // Each sender registers up to `per_sender` echo probes: every 7th is
  // completed at once as a send failure, every 3rd (of the rest) gets a
  // short timeout and no answer, the others a long timeout and an answer.
  // Stops early when the core is closed.
  void StartSenders(int per_sender) {
    for (int s = 0; s < kSenders; ++s) {
      senders.emplace_back([this, s, per_sender] {
        for (int i = 0; i < per_sender; ++i) {
          Request req;
          req.Dst = *IpAddr::Parse("10.66.0.9");
          req.Tag = uint64_t(s) * 1'000'000 + i;
          const bool answered = i % 3 != 0;
          req.Timeout = answered ? std::chrono::nanoseconds(60s) : std::chrono::milliseconds(1 + i % 5);
          pendingPtr p = core.newPending(req);
          auto seq = core.addWithSeq(alloc, p, [](uint16_t v) { return echoKey(false, kEchoID, v); });
          if (!seq) {
            ASSERT_TRUE(seq.error().Is(kErrClosed)) << seq.error().message();
            return;
          }
          {
            std::lock_guard lock(mu);
            accepted.push_back(req.Tag);
          }
          if (i % 7 == 0) {
            answerInfo fail;
            fail.Kind = kKindError;
            fail.Err = Error("sendto: no buffer space available");
            core.complete(p, fail);
          } else if (answered) {
            feed.Add(*seq);
          }
        }
      });
    }
  }

  // Receivers answer what the feed hands them. Each receiver numbers its answers in ReplyTTL and signs them in Code, so the
  // consumer can check that one receiver's results keep their order.
  void StartReceivers() {
    for (int r = 0; r < kReceivers; ++r) {
      receivers.emplace_back([this, r] {
        int counter = 0;
        while (auto seq = feed.Next()) {
          answerInfo info;
          info.Kind = kKindReply;
          info.From = *IpAddr::Parse("10.66.0.9");
          info.Code = r;
          info.ReplyTTL = counter;
          const matchKey key = echoKey(false, kEchoID, *seq);
          if (core.answer({&key, 1}, info)) ++counter;
        }
      });
    }
  }

  void StartConsumer() {
    consumer = std::jthread([this](std::stop_token st) {
      while (auto r = results->Pop(st)) {
        std::lock_guard lock(mu);
        got.push_back(std::move(*r));
      }
    });
  }

  void JoinSenders() {
    senders.clear();
    feed.Finish();
  }

  size_t Got() {
    std::lock_guard lock(mu);
    return got.size();
  }

  bool WaitForResults(size_t n) {
    auto end = Steady::now() + 60s;
    while (Got() < n) {
      if (Steady::now() > end) return false;
      std::this_thread::sleep_for(1ms);
    }
    return true;
  }

  // Every accepted tag exactly once, nothing else; one receiver's answers
  // in the order it made them.
  void CheckExactlyOnce() {
    std::lock_guard lock(mu);
    std::map<uint64_t, int> count;
    for (const Result& r : got) ++count[r.Tag];
    EXPECT_EQ(got.size(), accepted.size());
    for (uint64_t tag : accepted) EXPECT_EQ(count[tag], 1) << "tag " << tag;
    std::map<int, int> last;
    for (const Result& r : got) {
      if (r.Kind != kKindReply) continue;
      auto [it, fresh] = last.emplace(r.Code, r.ReplyTTL);
      if (!fresh) {
        EXPECT_GT(r.ReplyTTL, it->second) << "receiver " << r.Code;
        it->second = r.ReplyTTL;
      }
    }
  }

  std::map<std::string, int> Kinds() {
    std::lock_guard lock(mu);
    std::map<std::string, int> kinds;
    for (const Result& r : got) ++kinds[r.Kind];
    return kinds;
  }

  std::shared_ptr<ResultQueue> results;
  seqAlloc alloc;
  Feed feed;
  std::mutex mu;
  std::vector<uint64_t> accepted;  // guarded by mu
  std::vector<Result> got;         // guarded by mu
  matchCore core;
  std::vector<std::jthread> senders, receivers;
  std::jthread consumer;
};

TEST(MatchConcurrencyTest, ExactlyOneResultPerProbe) {
  Harness h(64, 30s);  // a small queue: the outbox waits for the consumer often
  h.StartConsumer();
  h.StartReceivers();
  h.StartSenders(3000);
  h.JoinSenders();
  h.receivers.clear();
  ASSERT_TRUE(h.WaitForResults(h.accepted.size()));
  h.core.close();
  ASSERT_TRUE(h.core.waitDelivered(60s));
  h.consumer.request_stop();
  h.consumer.join();
  h.CheckExactlyOnce();
  auto kinds = h.Kinds();
  EXPECT_GT(kinds["reply"], 0);
  EXPECT_GT(kinds["timeout"], 0);
  EXPECT_GT(kinds["error"], 0);
  EXPECT_EQ(h.core.outstanding(), 0u);
}

TEST(MatchConcurrencyTest, CloseRacingSendersAndReceivers) {
  Harness h(64, 30s);
  h.StartConsumer();
  h.StartReceivers();
  h.StartSenders(10000);  // never more live probes than sequence numbers
  // Close while everyone is busy: some probes are refused, the others all
  // come back (answered, timed out, failed, or as "prober closed").
  while (h.Got() < 500) std::this_thread::sleep_for(1ms);
  h.core.close();
  h.JoinSenders();
  h.receivers.clear();
  ASSERT_TRUE(h.core.waitDelivered(60s));
  h.consumer.request_stop();
  h.consumer.join();
  h.CheckExactlyOnce();
  // Nothing arrives after the outbox stopped.
  const matchKey key = echoKey(false, kEchoID, 1);
  EXPECT_FALSE(h.core.answer({&key, 1}, answerInfo{}));
  EXPECT_EQ(h.results->size(), 0u);
}

TEST(MatchConcurrencyTest, AConsumerThatDoesNotReadBlocksNoReceiver) {
  Harness h(8, 50ms);  // nobody reads the queue of 8
  h.StartReceivers();
  h.StartSenders(2000);
  h.JoinSenders();
  h.receivers.clear();  // returns: answering never waited for the consumer
  h.core.close();
  ASSERT_TRUE(h.core.waitDelivered(60s));  // the grace ends the outbox
  EXPECT_EQ(h.results->size(), 8u);
}

}  // namespace
}  // namespace tarnd::probe
