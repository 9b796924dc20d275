#include "probe/match/match_core.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>

#include "probe/errors.h"
#include "probe/options.h"
#include "probe/result.h"

// GCC 12 warns about members left out of designated initializers, which is
// exactly what these tables rely on (every other field keeps its default).
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

namespace tarnd::probe {
namespace {

using namespace std::chrono_literals;
using std::chrono::nanoseconds;
using Steady = std::chrono::steady_clock;

// The text must be a valid address: the parse result is dereferenced without a check.
IpAddr A(std::string_view s) { return *IpAddr::Parse(s); }

// A wall clock that moves only when told to.
struct FakeClock {
  // Atomic, so that the core's own threads can read the time while the test thread advances it.
  std::atomic<int64_t> ns{1'700'000'000'000'000'000};
  WallTime Now() const { return WallTime(nanoseconds(ns.load())); }
  void Advance(nanoseconds d) { ns += d.count(); }
};

// Fixture with a started core, a late window of 2 s unless a derived class passes another, and an
// outbox grace of 10 s. With the default 1 s timeout of Echo(), a probe's final deadline is 3 s
// after it was sent.
class MatchCoreTest : public ::testing::Test {
 protected:
  explicit MatchCoreTest(nanoseconds late = 2s)
      : results_(std::make_shared<ResultQueue>()),
        core_(late, results_, [this] { return clock_.Now(); }, 10s) {
    core_.start();
  }
  // Tests that leave thousands of probes behind do not wait out the grace.
  ~MatchCoreTest() override { results_->Close(); }

  // A registered echo probe with the given tag and sequence.
  pendingPtr Echo(uint64_t tag, uint16_t seq, nanoseconds timeout = 1s) {
    // The keys must be set before add(), which registers whatever p->keys holds at that moment.
    // The check is an EXPECT because a gtest ASSERT cannot be used in a function that returns a
    // value.
    Request req;
    req.Dst = A("192.0.2.1");
    req.TTL = 7;
    req.Tag = tag;
    req.Timeout = timeout;
    pendingPtr p = core_.newPending(std::move(req));
    p->keys = {echoKey(false, 100, seq)};
    EXPECT_TRUE(core_.add(p));
    return p;
  }

  // A reply read `after` later than the fake clock's present time. For a probe registered at the
  // same fake instant, `after` is therefore the expected round trip, without advancing the clock.
  answerInfo Reply(nanoseconds after, const IpAddr& from = A("192.0.2.1")) {
    answerInfo info;
    info.Kind = kKindReply;
    info.From = from;
    info.At = clock_.Now() + after;
    return info;
  }

  // Waits up to 10 s of real time and is empty when nothing came, so a lost result fails a test
  // instead of hanging it.
  std::optional<Result> Next() { return results_->PopUntil(std::stop_token{}, Steady::now() + 10s); }
  // True when no result is waiting. Only meaningful after every delivery
  // that could have produced one has returned.
  bool NothingPending() {
    // The 20 ms are spent in full whenever the queue stays empty, so each successful call slows
    // its test by that much.
    return !results_->PopUntil(std::stop_token{}, Steady::now() + 20ms).has_value();
  }

