// rawProber: the privileged half of the prober. It sends TCP probes as bare
// SYN segments and Paris UDP/TCP probes whose flow fields (addresses,
// ports, protocol) stay fixed, all through raw sockets, and captures the
// destination's TCP answers (SYN-ACK, RST) with a packet socket per
// interface. Routers' answers still arrive on the owner's raw ICMP sockets
// and match through the quoted headers; a SYN-ACK is answered with a RST so
// the destination keeps no half-open connection.
//
// Owned by the Linux prober, which shares its matching core and reactor;
// the capture sockets are registered with that reactor. Thread-safe: the
// senders run on callers' threads, the capture readers on the reactor's.
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "base/error.h"
#include "probe/base.h"
#include "probe/linux/leases.h"
#include "probe/match/seq_alloc.h"
#include "probe/raw/capture_socket.h"
#include "probe/raw/captured_tcp.h"
#include "probe/raw/port_pool.h"
#include "probe/raw/syn_table.h"
#include "probe/request.h"
#include "probe/sock/reactor.h"
#include "probe/sock/route_cache.h"
#include "probe/sock/usock.h"

namespace tarnd::probe {

class rawProber {
 public:
  // The owner's connect() sender: the fallback for TCP probes that cannot
  // be captured.
  using connectFunc = std::function<Expected<void>(const Request&)>;

  // Opens the raw IPv4 sending socket and tests packet capture. Error
  // "probe: IP_HDRINCL: <cause>" when raw sockets are refused; a refused
  // capture is no error (see captureErr). `base` and `r` must outlive it.
  [[nodiscard]] static Expected<std::unique_ptr<rawProber>> open(proberBase& base, Reactor& r,
                                                                 connectFunc connect);
  ~rawProber();  // close()

  // Why packet capture cannot be used; nullopt when it can (raw SYN works).
  const std::optional<Error>& captureErr() const { return captureErr_; }
  // Capability notes about this machine's set-up (e.g. port ranges).
  const std::vector<std::string>& notes() const { return notes_; }

  // A raw SYN probe (Paris when FlowID is set), or the connect() fallback.
  [[nodiscard]] Expected<void> sendTCP(const Request& req);
  // A Paris UDP probe: constant ports, the checksum (and the IPv4
  // identification) tells the probes of one flow apart.
  [[nodiscard]] Expected<void> sendUDPParis(const Request& req);

  // Closes every socket; later sends fail. Idempotent.
  void close();

 private:
  struct raw6 {
    std::shared_ptr<USock> tcp, udp;
  };

  rawProber(proberBase& base, Reactor& r, connectFunc connect, std::shared_ptr<USock> send4,
            std::optional<portRange> kernelPorts);

  Expected<IpAddr> source(const Request& req);
  Expected<std::string> ifaceOf(const IpAddr& addr);
  Expected<std::shared_ptr<captureSocket>> captureFor(const std::string& iface);
  Expected<raw6> v6set(const IpAddr& src, const std::string& iface, WallTime until);
  // Sends a transport segment built for `src` -> `dst`: on IPv4 wrapped in
  // our own header (identification `id`), on IPv6 through the raw socket
  // of the protocol with `ttl` as hop limit.
  Expected<void> sendIP(const IpAddr& src, const IpAddr& dst, const std::string& iface,
                        uint8_t proto, int ttl, bool df, uint16_t id,
                        std::span<const uint8_t> segment, WallTime lease);
  Expected<void> fallback(const Request& req, const Error& why);

  // Reactor thread.
  void onCapture(const std::shared_ptr<captureSocket>& c, short revents);
  void handleFrame(const captureRecord& r, WallTime at);
  void reset(const tcpSegment& synack);

  proberBase& base_;
  Reactor& r_;
  const connectFunc connect_;
  const std::shared_ptr<USock> send4_;  // IPPROTO_RAW, header built here
  const std::optional<portRange> kernelPorts_;  // the kernel's ephemeral ports
  std::optional<Error> captureErr_;             // set by open()
  std::vector<std::string> notes_;              // set by open()
  portPool ports_;
  seqAlloc parisSeq_;
  synTable syns_;
  RouteCache routes_;

  std::mutex mu_;  // guards the members below; never held while sending
  bool closed_ = false;
  std::unordered_map<SockKey, raw6, SockKeyHash> v6_;
  leases v6held_;
  std::unordered_map<std::string, std::shared_ptr<captureSocket>> captures_;
  std::unordered_map<std::string, std::string> ifs_;  // address text -> interface
};

}  // namespace tarnd::probe
