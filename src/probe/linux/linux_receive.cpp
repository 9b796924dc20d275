// The reactor handlers that read answers: ICMP sockets (raw, or ping
// sockets with their error queues), the UDP sockets of the pools, and the
// error queues of connect sockets.
#include <poll.h>
#include <sys/socket.h>

#include "probe/linux/arrival.h"
#include "probe/linux/linux_prober.h"
#include "probe/match/match_key.h"
#include "probe/packet/icmp.h"
#include "probe/result.h"

namespace tarnd::probe {
namespace {

// Bounds on one handler call, so one busy socket cannot starve the others.
constexpr size_t kMaxPerCall = 256;
constexpr int kMaxReads = 16;

constexpr uint8_t kEchoRequest4 = 8;
constexpr uint8_t kEchoRequest6 = 128;

// Reads batches from `fd` until it is empty or a bound is reached, calling
// `each(received, now)` for every message. A read error is the socket's
// pending error (an ICMP answer the kernel reports once): reading again
// goes on with the queue.
template <typename F>
void Drain(batchRx& rx, matchCore& core, int fd, int flags, F&& each) {
  // Everything this call matches reaches the consumer with one wake-up.
  matchCore::batch held(core);
  size_t got = 0;
  for (int reads = 0; reads < kMaxReads && got < kMaxPerCall; ++reads) {
    auto batch = rx.read(fd, flags);
    if (!batch) continue;
    if (batch->empty()) return;
    const WallTime now = WallNow();
    for (const Received& r : *batch) each(r, now);
    got += batch->size();
    if (batch->size() < batchRx::kBatch) return;
  }
}

}  // namespace

void linuxProber::onICMP(batchRx& rx, USock& s, short revents) {
  const bool v6 = s.v6();
  matchCore& core = base_->c();
  if (!raw_ && (revents & POLLERR)) readErrQueue(rx, s, errQueueOf::kEcho);
  if (!raw_ && !(revents & POLLIN)) return;
  Drain(rx, core, s.fd(), 0, [&](const Received& r, WallTime now) {
    auto m = ParseICMP(r.data, v6);
    if (!m) return;
    icmpArrival a = icmpAnswer(fieldsOf(*m), r.from, now, r.meta.hop_limit, r.meta.kernel_time);
    if (!a.keys.empty()) core.answer(a.keys, a.info);
  });
}

void linuxProber::onUDP(batchRx& rx, USock& s, short revents) {
  if (revents & POLLERR) readErrQueue(rx, s, errQueueOf::kUDP);
  if (!(revents & POLLIN)) return;
  matchCore& core = base_->c();
  Drain(rx, core, s.fd(), 0, [&](const Received& r, WallTime now) {
    if (!r.from.valid()) return;
    answerInfo info;
    info.Kind = kKindReply;
    info.From = addrKey(r.from);
    info.At = now;
    info.Stamp = r.meta.kernel_time;
    info.ReplyTTL = r.meta.hop_limit;
    matchKey key = udpKey(r.from, s.port, r.port, 0);
    core.answer({&key, 1}, info);
  });
}

void linuxProber::readErrQueue(batchRx& rx, USock& s, errQueueOf of) {
  const bool v6 = s.v6();
  matchCore& core = base_->c();
  Drain(rx, core, s.fd(), MSG_ERRQUEUE, [&](const Received& r, WallTime now) {
    auto info = errQueueInfo(r.meta, now);
    if (!info) return;
    matchKey key;
    if (of == errQueueOf::kEcho) {
      // The data is the echo request as the router quoted it: type, code,
      // checksum, identifier (the socket's port), sequence.
      if (r.data.size() < 8) return;
      if (r.data[0] != (v6 ? kEchoRequest6 : kEchoRequest4)) return;
      uint16_t seq = static_cast<uint16_t>(r.data[6] << 8 | r.data[7]);
      key = echoKey(v6, s.id, seq);
    } else {
      // The record's name is the probe's destination and port.
      const SockErr& e = *r.meta.err;
      if (!e.dst.valid()) return;
      key = of == errQueueOf::kUDP ? udpKey(e.dst, s.port, e.dst_port, 0)
                                   : tcpKey(e.dst, s.port, e.dst_port, 0);
    }
    core.answer({&key, 1}, *info);
  });
}

void linuxProber::drainLater(const std::shared_ptr<USock>& sock, drainKind kind) {
  heldSends::drainAfter(sock, *this, kind);
  // Raw ICMP sockets see every ICMP answer; the routers' answers to UDP
  // probes are read there.
  if (kind == kDrainUDP && raw_ && icmpAny_[sock->v6()]) {
    heldSends::drainAfter(icmpAny_[sock->v6()], *this, kDrainICMP);
  }
}

void linuxProber::readWith(batchRx& rx, USock& sock, short revents, int kind) {
  if (kind == kDrainICMP) {
    onICMP(rx, sock, revents);
  } else {
    onUDP(rx, sock, revents);
  }
}

void linuxProber::readAnswers(USock& sock, short revents, int kind) {
  if (r_->OnLoopThread()) return readWith(rx_, sock, revents, kind);
  // The taker of the answer sockets. A sender's drain on another thread
  // may hold the buffer (it takes it before the socket's lock, this one
  // after): the socket then stays ready and is read on the next call.
  std::unique_lock lock(drainMu_, std::try_to_lock);
  if (lock.owns_lock()) readWith(drainRx_, sock, revents, kind);
}

int linuxProber::TakeAnswerReading() {
  auto fd = r_->TakeBatched();
  if (!fd) {
    base_->logf(LogLevel::kWarn, "{}", fd.error().message());
    return -1;
  }
  return *fd;
}

void linuxProber::ReadAnswers() { r_->HandleBatched(); }

void linuxProber::drain(USock& sock, int kind) {
  // One drainer at a time owns drainRx_; what another sender's thread does
  // not read now, the reactor or the taker of the answer sockets reads.
  std::unique_lock lock(drainMu_, std::try_to_lock);
  if (!lock.owns_lock()) return;
  // Under the socket's lock: the reactor closes removed sockets, and a
  // closed descriptor's number may belong to another file by now.
  const short ev = raw_ ? POLLIN : POLLIN | POLLERR;
  sock.Use([&](USock::State& st) {
    if (!st.closed) readWith(drainRx_, sock, ev, kind);
  });
  r_->NoteDrained();
}

}  // namespace tarnd::probe