  // Declaration order matters: the core's clock function reads clock_ through `this`, so clock_
  // must be constructed before core_ and outlive it. Members are destroyed in reverse, which ends
  // the core first.
  FakeClock clock_;
  std::shared_ptr<ResultQueue> results_;
  matchCore core_;
};

TEST_F(MatchCoreTest, ReplyBecomesOneResult) {
  pendingPtr p = Echo(42, 1);
  answerInfo info = Reply(25ms);
  info.Code = 0;
  info.ReplyTTL = 58;
  info.MPLS = {16};
  const matchKey keys[] = {echoKey(false, 100, 1)};
  EXPECT_TRUE(core_.answer(keys, info));
  auto r = Next();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->Tag, 42u);
  EXPECT_EQ(r->TTL, 7);
  EXPECT_EQ(r->Kind, "reply");
  EXPECT_EQ(r->From, A("192.0.2.1"));
  EXPECT_EQ(r->RTT, 25ms);
  EXPECT_FALSE(r->Late);
  EXPECT_EQ(r->ReplyTTL, 58);
  EXPECT_EQ(r->MPLS, std::vector<int>{16});
  EXPECT_EQ(r->Sent, p->sent);
  EXPECT_FALSE(r->Err);
  // The same answer again, or one for a key nobody holds, is unmatched.
  EXPECT_FALSE(core_.answer(keys, info));
  EXPECT_EQ(core_.unmatched(), 1u);
  EXPECT_FALSE(core_.busy(keys[0]));
  EXPECT_EQ(core_.outstanding(), 0u);
}

// A receiver's batch hands its answers over together, in order, when it
// ends; a nested batch holds nothing of its own; close() on the holding
// thread delivers what it held instead of waiting for itself.
TEST_F(MatchCoreTest, BatchHoldsAnswersUntilItEnds) {
  std::vector<pendingPtr> ps;
  // Tags 10, 11 and 12 on sequences 20, 21 and 22; the two ranges differ so that a mix-up of tag
  // and sequence would show.
  for (uint16_t i = 0; i < 3; ++i) ps.push_back(Echo(10 + i, 20 + i));
  {
    matchCore::batch outer(core_);
    {
      matchCore::batch inner(core_);
      matchKey k = echoKey(false, 100, 20);
      EXPECT_TRUE(core_.answer({&k, 1}, Reply(1ms)));
    }
    matchKey k = echoKey(false, 100, 21);
    EXPECT_TRUE(core_.answer({&k, 1}, Reply(1ms)));
    // The inner batch has ended by now, yet its answer must still be invisible: the outer batch
    // holds both results until its own scope closes.
    EXPECT_TRUE(NothingPending());
  }
  for (uint64_t tag : {10, 11}) {
    auto r = Next();
    ASSERT_TRUE(r);
    EXPECT_EQ(r->Tag, tag);
    EXPECT_EQ(r->Kind, kKindReply);
  }
  {
    matchCore::batch held(core_);
    matchKey k = echoKey(false, 100, 22);
    EXPECT_TRUE(core_.answer({&k, 1}, Reply(1ms)));
    // The probe was answered before the close, so it must come out as a reply and not as the
    // "error" that close() gives to outstanding probes.
    core_.close();
  }
  auto r = Next();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->Tag, 12u);
  EXPECT_EQ(r->Kind, kKindReply);
}

// The kernel stamp replaces our own reading d only when it lies between the send and d + d/1000 +
// 1 ms. For d = 10 ms the upper bound is 11.01 ms: a stamp exactly there is used, one nanosecond
// more falls back to 10 ms.
TEST_F(MatchCoreTest, RoundTripTimePrefersABelievableKernelStamp) {
  struct Case {
    nanoseconds at;     // our reading, after sent; <0: none (now)
    nanoseconds stamp;  // kernel stamp after sent; 0: none
    nanoseconds want;
  };
  const Case cases[] = {
      {10ms, 0ns, 10ms},
      {10ms, 9ms, 9ms},
      {10ms, 10ms + 10us + 1ms, 10ms + 10us + 1ms},       // within d + d/1000 + 1 ms
      {10ms, 10ms + 10us + 1ms + 1ns, 10ms},              // later than our reading: ignored
      {10ms, -1ms, 10ms},                                 // before the send: ignored
      {-1ns, 0ns, 3ms},                                   // no reading: the clock at delivery
      {-5ms - 1ns, 0ns, 0ns},                             // a reading before the send: 0
  };
  uint16_t seq = 0;
  for (const Case& c : cases) {
    pendingPtr p = Echo(seq, seq);
    answerInfo info = Reply(0ns);
    // Exactly -1ns is the marker for "no reading". The last case needs a different negative value,
    // -5ms - 1ns, so that it goes down the other branch and sets a real reading before the send.
    if (c.at == -1ns) {
      info.At = WallTime();
      // Advanced after the probe was registered, so the time of delivery is 3 ms after p->sent.
      // Later cases are unaffected because their times are relative to their own p->sent.
      clock_.Advance(3ms);
    } else {
      info.At = p->sent + c.at;
    }
    if (c.stamp != 0ns) info.Stamp = p->sent + c.stamp;
    const matchKey key = echoKey(false, 100, seq);
    ASSERT_TRUE(core_.answer({&key, 1}, info));
    auto r = Next();
    ASSERT_TRUE(r);
    EXPECT_EQ(r->RTT, c.want) << "case " << seq;
    ++seq;
  }
}

