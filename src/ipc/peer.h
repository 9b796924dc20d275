// The process id of the peer of a Unix-socket connection.
#pragma once

#include <optional>

namespace tarnd::ipc {

// The peer's process id, from the kernel's credentials of the connection
// (taken when it was made), when `fd` is a connected Unix socket and the id
// is above 0; otherwise nullopt. Thread-safe.
std::optional<int> PeerPID(int fd);

}  // namespace tarnd::ipc
