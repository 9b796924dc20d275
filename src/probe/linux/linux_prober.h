// linuxProber: the Prober of this platform, over ordinary sockets.
//
// Privileged (root or CAP_NET_RAW, Options.Privileged): one raw ICMP socket
// per family reads every ICMP answer (time exceeded, unreachable, echo
// reply), matched to probes through the headers they quote; echo probes
// leave on that socket with a caller-built IPv4 header, UDP probes through
// pools of UDP sockets, TCP probes by non-blocking connect() abandoned after
// 850 ms, or, with packet capture, as bare SYNs (rawProber, which also
// sends Paris UDP and TCP probes). Unprivileged: echo probes through ping sockets (the kernel owns
// the echo identifier: the socket's local port) when
// net.ipv4.ping_group_range admits the group, and router answers from each
// probe socket's error queue (IP_RECVERR), connect sockets included; UDP
// and TCP probes therefore work without ping sockets.
//
// Thread-safe as the Prober contract says. Every socket is registered with
// the prober's reactor, which closes it; Close releases all of them.
#pragma once

#include <atomic>
#include <memory>
#include <mutex>
#include <optional>
#include <unordered_map>

#include "base/error.h"
#include "probe/base.h"
#include "probe/linux/batch_recv.h"
#include "probe/linux/leases.h"
#include "probe/linux/timer_queue.h"
#include "probe/linux/udp_pool.h"
#include "probe/match/seq_alloc.h"
#include "probe/options.h"
#include "probe/prober.h"
#include "probe/send_batch.h"
#include "probe/sock/reactor.h"
#include "probe/sock/route_cache.h"
#include "probe/sock/usock.h"

namespace tarnd::probe {

class rawProber;

// A connect probe is abandoned this long after it was sent, before the
// kernel would send its SYN again (after 1 s).
inline constexpr std::chrono::nanoseconds kConnectAbort = std::chrono::milliseconds(850);
inline constexpr std::chrono::nanoseconds kConnectRetransmit = std::chrono::seconds(1);

class linuxProber final : public Prober, private heldSends::answerDrain {
 public:
  // Opens the sockets this machine allows and fills the capability report.
  // Errors: kErrResultsRequired, the reactor's.
  [[nodiscard]] static Expected<std::unique_ptr<linuxProber>> open(Options opts);
  ~linuxProber() override;

  probe::Caps Caps() const override { return base_->Caps(); }
  Expected<void> Close() override;
  [[nodiscard]] Expected<void> Send(const Request& req) override;
  int TakeAnswerReading() override;
  void ReadAnswers() override;

  // The ICMP sockets are raw (privileged mode).
  bool rawICMP() const { return raw_; }

 private:
  linuxProber(std::unique_ptr<proberBase> base, std::unique_ptr<Reactor> r, bool raw,
              uint16_t echo_id);

  Expected<std::shared_ptr<USock>> icmpSocket(bool v6, const IpAddr& src, const std::string& iface,
                                              WallTime until);
  Expected<std::shared_ptr<USock>> openICMP(bool v6, const IpAddr& src, const std::string& iface,
                                            bool unpinned);
  Expected<std::shared_ptr<udpPool>> udpPoolFor(bool v6, const IpAddr& src,
                                                const std::string& iface, WallTime until);
  Expected<std::shared_ptr<USock>> openUDP(bool v6, const IpAddr& src, const std::string& iface);
  // Removes the sockets of expired pinned keys; under mu_.
  void sweepLocked(WallTime now);

  Expected<void> sendICMP(const Request& req);
  Expected<void> sendEcho(USock& s, std::span<const uint8_t> echo, const SockAddr& to,
                          const Request& req);
  Expected<void> sendUDP(const Request& req);
  Expected<void> sendTCPConnect(const Request& req);
  Expected<void> connectProbe(const Request& req, const SockAddr& to);

  // Readers of answer sockets: the reactor's handlers (with rx_), and on
  // any other thread (the taker of the answer sockets, the sending thread's
  // drain after a batch) with drainRx_.
  void onICMP(batchRx& rx, USock& s, short revents);
  void onUDP(batchRx& rx, USock& s, short revents);
  void onConnect(USock& s, const pendingPtr& p, short revents, int& spurious);
  // The kind of probe socket whose error queue is read: how its records
  // become match keys.
  enum class errQueueOf { kEcho, kUDP, kTCP };
  void readErrQueue(batchRx& rx, USock& s, errQueueOf of);

  // The socket kinds drainAfter names.
  enum drainKind : int { kDrainICMP, kDrainUDP };
  // Asks the batch that holds `sock`'s packet to read the sockets its
  // answers arrive on once it has left.
  void drainLater(const std::shared_ptr<USock>& sock, drainKind kind);
  void drain(USock& sock, int kind) override;
  // The handler of a batched socket: reads it with the buffer of the
  // thread it runs on.
  void readAnswers(USock& sock, short revents, int kind);
  // Reads `sock` as `kind` with `rx`.
  void readWith(batchRx& rx, USock& sock, short revents, int kind);

  WallTime lease(const Request& req) const;

  const std::unique_ptr<proberBase> base_;
  const std::unique_ptr<Reactor> r_;
  const bool raw_;          // raw ICMP sockets (privileged)
  const uint16_t echoID_;   // echo identifier of raw sockets
  seqAlloc seq_[2];         // echo sequences: IPv4, IPv6
  timerQueue timers_;       // connect aborts
  batchRx rx_;              // reactor thread only
  std::mutex drainMu_;      // held by a reader on any other thread
  batchRx drainRx_;         // guarded by drainMu_
  // The unpinned ICMP sockets (IPv4, IPv6; null when refused): every raw
  // ICMP answer reaches them. Set by open() before the prober is shared.
  std::shared_ptr<USock> icmpAny_[2];

  std::mutex mu_;  // guards the maps and leases below
  std::unordered_map<SockKey, std::shared_ptr<USock>, SockKeyHash> icmp_;
  leases icmpHeld_;
  std::unordered_map<SockKey, std::shared_ptr<udpPool>, SockKeyHash> udp_;
  leases udpHeld_;

  // Set by open() before the prober is shared.
  std::optional<Error> icmpErr_[2];  // opening the unpinned ICMP socket failed
  bool df6_ = false;                 // the IPv6 ICMP socket accepts IPV6_DONTFRAG

  // Raw SYN and Paris UDP/TCP probes (privileged); set by open().
  std::unique_ptr<rawProber> rawp_;

  std::once_flag once_;
};

}  // namespace tarnd::probe