// With a timeout of 1 s, an answer at exactly 1 s is on time and one at 1 s + 1 ns is late. A
// non-zero ambiguousAfter makes answers late from that age on, inclusive: 300 ms passes a limit of
// 400 ms, 400 ms does not. `sole` lifts that limit but not the timeout, so 1500 ms is late even
// then.
TEST_F(MatchCoreTest, LateAndAmbiguousAnswers) {
  struct Case {
    nanoseconds rtt;
    nanoseconds ambiguous_after;
    bool sole;
    bool late;
  };
  const Case cases[] = {
      {999ms, 0ns, false, false}, {1s, 0ns, false, false},   {1s + 1ns, 0ns, false, true},
      {2500ms, 0ns, false, true}, {300ms, 400ms, false, false}, {400ms, 400ms, false, true},
      {400ms, 400ms, true, false}, {1500ms, 400ms, true, true},
  };
  uint16_t seq = 0;
  for (const Case& c : cases) {
    pendingPtr p = Echo(seq, seq, 1s);
    p->ambiguousAfter = c.ambiguous_after;
    p->sole = c.sole;
    answerInfo info = Reply(0ns);
    info.At = p->sent + c.rtt;
    const matchKey key = echoKey(false, 100, seq);
    ASSERT_TRUE(core_.answer({&key, 1}, info));
    auto r = Next();
    ASSERT_TRUE(r);
    EXPECT_EQ(r->Late, c.late) << "case " << seq;
    ++seq;
  }
}

TEST_F(MatchCoreTest, UnansweredProbeTimesOutAtFinalNotAtItsTimeout) {
  pendingPtr p = Echo(7, 1, 1s);
  // 1 s of timeout plus the fixture's 2 s late window. The sweeps below look at 1 s, at 3 s - 1 ns
  // and at exactly 3 s; only the last delivers, as a deadline equal to `now` counts as reached.
  EXPECT_EQ(p->final, p->sent + 3s);
  clock_.Advance(1s);
  core_.sweep(clock_.Now());
  EXPECT_TRUE(NothingPending());
  // Still matchable, and late.
  clock_.Advance(2s - 1ns);
  core_.sweep(clock_.Now());
  EXPECT_TRUE(core_.busy(echoKey(false, 100, 1)));
  clock_.Advance(1ns);
  core_.sweep(clock_.Now());
  auto r = Next();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->Tag, 7u);
  EXPECT_EQ(r->Kind, "timeout");
  // No answer arrived, so the result has no sender and no round trip, and it is not marked late
  // although the late window has passed.
  EXPECT_FALSE(r->From.valid());
  EXPECT_EQ(r->RTT, 0ns);
  EXPECT_FALSE(r->Late);
  // The reply that comes after the timeout was delivered is unmatched.
  const matchKey key = echoKey(false, 100, 1);
  EXPECT_FALSE(core_.answer({&key, 1}, Reply(0ns)));
  EXPECT_EQ(core_.unmatched(), 1u);
}

