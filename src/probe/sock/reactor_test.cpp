// The reactor over real loopback sockets.
#include "probe/sock/reactor.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "probe/sock/recv.h"
#include "probe/sock/socket_ops.h"
#include "probe/sock/sys_error.h"

namespace tarnd::probe {
namespace {

using namespace std::chrono_literals;

// A UDP socket on loopback with its address.
std::pair<std::shared_ptr<USock>, SockAddr> LoopbackUdp() {
  auto fd = SysSocket(AF_INET, SOCK_DGRAM, 0);
  EXPECT_TRUE(fd);
  auto s = std::make_shared<USock>(*fd, false, "udp");
  auto lo = *IpAddr::Parse("127.0.0.1");
  s->port = *BindLocal(*fd, false, lo);
  return {s, *SockaddrOf(lo, s->port)};
}

bool IsOpen(int fd) { return fcntl(fd, F_GETFD) != -1; }

// Counts handler calls and lets the test wait for a number of them.
struct Calls {
  std::mutex mu;
  std::condition_variable cv;
  int n = 0;
  void Hit() {
    std::lock_guard<std::mutex> l(mu);
    ++n;
    cv.notify_all();
  }
  bool WaitFor(int want) {
    std::unique_lock<std::mutex> l(mu);
    return cv.wait_for(l, 10s, [&] { return n >= want; });
  }
};

TEST(Reactor, CallsHandlersAndClosesRemovedSockets) {
  auto r = Reactor::New(DiscardLog());
  ASSERT_TRUE(r);
  auto [a, a_addr] = LoopbackUdp();
  auto [b, b_addr] = LoopbackUdp();
  Calls calls;
  RxBuf buf;
  std::atomic<int> received{0};
  auto reader = [&](USock& s, short ev) {
    EXPECT_TRUE(ev & POLLIN);
    while (RecvMsg(s.fd(), buf)) ++received;
    calls.Hit();
  };
  ASSERT_TRUE((*r)->Add(a, POLLIN, reader));
  ASSERT_TRUE((*r)->Add(b, POLLIN, reader));
  const uint8_t msg[] = {42};
  ASSERT_TRUE(a->SendTo(msg, b_addr, 0, -1));
  ASSERT_TRUE(calls.WaitFor(1));
  ASSERT_TRUE(b->SendTo(msg, a_addr, 0, -1));
  ASSERT_TRUE(calls.WaitFor(2));
  EXPECT_EQ(received.load(), 2);

  int a_fd = a->fd();
  (*r)->Remove(*a);
  (*r)->Sync();
  EXPECT_TRUE(a->closed());
  EXPECT_FALSE(IsOpen(a_fd));
  EXPECT_EQ((*r)->size(), 1u);

  int b_fd = b->fd();
  (*r)->Close();
  EXPECT_TRUE(b->closed());
  EXPECT_FALSE(IsOpen(b_fd));
  auto late = (*r)->Add(LoopbackUdp().first, POLLIN, reader);
  ASSERT_FALSE(late);
  EXPECT_EQ(late.error().message(), "probe: prober closed");
}

TEST(Reactor, DescriptorClosedBehindItsBackIsDroppedUnseen) {
  auto r = Reactor::New(DiscardLog());
  ASSERT_TRUE(r);
  auto [s, addr] = LoopbackUdp();
  std::atomic<int> calls{0};
  ASSERT_TRUE((*r)->Add(s, POLLIN, [&](USock&, short) { ++calls; }));
  (*r)->Sync();
  int fd = s->fd();
  ::close(fd);
  (*r)->Sync();
  EXPECT_EQ((*r)->size(), 0u);
  EXPECT_EQ(calls.load(), 0);
  EXPECT_TRUE(s->closed());
  // The number may now belong to another file, which neither the reactor
  // nor the socket may close.
  int reused = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
  ASSERT_EQ(reused, fd);
  (*r)->Close();
  s->Close();
  EXPECT_TRUE(IsOpen(reused));
  ::close(reused);
}

TEST(Reactor, StopTokenEndsTheLoop) {
  std::stop_source src;
  auto r = Reactor::New(DiscardLog(), src.get_token());
  ASSERT_TRUE(r);
  auto [s, addr] = LoopbackUdp();
  ASSERT_TRUE((*r)->Add(s, POLLIN, [](USock&, short) {}));
  src.request_stop();
  (*r)->Sync();  // returns once the loop has ended
  EXPECT_TRUE(s->closed());
  EXPECT_FALSE((*r)->Add(LoopbackUdp().first, POLLIN, [](USock&, short) {}));
}

TEST(Reactor, ConcurrentAndRepeatedCloses) {
  auto r = Reactor::New(DiscardLog());
  ASSERT_TRUE(r);
  auto [s, addr] = LoopbackUdp();
  Calls calls;
  Reactor* rp = r->get();
  // One close from a handler (it cannot wait for itself), two from threads.
  ASSERT_TRUE((*r)->Add(s, POLLOUT, [&](USock&, short) {
    rp->Close();
    calls.Hit();
  }));
  std::jthread a([&] { rp->Close(); });
  std::jthread b([&] { rp->Close(); });
  a.join();
  b.join();
  EXPECT_TRUE(s->closed());
  EXPECT_LE(calls.n, 1);
  (*r)->Close();
}

TEST(Reactor, HandlerMayRemoveItsOwnSocket) {
  auto r = Reactor::New(DiscardLog());
  ASSERT_TRUE(r);
  auto [s, addr] = LoopbackUdp();
  Calls calls;
  Reactor* rp = r->get();
  // A writable socket is ready at once; without the removal the handler
  // would be called on every turn.
  ASSERT_TRUE((*r)->Add(s, POLLOUT, [&](USock& sock, short ev) {
    EXPECT_TRUE(ev & POLLOUT);
    rp->Remove(sock);
    calls.Hit();
  }));
  ASSERT_TRUE(calls.WaitFor(1));
  (*r)->Sync();
  EXPECT_EQ(calls.n, 1);
  EXPECT_TRUE(s->closed());
}

}  // namespace
}  // namespace tarnd::probe

