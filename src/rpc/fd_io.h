// Interruptible reads and writes on a connection's file descriptors, and
// writes that never wait.
//
// Every wait also watches a Waker, so closing a connection frees its reader
// and writer at once, whether the descriptors are sockets or pipes. Sockets
// use per-call non-blocking flags; pipes and terminals are polled first and
// written in pieces no larger than the pipe's atomic size, so the
// descriptors' own flags, which may be shared with other processes (standard
// input and output), are never changed.
#pragma once

#include <cstddef>
#include <string_view>

namespace tarnd::rpc {

// An eventfd that, once woken, stays readable. Not copyable.
class Waker {
 public:
  Waker();
  ~Waker();
  Waker(const Waker&) = delete;
  Waker& operator=(const Waker&) = delete;

  void Wake();
  int fd() const { return fd_; }

 private:
  int fd_;
};

enum class IoStatus { kOk, kEof, kError, kWoken, kTimeout };

struct ReadResult {
  IoStatus status;
  size_t n = 0;  // bytes read when kOk
};

bool IsSocket(int fd);
// Whether `fd` is a pipe (or FIFO).
bool IsPipe(int fd);

// Reads what is available (at least one byte) into `buf`. `timeout_ms` < 0
// waits without limit. `wait_first` skips the first attempt to read a socket
// without waiting: a caller whose last read emptied the socket saves a
// call that would find nothing.
ReadResult ReadSome(int fd, bool is_socket, const Waker& waker, char* buf, size_t cap,
                    int timeout_ms, bool wait_first = false);

// Writes all of `data`.
IoStatus WriteAll(int fd, bool is_socket, const Waker& waker, std::string_view data);

struct WriteResult {
  IoStatus status;  // kOk or kError
  size_t n = 0;     // bytes written
};

// Writes as much of `data` as `fd`, a socket or a pipe, takes without
// waiting: a socket through sends that do not wait; a pipe in pieces of at
// most PIPE_BUF bytes, each after poll found room, which on Linux means the
// piece is taken whole at once, provided nobody else writes the pipe
// meanwhile (the caller's lease). A pipe whose reader is gone fails the
// write; it never raises SIGPIPE, whichever thread calls. Anything else
// would block: do not pass terminals or files.
WriteResult WriteNow(int fd, bool is_socket, std::string_view data);

}  // namespace tarnd::rpc