TEST_F(MatchCoreTest, SweepDeliversInDeadlineOrder) {
  // Registered in this order, one microsecond apart; one with a shorter
  // timeout overtakes the others.
  for (uint16_t i = 0; i < 50; ++i) {
    // Probe 30 is sent at 30 us and is final at 2.5 s + 30 us, before probe 0 at 3 s. The others
    // keep their order because each is sent 1 us after the one before it.
    Echo(i, i, i == 30 ? 500ms : 1s);
    clock_.Advance(1us);
  }
  // Past every final deadline, so a single sweep has to deliver all 50 and the order comes from
  // the heap alone.
  clock_.Advance(10s);
  core_.sweep(clock_.Now());
  std::vector<uint64_t> tags;
  for (int i = 0; i < 50; ++i) tags.push_back(Next()->Tag);
  std::vector<uint64_t> want = {30};
  for (uint64_t i = 0; i < 50; ++i) {
    if (i != 30) want.push_back(i);
  }
  EXPECT_EQ(tags, want);
}

// Answers run against the order of registration, from 99 down to 0, so results that came out in
// registration order would fail the test.
TEST_F(MatchCoreTest, AnsweredResultsArriveInAnswerOrder) {
  for (uint16_t i = 0; i < 100; ++i) Echo(i, i);
  for (int i = 99; i >= 0; --i) {
    const matchKey key = echoKey(false, 100, static_cast<uint16_t>(i));
    ASSERT_TRUE(core_.answer({&key, 1}, Reply(1ms)));
  }
  for (int i = 99; i >= 0; --i) EXPECT_EQ(Next()->Tag, uint64_t(i));
}

TEST_F(MatchCoreTest, KeyInUseRegistersNothing) {
  pendingPtr a = Echo(1, 5);
  Request req;
  req.Dst = A("192.0.2.1");
  req.Timeout = 1s;
  pendingPtr b = core_.newPending(req);
  // The free key 6 comes before the held key 5 on purpose: a registration that inserted keys as it
  // went would leave 6 behind when it failed on 5.
  b->keys = {echoKey(false, 100, 6), echoKey(false, 100, 5)};
  auto r = core_.add(b);
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().Is(kErrKeyInUse));
  EXPECT_EQ(r.error().message(), "probe: key in use");
  EXPECT_FALSE(core_.busy(echoKey(false, 100, 6)));
  EXPECT_EQ(core_.outstanding(), 1u);
}

TEST_F(MatchCoreTest, TwoErrorsForOneUdpProbe) {
  Request req;
  req.Dst = A("192.0.2.1");
  req.Timeout = 1s;
  req.Tag = 9;
  pendingPtr p = core_.newPending(req);
  // The key has 0 in its last field while the quote below carries a checksum of 0x1234. The match
  // shows that quoteKeys() also yields the key with 0, which is how a probe that did not fix its
  // checksum is found.
  p->keys = {udpKey(req.Dst, 40000, 33434, 0)};
  ASSERT_TRUE(core_.add(p));
  quoteFields q{.Dst = req.Dst, .Proto = 17, .ID = 3, .Transport = 8, .SrcPort = 40000,
                .DstPort = 33434, .UDPChecksum = 0x1234};
  answerInfo info = Reply(5ms, A("10.66.0.1"));
  info.Kind = kKindTTL;
  const auto keys = quoteKeys(q);
  EXPECT_TRUE(core_.answer(keys, info));
  // The first error took the probe and released its key, so a second one for the same packet
  // counts as unmatched and yields no second result.
  EXPECT_FALSE(core_.answer(keys, info));
  EXPECT_EQ(core_.unmatched(), 1u);
  auto r = Next();
  EXPECT_EQ(r->Kind, "ttl");
  EXPECT_EQ(r->From, A("10.66.0.1"));
  EXPECT_TRUE(NothingPending());
}

// Echo keys hold no destination, so the key alone cannot tell two targets apart; checkDst adds a
// comparison with the quoted one. A refused answer counts as unmatched but leaves the probe
// registered, which is why the second attempt can still succeed.
TEST_F(MatchCoreTest, CheckDstRefusesAnotherQuotedDestination) {
  pendingPtr p = Echo(3, 8);
  p->checkDst = true;
  const matchKey key = echoKey(false, 100, 8);
  answerInfo info = Reply(1ms, A("10.66.0.1"));
  info.Kind = kKindTTL;
  info.QuotedDst = A("192.0.2.99");
  EXPECT_FALSE(core_.answer({&key, 1}, info));
  EXPECT_EQ(core_.unmatched(), 1u);
  info.QuotedDst = A("::ffff:192.0.2.1");  // the same destination, mapped
  EXPECT_TRUE(core_.answer({&key, 1}, info));
  EXPECT_EQ(Next()->Tag, 3u);
}

