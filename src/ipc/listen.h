// Listen: the service's Unix stream socket, open to every local user.
//
// Anyone may connect (mode 0666); the RPC server makes every client prove
// that it knows the service token. A socket left behind by an earlier run is
// replaced; a live one (some process still accepts on it) is left alone and
// reported, and nothing at the path is ever followed as a symlink.
//
// Running short of descriptors or memory never ends the accept loop: the
// listener keeps a small reserve of descriptors that it gives up, one per
// connection, when the process is out of them, and past that it warns once
// and waits briefly before it tries again.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <memory>
#include <string>

#include "base/error.h"
#include "base/log.h"
#include "base/resources.h"
#include "rpc/server.h"

namespace tarnd::ipc {

inline constexpr mode_t kSocketMode = 0666;

class UnixListener final : public rpc::Listener {
 public:
  ~UnixListener() override;
  UnixListener(const UnixListener&) = delete;
  UnixListener& operator=(const UnixListener&) = delete;

  // Blocks for the next connection (close-on-exec); fails once Close() ran
  // or on a failure of the listening socket itself. Called from one thread.
  Expected<int> Accept() override;

  // Stops accepting (a blocked Accept returns its failure) and removes the
  // socket file when it is still the one this listener made. Thread-safe,
  // idempotent.
  void Close();

  const std::string& path() const { return path_; }

 private:
  friend Expected<std::unique_ptr<UnixListener>> Listen(const std::string& path, LogFunc log);
  UnixListener(int fd, std::string path, dev_t dev, ino_t ino, LogFunc log);

  const int fd_;
  const std::string path_;
  const dev_t dev_;  // identity of the socket file this listener made
  const ino_t ino_;
  const LogFunc log_;
  std::atomic<bool> closed_{false};
  DescriptorReserve reserve_;
  bool short_ = false;  // warned about the shortage now going on
};

// Listens on a Unix stream socket at `path` with mode 0666, replacing a stale
// socket file there. Fails when the path is too long for a socket address,
// when another process is listening there, or when a directory is there.
// `log` (null: discard) hears of descriptor shortages while accepting.
Expected<std::unique_ptr<UnixListener>> Listen(const std::string& path, LogFunc log = nullptr);

}  // namespace tarnd::ipc
