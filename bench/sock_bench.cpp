// The socket layer's per-message costs: parsing an error-queue message's
// control data, and one datagram through the reactor (send on loopback,
// poll wake-up, handler, receive).
#include <time.h>  // before linux/errqueue.h, which needs timespec

#include <linux/errqueue.h>
#include <netinet/in.h>
#include <netinet/ip_icmp.h>
#include <sys/socket.h>

#include <atomic>
#include <cstring>
#include <vector>

#include <benchmark/benchmark.h>

#include "probe/sock/cmsg.h"
#include "probe/sock/reactor.h"
#include "probe/sock/recv.h"
#include "probe/sock/socket_ops.h"

namespace tarnd::probe {
namespace {

// Lays the message out at the end of the buffer as the kernel would: header, padding, data,
// padding. The buffer grows by CMSG_SPACE so that the next header starts aligned, while cmsg_len
// holds CMSG_LEN, which leaves out the trailing padding. With a 4-byte int on 64-bit Linux that is
// 24 bytes of space and a length of 20, the data starting at offset 16.
void Append(std::vector<uint8_t>& buf, int level, int type, const void* p, size_t n) {
  size_t off = buf.size();
  buf.resize(off + CMSG_SPACE(n));
  cmsghdr h{};
  h.cmsg_len = CMSG_LEN(n);
  h.cmsg_level = level;
  h.cmsg_type = type;
  // Copied bytewise, since the vector holds plain bytes and no cmsghdr object.
  std::memcpy(buf.data() + off, &h, sizeof h);
  std::memcpy(buf.data() + off + CMSG_LEN(0), p, n);
}

// The control buffer is built once, before the timed loop, so only the parsing is measured.
void BM_ParseErrQueueCmsgs(benchmark::State& state) {
  std::vector<uint8_t> control;
  timespec ts{1'700'000'000, 5};
  int ttl = 62;
  // The offender's address must directly follow the extended error, because that is where
  // SO_EE_OFFENDER looks for it.
  struct {
    sock_extended_err ee;
    sockaddr_in offender;
  } err{{EHOSTUNREACH, SO_EE_ORIGIN_ICMP, ICMP_TIME_EXCEEDED, 0, 0, 0, 0}, {}};
  err.offender.sin_family = AF_INET;
  sockaddr_in dst{};
  dst.sin_family = AF_INET;
  dst.sin_port = htons(33434);
  Append(control, SOL_SOCKET, SCM_TIMESTAMPNS, &ts, sizeof ts);
  Append(control, IPPROTO_IP, IP_RECVERR, &err, sizeof err);
  Append(control, IPPROTO_IP, IP_TTL, &ttl, sizeof ttl);
  std::span<const uint8_t> name(reinterpret_cast<const uint8_t*>(&dst), sizeof dst);
  for (auto _ : state) {
    auto meta = ParseCmsgs(control, name);
    benchmark::DoNotOptimize(meta);
  }
}
BENCHMARK(BM_ParseErrQueueCmsgs);

void BM_ReactorLoopbackRoundTrip(benchmark::State& state) {
  auto reactor = *Reactor::New(DiscardLog());
  auto lo = *IpAddr::Parse("127.0.0.1");
  auto rfd = *SysSocket(AF_INET, SOCK_DGRAM, 0);
  auto rx = std::make_shared<USock>(rfd, false, "udp");
  auto to = *SockaddrOf(lo, *BindLocal(rfd, false, lo));
  USock tx(*SysSocket(AF_INET, SOCK_DGRAM, 0), false, "udp");
  std::atomic<uint64_t> seen{0};
  auto buf = std::make_unique<RxBuf>();
  (void)reactor->Add(rx, POLLIN, [&](USock& s, short) {
    while (RecvMsg(s.fd(), *buf)) seen.fetch_add(1, std::memory_order_release);
  });
  const uint8_t payload[64] = {};
  // Counted up after each send and compared with seen, which the handler raises once per datagram
  // received.
  uint64_t sent = 0;
  for (auto _ : state) {
    (void)tx.SendTo(payload, to, 0, -1);
    ++sent;
    // Bounded spin: a lost datagram must not hang the benchmark.
    for (int i = 0; i < 10'000'000 && seen.load(std::memory_order_acquire) < sent; ++i) {
    }
  }
  // The handler refers to seen and buf, which are destroyed before reactor, so the reactor is
  // closed while both still exist.
  reactor->Close();
  state.counters["lost"] = static_cast<double>(sent - seen.load());
}
BENCHMARK(BM_ReactorLoopbackRoundTrip)->UseRealTime();

}  // namespace
}  // namespace tarnd::probe