TEST_F(MatchCoreTest, AnswerTakesTheFirstKeyWithALiveProbe) {
  const IpAddr d = A("192.0.2.1");
  Request req;
  req.Dst = d;
  req.Timeout = 1s;
  req.Tag = 1;
  pendingPtr classic = core_.newPending(req);
  classic->keys = {udpKey(d, 1, 2, 0)};
  ASSERT_TRUE(core_.add(classic));
  req.Tag = 2;
  pendingPtr paris = core_.newPending(req);
  // The second key is 0x10000 + 77 = 0x1004D, outside the 16-bit range of checksums, so an
  // identification of 77 and a checksum of 77 stay different keys.
  paris->keys = {udpKey(d, 1, 2, 77), udpKey(d, 1, 2, kIPIDKeyBase + 77)};
  ASSERT_TRUE(core_.add(paris));
  // A router that rewrote the checksum: the identification still finds it.
  quoteFields q{.Dst = d, .Proto = 17, .ID = 77, .Transport = 8, .SrcPort = 1, .DstPort = 2,
                .UDPChecksum = 5};
  // Both probes fit this quote: paris by identification 77, classic by the key with 0. Tag 2 shows
  // that the more specific key is tried first; the same quote then reaches classic once paris is
  // gone.
  ASSERT_TRUE(core_.answer(quoteKeys(q), Reply(1ms)));
  EXPECT_EQ(Next()->Tag, 2u);
  EXPECT_FALSE(core_.busy(udpKey(d, 1, 2, 77)));  // every key of the probe is released
  ASSERT_TRUE(core_.answer(quoteKeys(q), Reply(1ms)));
  EXPECT_EQ(Next()->Tag, 1u);
}

TEST_F(MatchCoreTest, CompleteDeliversOnceAndRunsReleaseFirst) {
  pendingPtr p = Echo(5, 1);
  std::atomic<int> released{0};
  // The hook runs inside complete(), on this thread. An empty queue at that point shows that what
  // the probe held is given back before the consumer can react to its result.
  p->release = [&] {
    EXPECT_EQ(results_->size(), 0u);  // before the result exists
    ++released;
  };
  answerInfo fail;
  fail.Kind = kKindError;
  fail.Err = Error("sendto: network is unreachable");
  EXPECT_TRUE(core_.complete(p, fail));
  EXPECT_FALSE(core_.complete(p, fail));
  const matchKey key = echoKey(false, 100, 1);
  EXPECT_FALSE(core_.answer({&key, 1}, Reply(1ms)));
  auto r = Next();
  EXPECT_EQ(r->Kind, "error");
  EXPECT_EQ(r->Err->message(), "sendto: network is unreachable");
  EXPECT_FALSE(r->From.valid());
  EXPECT_EQ(released.load(), 1);

  pendingPtr q = Echo(6, 2);
  answerInfo bare;
  bare.Kind = kKindError;
  // An error answer without an Err still has to give the consumer something to read, so a fixed
  // text is filled in.
  EXPECT_TRUE(core_.complete(q, bare));
  EXPECT_EQ(Next()->Err->message(), "probe: unknown error");
}

