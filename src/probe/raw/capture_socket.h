// captureSocket: a packet socket bound to one interface that captures the
// destination's TCP answers to raw probes into a TPACKET_V3 receive ring,
// through the capture filter.
//
// The descriptor is handed to the prober's reactor (which owns and closes
// it); this object owns the ring mapping, which stays valid after the
// descriptor closed and is unmapped when the object goes. drain() runs on
// the reactor's thread only.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>

#include "base/error.h"
#include "probe/raw/capture_record.h"
#include "probe/sock/usock.h"

namespace tarnd::probe {

class captureSocket {
 public:
  // Opens the capture for interface `iface`: ring, filter for the raw probe
  // ports, frames this host sends left out. Errors name the step:
  // "probe: capture <step> on <iface>: <cause>".
  [[nodiscard]] static Expected<std::unique_ptr<captureSocket>> open(const std::string& iface);

  // Whether this process may open packet sockets at all (opened and closed).
  [[nodiscard]] static Expected<void> probe();

  ~captureSocket();
  captureSocket(const captureSocket&) = delete;
  captureSocket& operator=(const captureSocket&) = delete;

  // The socket to register with the reactor (POLLIN).
  const std::shared_ptr<USock>& sock() const { return sock_; }
  const std::string& iface() const { return iface_; }

  // Hands every frame of every block the kernel has filled to `fn` (frames
  // this host sent are skipped) and gives the blocks back. Returns the
  // number of frames handed over.
  size_t drain(const std::function<void(const captureRecord&)>& fn);

 private:
  captureSocket(std::shared_ptr<USock> sock, std::string iface, uint8_t* ring, size_t blockSize,
                size_t blocks);

  const std::shared_ptr<USock> sock_;
  const std::string iface_;
  uint8_t* const ring_;
  const size_t blockSize_;
  const size_t blocks_;
  size_t next_ = 0;  // the block to look at next
};

}  // namespace tarnd::probe