namespace tarnd::probe {
namespace {

// Answers that keep coming on a batched socket are read in windows: each
// message once, the loop sleeping through the window between turns, while
// a prompt socket is still served during the stream.
TEST(Reactor, BatchedSocketsAreReadInWindowsWhilePromptOnesStayServed) {
  auto r = Reactor::New(DiscardLog());
  ASSERT_TRUE(r);
  auto [batched, batched_addr] = LoopbackUdp();
  auto [prompt, prompt_addr] = LoopbackUdp();
  auto [sender, sender_addr] = LoopbackUdp();
  (void)sender_addr;
  Calls batched_calls, prompt_calls;
  RxBuf buf;
  std::atomic<int> batched_msgs{0}, prompt_msgs{0};
  ASSERT_TRUE((*r)->Add(
      batched, POLLIN,
      [&](USock& s, short) {
        while (RecvMsg(s.fd(), buf)) ++batched_msgs;
        batched_calls.Hit();
      },
      Reactor::Pace::kBatched));
  ASSERT_TRUE((*r)->Add(prompt, POLLIN, [&](USock& s, short) {
    while (RecvMsg(s.fd(), buf)) ++prompt_msgs;
    prompt_calls.Hit();
  }));

  // A stream: each message leaves as soon as the previous turn read the
  // last one, so turns follow each other closely and windows begin. Every
  // eighth step also sends a burst of three and a message to the prompt
  // socket.
  const uint8_t msg[] = {7};
  int sent = 0, prompt_sent = 0;
  for (int step = 0; step < 64; ++step) {
    const int n = step % 8 == 7 ? 3 : 1;
    for (int i = 0; i < n; ++i) ASSERT_TRUE(sender->SendTo(msg, batched_addr, 0, -1));
    sent += n;
    if (step % 8 == 7) {
      ASSERT_TRUE(sender->SendTo(msg, prompt_addr, 0, -1));
      ++prompt_sent;
    }
    ASSERT_TRUE(batched_calls.WaitFor(1));
    for (int spin = 0; spin < 100000 && batched_msgs.load() < sent; ++spin) {
      std::this_thread::sleep_for(20us);
    }
    ASSERT_EQ(batched_msgs.load(), sent);
  }
  ASSERT_TRUE(prompt_calls.WaitFor(1));
  for (int spin = 0; spin < 100000 && prompt_msgs.load() < prompt_sent; ++spin) {
    std::this_thread::sleep_for(20us);
  }
  EXPECT_EQ(prompt_msgs.load(), prompt_sent);
  (*r)->Sync();
  EXPECT_EQ(batched_msgs.load(), sent);
  EXPECT_GE((*r)->batchedTurns(), 1u);
  EXPECT_LE((*r)->batchedTurns(), static_cast<uint64_t>(sent));
  // Turns closer than two windows apart open a window; over 64 steps at
  // least one pair is, however loaded the machine.
  EXPECT_GE((*r)->windowsWaited(), 1u);

  // A registration change ends a window at once: Sync returns and a
  // removed batched socket is closed.
  (*r)->Remove(*batched);
  (*r)->Sync();
  EXPECT_TRUE(batched->closed());
}

// While another thread says it drains the batched sockets, the loop keeps
// to windows and only looks at them at each window's end: what the drains
// leave is still read, and once the drains stop, an answer is read at once
// again.
TEST(Reactor, DrainedSocketsAreLookedAtOncePerWindow) {
  auto r = Reactor::New(DiscardLog());
  ASSERT_TRUE(r);
  auto [batched, batched_addr] = LoopbackUdp();
  auto [sender, sender_addr] = LoopbackUdp();
  (void)sender_addr;
  RxBuf buf;
  std::atomic<int> got{0};
  ASSERT_TRUE((*r)->Add(
      batched, POLLIN, [&](USock& s, short) { while (RecvMsg(s.fd(), buf)) ++got; },
      Reactor::Pace::kBatched));
  const uint8_t msg[] = {9};
  // 40 steps of about half a window: a drain note, and every other step a
  // message that nobody but the reactor reads.
  int sent = 0;
  for (int step = 0; step < 40; ++step) {
    (*r)->NoteDrained();
    if (step % 2 == 0) {
      ASSERT_TRUE(sender->SendTo(msg, batched_addr, 0, -1));
      ++sent;
    }
    std::this_thread::sleep_for(500us);
  }
  EXPECT_GE((*r)->windowsWaited(), 1u);
  for (int spin = 0; spin < 100000 && got.load() < sent; ++spin) std::this_thread::sleep_for(20us);
  EXPECT_EQ(got.load(), sent);
  // No more drains: the loop waits on the sockets again.
  std::this_thread::sleep_for(5ms);
  ASSERT_TRUE(sender->SendTo(msg, batched_addr, 0, -1));
  for (int spin = 0; spin < 100000 && got.load() < sent + 1; ++spin) {
    std::this_thread::sleep_for(20us);
  }
  EXPECT_EQ(got.load(), sent + 1);
  (*r)->Sync();
}

TEST(Reactor, TakenBatchedSocketsAreReadOnlyByTheTaker) {
  auto r = Reactor::New(DiscardLog());
  ASSERT_TRUE(r);
  auto [early, early_addr] = LoopbackUdp();
  auto [late, late_addr] = LoopbackUdp();
  auto [prompt, prompt_addr] = LoopbackUdp();
  auto [sender, sender_addr] = LoopbackUdp();
  (void)sender_addr;
  std::mutex mu;
  std::vector<std::pair<std::string, std::thread::id>> calls;
  auto reader = [&](const char* name) {
    return [&, name](USock& s, short) {
      RxBuf buf;
      while (RecvMsg(s.fd(), buf)) {
        std::lock_guard l(mu);
        calls.emplace_back(name, std::this_thread::get_id());
      }
    };
  };
  Calls prompt_calls;
  ASSERT_TRUE((*r)->Add(early, POLLIN, reader("early"), Reactor::Pace::kBatched));
  ASSERT_TRUE((*r)->Add(prompt, POLLIN, [&](USock& s, short) {
    RxBuf buf;
    while (RecvMsg(s.fd(), buf)) prompt_calls.Hit();
  }));
  auto fd = (*r)->TakeBatched();
  ASSERT_TRUE(fd) << fd.error().message();
  auto again = (*r)->TakeBatched();
  ASSERT_TRUE(again);
  EXPECT_EQ(*again, *fd);
  ASSERT_TRUE((*r)->Add(late, POLLIN, reader("late"), Reactor::Pace::kBatched));
  (*r)->Sync();

  const uint8_t msg[] = {7};
  ASSERT_TRUE(sender->SendTo(msg, early_addr, 0, -1));
  ASSERT_TRUE(sender->SendTo(msg, late_addr, 0, -1));
  ASSERT_TRUE(sender->SendTo(msg, prompt_addr, 0, -1));
  // The prompt socket is still the loop's.
  ASSERT_TRUE(prompt_calls.WaitFor(1));
  (*r)->Sync();
  {
    std::lock_guard l(mu);
    EXPECT_TRUE(calls.empty()) << "the loop read a taken socket";
  }
  pollfd p{*fd, POLLIN, 0};
  ASSERT_EQ(poll(&p, 1, 5000), 1);
  (*r)->HandleBatched();
  {
    std::lock_guard l(mu);
    ASSERT_EQ(calls.size(), 2u);
    for (const auto& [name, id] : calls) EXPECT_EQ(id, std::this_thread::get_id()) << name;
    calls.clear();
  }
  EXPECT_EQ(poll(&p, 1, 0), 0) << "nothing left to read";

  // A removed socket leaves the set: its messages no longer make it ready.
  (*r)->Remove(*early);
  ASSERT_TRUE(sender->SendTo(msg, early_addr, 0, -1));
  EXPECT_EQ(poll(&p, 1, 100), 0);
  (*r)->HandleBatched();
  (*r)->Sync();
  EXPECT_FALSE(IsOpen(early->fd())) << "the loop closed the removed socket";

  // After Close the taker's calls do nothing and the sockets are closed.
  ASSERT_TRUE(sender->SendTo(msg, late_addr, 0, -1));
  (*r)->Close();
  (*r)->HandleBatched();
  std::lock_guard l(mu);
  EXPECT_TRUE(calls.empty());
  EXPECT_FALSE(IsOpen(late->fd()));
  EXPECT_FALSE((*r)->TakeBatched());
}

}  // namespace
}  // namespace tarnd::probe