TEST_F(MatchCoreTest, CloseDeliversOutstandingAsErrors) {
  for (uint16_t i = 0; i < 3; ++i) Echo(i, i);
  core_.close();
  EXPECT_TRUE(core_.isClosed());
  std::vector<uint64_t> tags;
  for (int i = 0; i < 3; ++i) {
    auto r = Next();
    ASSERT_TRUE(r);
    EXPECT_EQ(r->Kind, "error");
    EXPECT_TRUE(r->Err->Is(kErrClosed));
    EXPECT_EQ(r->Err->message(), "probe: prober closed");
    tags.push_back(r->Tag);
  }
  // Sorted because the test makes no demand on the order in which close() delivers.
  std::sort(tags.begin(), tags.end());
  EXPECT_EQ(tags, (std::vector<uint64_t>{0, 1, 2}));
  EXPECT_TRUE(core_.waitDelivered(10s));

  Request req;
  req.Dst = A("192.0.2.1");
  pendingPtr late = core_.newPending(req);
  late->keys = {echoKey(false, 100, 9)};
  auto added = core_.add(late);
  ASSERT_FALSE(added);
  EXPECT_TRUE(added.error().Is(kErrClosed));
  const matchKey key = echoKey(false, 100, 0);
  EXPECT_FALSE(core_.answer({&key, 1}, Reply(1ms)));
  seqAlloc alloc;
  // A closed core must be reported as kErrClosed here too, not retried like a key conflict or
  // reported as a shortage of numbers.
  auto seq = core_.addWithSeq(alloc, late, [](uint16_t s) { return echoKey(false, 100, s); });
  ASSERT_FALSE(seq);
  EXPECT_TRUE(seq.error().Is(kErrClosed));
  EXPECT_TRUE(NothingPending());
}

class LateWindowOffTest : public MatchCoreTest {
 protected:
  // A negative setting turns the late window off: the effective value is zero, so the final
  // deadline equals the timeout.
  LateWindowOffTest() : MatchCoreTest(EffectiveLateWindow(-1s)) {}
};

TEST_F(LateWindowOffTest, TimesOutExactlyAtItsTimeout) {
  pendingPtr p = Echo(1, 1, 1s);
  EXPECT_EQ(p->final, p->sent + 1s);
  clock_.Advance(1s);
  core_.sweep(clock_.Now());
  EXPECT_EQ(Next()->Kind, "timeout");
}

// Runs on the default wall clock and never calls sweep(), so both results depend on the core's own
// task waking in time.
TEST(MatchCoreSweeperTest, SweeperDeliversTimeoutsOnItsOwn) {
  auto results = std::make_shared<ResultQueue>();
  matchCore core(0ns, results);
  core.start();
  Request req;
  req.Dst = A("192.0.2.1");
  // Registered first with the longer timeout, so the sweeper may already be waiting for this
  // deadline when the 1 ms probe arrives.
  req.Timeout = 30ms;
  req.Tag = 1;
  pendingPtr slow = core.newPending(req);
  slow->keys = {echoKey(false, 1, 1)};
  ASSERT_TRUE(core.add(slow));
  // A later probe with an earlier deadline wakes the sweeper sooner.
  req.Timeout = 1ms;
  req.Tag = 2;
  pendingPtr fast = core.newPending(req);
  fast->keys = {echoKey(false, 1, 2)};
  ASSERT_TRUE(core.add(fast));
  auto first = results->PopUntil(std::stop_token{}, Steady::now() + 10s);
  auto second = results->PopUntil(std::stop_token{}, Steady::now() + 10s);
  ASSERT_TRUE(first && second);
  EXPECT_EQ(first->Tag, 2u);
  EXPECT_EQ(second->Tag, 1u);
  EXPECT_EQ(second->Kind, "timeout");
}

