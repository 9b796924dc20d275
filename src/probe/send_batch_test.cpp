// SendBatch's drains over real loopback sockets.
#include "probe/send_batch.h"

#include <sys/socket.h>

#include <gtest/gtest.h>

#include <utility>
#include <vector>

#include "probe/match/match_key.h"
#include "probe/sock/socket_ops.h"

namespace tarnd::probe {
namespace {

using namespace std::chrono_literals;

std::pair<std::shared_ptr<USock>, SockAddr> LoopbackUdp() {
  auto fd = SysSocket(AF_INET, SOCK_DGRAM, 0);
  EXPECT_TRUE(fd);
  auto s = std::make_shared<USock>(*fd, false, "udp");
  auto lo = *IpAddr::Parse("127.0.0.1");
  s->port = *BindLocal(*fd, false, lo);
  return {s, *SockaddrOf(lo, s->port)};
}

// Records each drain with what was waiting on the socket at that moment.
struct RecordingDrain : heldSends::answerDrain {
  struct Call {
    USock* sock;
    int kind;
    int waiting;  // datagrams readable without waiting
  };
  std::vector<Call> calls;
  void drain(USock& s, int kind) override {
    int n = 0;
    uint8_t b[16];
    while (::recv(s.fd(), b, sizeof b, MSG_DONTWAIT) >= 0) ++n;
    calls.push_back({&s, kind, n});
  }
};

TEST(SendBatch, DrainsEachNamedSocketOnceAfterThePacketsLeft) {
  auto results = std::make_shared<ResultQueue>();
  matchCore core(1s, results, WallNow, 100ms);
  core.start();
  auto [a, a_addr] = LoopbackUdp();
  auto [b, b_addr] = LoopbackUdp();
  (void)a_addr;
  RecordingDrain d;
  {
    SendBatch outer;
    {
      SendBatch nested;  // holds nothing of its own: the outer one drains
      Request req;
      req.Dst = *IpAddr::Parse("127.0.0.1");
      req.TTL = 5;
      req.Timeout = 1s;
      pendingPtr p = core.newPending(req);
      p->keys = {udpKey(req.Dst, a->port, b->port, 0)};
      ASSERT_TRUE(core.add(p));
      const uint8_t payload[] = {1, 2, 3};
      heldSends::hold(a, payload, b_addr, 5, 0, core, p);
      heldSends::drainAfter(b, d, 7);
      heldSends::drainAfter(b, d, 7);
      heldSends::drainAfter(a, d, 8);
    }
    EXPECT_TRUE(d.calls.empty());
  }
  ASSERT_EQ(d.calls.size(), 2u);
  EXPECT_EQ(d.calls[0].sock, b.get());
  EXPECT_EQ(d.calls[0].kind, 7);
  EXPECT_EQ(d.calls[0].waiting, 1);  // the held packet had left
  EXPECT_EQ(d.calls[1].sock, a.get());
  EXPECT_EQ(d.calls[1].kind, 8);

  // A batch that held no packet still drains what it was told to, once.
  d.calls.clear();
  {
    SendBatch only;
    heldSends::drainAfter(a, d, 9);
  }
  ASSERT_EQ(d.calls.size(), 1u);
  EXPECT_EQ(d.calls[0].kind, 9);
  {
    SendBatch again;
  }
  EXPECT_EQ(d.calls.size(), 1u);
  core.close();
}

}  // namespace
}  // namespace tarnd::probe
