/*
 * Reads SO_PEERCRED and treats a failed call, an unexpected length and a non-positive id alike: no
 * answer.
 */
#include "ipc/peer.h"

#include <sys/socket.h>

namespace tarnd::ipc {

std::optional<int> PeerPID(int fd) {
  struct ucred cred {};
  socklen_t len = sizeof cred;
  if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0 || len != sizeof cred) {
    return std::nullopt;
  }
  if (cred.pid <= 0) return std::nullopt;
  return cred.pid;
}

}  // namespace tarnd::ipc