// Probes answered before their deadline never wake the sweeper, also when
// each round of them starts on an empty core (the first becomes the
// earliest deadline) and leaves it empty again: it sleeps until a probe that
// is still pending is due, and only then wakes.
TEST(MatchCoreSweeperTest, AnsweredProbesLeaveTheSweeperAsleep) {
  auto results = std::make_shared<ResultQueue>();
  matchCore core(0ns, results);
  core.start();
  uint64_t tag = 0;
  auto add = [&](nanoseconds timeout) {
    Request req;
    req.Dst = A("192.0.2.1");
    req.Timeout = timeout;
    req.Tag = ++tag;
    pendingPtr p = core.newPending(req);
    p->keys = {echoKey(false, 1, static_cast<uint16_t>(tag))};
    EXPECT_TRUE(core.add(p));
    return p->keys[0];
  };
  answerInfo reply;
  reply.Kind = kKindReply;
  reply.From = A("192.0.2.1");
  for (int round = 0; round < 5; ++round) {
    std::vector<matchKey> keys;
    for (int i = 0; i < 3; ++i) keys.push_back(add(20ms));
    for (const matchKey& k : keys) ASSERT_TRUE(core.answer({&k, 1}, reply));
    for (int i = 0; i < 3; ++i) {
      auto r = results->PopUntil(std::stop_token{}, Steady::now() + 10s);
      ASSERT_TRUE(r && r->Kind == "reply");
    }
    // Rounds of probes come apart: the round's deadlines pass meanwhile.
    std::this_thread::sleep_for(30ms);
  }
  // Due after every deadline above: once it is delivered, each of those has
  // passed, and none of them may have woken the sweeper.
  add(100ms);
  auto last = results->PopUntil(std::stop_token{}, Steady::now() + 10s);
  ASSERT_TRUE(last);
  EXPECT_EQ(last->Kind, "timeout");
  EXPECT_EQ(core.sweeperWakes(), 1u);
  EXPECT_EQ(core.outstanding(), 0u);
}

// --- number allocation -------------------------------------------------

class SeqAllocTest : public MatchCoreTest {
 protected:
  pendingPtr Fresh(uint64_t tag) {
    Request req;
    req.Dst = A("192.0.2.1");
    req.Timeout = 1s;
    req.Tag = tag;
    return core_.newPending(req);
  }
  static matchKey Key(uint16_t s) { return echoKey(false, 100, s); }
};

TEST_F(SeqAllocTest, TakeWrapsAndSkipsWhatIsNotFree) {
  seqAlloc alloc(65534);
  std::vector<uint16_t> got;
  // Starting at 65534, the search passes 65535, wraps to 0, which the predicate refuses, and goes
  // on with 1 and 2.
  for (int i = 0; i < 4; ++i) got.push_back(*alloc.take([](uint16_t v) { return v != 0; }));
  EXPECT_EQ(got, (std::vector<uint16_t>{65534, 65535, 1, 2}));
  int calls = 0;
  // With nothing free, each of the 65536 values is tested once before take() gives up, so
  // exhaustion ends the search instead of looping.
  EXPECT_EQ(alloc.take([&](uint16_t) { return ++calls, false; }), std::nullopt);
  EXPECT_EQ(calls, 65536);
}

TEST_F(SeqAllocTest, AddWithSeqSkipsLiveProbesAndWraps) {
  seqAlloc alloc(65535);
  pendingPtr held = Fresh(0);
  held->keys = {Key(0)};
  ASSERT_TRUE(core_.add(held));
  auto a = core_.addWithSeq(alloc, Fresh(1), Key);
  auto b = core_.addWithSeq(alloc, Fresh(2), Key);
  ASSERT_TRUE(a && b);
  EXPECT_EQ(*a, 65535);
  EXPECT_EQ(*b, 1);  // 0 is held
  EXPECT_TRUE(core_.busy(Key(1)));
}

TEST_F(SeqAllocTest, ExhaustionIsAnErrorAndFreedNumbersComeBack) {
  seqAlloc alloc;
  std::vector<pendingPtr> all;
  // Fills the whole 16-bit space, 0 included. Afterwards only the number released by an answer,
  // 1234, can be handed out, wherever the allocator's position stands.
  for (int i = 0; i < 65536; ++i) {
    all.push_back(Fresh(i));
    ASSERT_TRUE(core_.addWithSeq(alloc, all.back(), Key));
  }
  auto full = core_.addWithSeq(alloc, Fresh(99), Key);
  ASSERT_FALSE(full);
  EXPECT_EQ(full.error().message(), "probe: every sequence number is in use");
  const matchKey k = Key(1234);
  ASSERT_TRUE(core_.answer({&k, 1}, Reply(1ms)));
  auto again = core_.addWithSeq(alloc, Fresh(100), Key);
  ASSERT_TRUE(again);
  EXPECT_EQ(*again, 1234);
}

