// USock: one open socket of the prober, with the TTL and don't-fragment state
// already set on it, so a send touches an option only when it changes.
//
// Thread safety: the mutex guards the descriptor and the cached options; every
// send and every close takes it, so a send never uses a descriptor number that
// was closed and reused meanwhile. fd() may be read without the lock only by
// code that knows the socket stays open (the reactor's handlers: the reactor
// closes its sockets on its own thread).
#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "base/error.h"
#include "probe/sock/sockaddr.h"

namespace tarnd::probe {

class USock {
 public:
  // Takes ownership of `fd`. `name` says what the socket is for ("icmp",
  // "udp", "tcp-connect", ...).
  USock(int fd, bool v6, std::string name);
  ~USock();  // closes the descriptor when still open
  USock(const USock&) = delete;
  USock& operator=(const USock&) = delete;

  // The option state and descriptor, valid while the lock is held (see Use).
  struct State {
    int fd = -1;
    bool closed = false;
    int ttl = 0;      // TTL / hop limit last set; 0 = never set
    int8_t df = -1;   // don't-fragment last set: -1 unknown, 0 off, 1 on
  };

  // Sends `packet` to `to`. `ttl` > 0 sets the TTL when it differs from the
  // cached one (failure: "probe: set TTL: <cause>"); `df` 0 or 1 sets
  // don't-fragment when it differs (failure "probe: set don't-fragment:
  // <cause>" only when switching on: a packet without DF still goes out).
  // Pass 0 and -1 for packets that carry their own IP header. Interrupted
  // sends, and sends that returned an earlier packet's ICMP error instead of
  // sending, are tried up to 4 times; MSG_NOSIGNAL is always set.
  // kErrProberClosed after Close().
  Expected<void> SendTo(std::span<const uint8_t> packet, const SockAddr& to, int ttl, int df);

  // One packet of SendMany; `bytes` and `to` must outlive the call.
  struct OutPacket {
    std::span<const uint8_t> bytes;
    const SockAddr* to = nullptr;
    int ttl = 0;
    int df = -1;
  };

  // Sends `packets` in order, each as SendTo would (same options, retries
  // and errors), with one sendmmsg for each run of packets whose TTL and
  // don't-fragment agree. Every packet that was not sent is appended to
  // `failed` with its index and error; the others left.
  void SendMany(std::span<const OutPacket> packets,
                std::vector<std::pair<size_t, Error>>& failed);

  // Closes the descriptor once; later sends fail with kErrProberClosed.
  void Close();

  // Marks the socket closed without closing the descriptor: for a descriptor
  // that someone else already closed, whose number may now belong to another
  // file.
  void Abandon();

  // Runs `f(State&)` under the lock: for callers that inspect, reconfigure or
  // shut down the socket. `State::fd` is -1 once closed.
  template <typename F>
  decltype(auto) Use(F&& f) {
    std::lock_guard<std::mutex> lock(mu_);
    return f(state_);
  }

  bool closed() {
    std::lock_guard<std::mutex> lock(mu_);
    return state_.closed;
  }

  int fd() const { return fd_; }
  bool v6() const { return v6_; }
  const std::string& name() const { return name_; }

  uint16_t port = 0;  // local port of UDP and TCP sockets; set before sharing
  uint16_t id = 0;    // identifier used by raw sockets; set before sharing
  std::atomic<bool> hdrincl{false};  // the caller supplies the IPv4 header
  std::atomic<bool> sentOnce{false};  // a packet has left through it

 private:
  // Sets the TTL and don't-fragment options as SendTo does; under mu_.
  Expected<void> setOptionsLocked(int ttl, int df);

  const int fd_;
  const bool v6_;
  const std::string name_;
  std::mutex mu_;
  State state_;  // guarded by mu_
};

}  // namespace tarnd::probe
