// Listen: the service's Unix stream socket, open to every local user.
//
// Anyone may connect (mode 0666); the RPC server makes every client prove
// that it knows the service token. A socket left behind by an earlier run is
// replaced; a live one (some process still accepts on it) is left alone and
// reported, and nothing at the path is ever followed as a symlink.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <memory>
#include <string>

#include "base/error.h"
#include "rpc/server.h"

namespace tarnd::ipc {

inline constexpr mode_t kSocketMode = 0666;

class UnixListener final : public rpc::Listener {
 public:
  ~UnixListener() override;
  UnixListener(const UnixListener&) = delete;
  UnixListener& operator=(const UnixListener&) = delete;

  // Blocks for the next connection (close-on-exec); fails once Close() ran.
  Expected<int> Accept() override;

  // Stops accepting (a blocked Accept returns its failure) and removes the
  // socket file when it is still the one this listener made. Thread-safe,
  // idempotent.
  void Close();

  const std::string& path() const { return path_; }

 private:
  friend Expected<std::unique_ptr<UnixListener>> Listen(const std::string& path);
  UnixListener(int fd, std::string path, dev_t dev, ino_t ino);

  const int fd_;
  const std::string path_;
  const dev_t dev_;  // identity of the socket file this listener made
  const ino_t ino_;
  std::atomic<bool> closed_{false};
};

// Listens on a Unix stream socket at `path` with mode 0666, replacing a stale
// socket file there. Fails when the path is too long for a socket address,
// when another process is listening there, or when a directory is there.
Expected<std::unique_ptr<UnixListener>> Listen(const std::string& path);

}  // namespace tarnd::ipc