TEST_F(SeqAllocTest, KeyConflictIsRetriedNineTimes) {
  pendingPtr held = Fresh(0);
  held->keys = {Key(7)};
  ASSERT_TRUE(core_.add(held));
  // A sender that loses every race: the number tests free, but by the time
  // it registers, the key it builds is taken.
  int builds = 0;
  bool testing = true;
  // Relies on calls alternating strictly: one test of a number, then one build of its key. Number
  // 7 is tested as key 8 because key 7 is held; a refused test would cause another test call and
  // shift the alternation.
  auto key_for = [&](uint16_t s) {
    testing = !testing;
    if (!testing) return Key(s == 7 ? 8 : s);  // the test in take()
    ++builds;
    return Key(7);
  };
  seqAlloc alloc;
  auto r = core_.addWithSeq(alloc, Fresh(1), key_for);
  ASSERT_FALSE(r);
  // When the attempts run out, the caller sees the conflict of the last one and not the message
  // for exhausted numbers.
  EXPECT_TRUE(r.error().Is(kErrKeyInUse));
  EXPECT_EQ(builds, kAddAttempts);
}

TEST_F(SeqAllocTest, ParisNumbersAreChecksumsWithBothKeysForIPv4) {
  const IpAddr d4 = A("192.0.2.1"), d6 = A("2001:db8::1");
  seqAlloc alloc(0xFFFE);
  pendingPtr p = Fresh(1);
  auto n = core_.addParis(alloc, p, d4, 0x4001, 33434);
  ASSERT_TRUE(n);
  EXPECT_EQ(*n, 0xFFFE);
  EXPECT_EQ(p->keys.vec(), (std::vector<matchKey>{udpKey(d4, 0x4001, 33434, 0xFFFE),
                                            udpKey(d4, 0x4001, 33434, kIPIDKeyBase + 0xFFFE)}));
  pendingPtr q = Fresh(2);
  n = core_.addParis(alloc, q, d4, 0x4001, 33434);
  ASSERT_TRUE(n);
  EXPECT_EQ(*n, 1);  // 0xFFFF and 0 are never used
  pendingPtr v6 = Fresh(3);
  n = core_.addParis(alloc, v6, d6, 0x4001, 33434);
  ASSERT_TRUE(n);
  // IPv6 has no identification key, so the checksum key stands alone.
  EXPECT_EQ(v6->keys.vec(), std::vector<matchKey>{udpKey(d6, 0x4001, 33434, *n)});

  // A value whose identification key is busy is not free either.
  pendingPtr blocker = Fresh(4);
  blocker->keys = {udpKey(d4, 0x4001, 33434, kIPIDKeyBase + 3)};
  ASSERT_TRUE(core_.add(blocker));
  n = core_.addParis(alloc, Fresh(5), d4, 0x4001, 33434);
  ASSERT_TRUE(n);
  EXPECT_EQ(*n, 4);  // 2 went to the IPv6 probe, 3 is blocked
}

TEST_F(SeqAllocTest, ParisExhaustion) {
  const IpAddr d = A("192.0.2.1");
  seqAlloc alloc;
  std::vector<pendingPtr> all;
  // 65534 is 65536 less the two excluded values, 0 and 0xFFFF.
  for (int i = 0; i < 65534; ++i) {
    all.push_back(Fresh(i));
    ASSERT_TRUE(core_.addParis(alloc, all.back(), d, 1, 2)) << i;
  }
  auto full = core_.addParis(alloc, Fresh(1), d, 1, 2);
  ASSERT_FALSE(full);
  EXPECT_EQ(full.error().message(), "probe: every Paris checksum value is in use");
  // Another flow has its own number space.
  EXPECT_TRUE(core_.addParis(alloc, Fresh(2), d, 1, 3));
}

}  // namespace
}  // namespace tarnd::probe
