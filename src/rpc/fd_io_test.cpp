#include "rpc/fd_io.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <limits.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <random>
#include <string>
#include <vector>

namespace tarnd::rpc {
namespace {

// What WriteNow relies on for pipes, checked on the kernel at hand: once
// poll reports room, a write of at most PIPE_BUF bytes is taken whole at
// once, however full the pipe and however its pages are used. (The test's
// own pipe is made non-blocking, so a write that would wait shows as EAGAIN
// instead of hanging.)
TEST(FdIo, AReadyPipeTakesAPieceOfPipeBufWhole) {
  std::mt19937 rng(1);
  std::vector<char> piece(PIPE_BUF, 'x'), sink(3 * PIPE_BUF);
  int ready = 0;
  for (int trial = 0; trial < 90; ++trial) {
    int p[2];
    ASSERT_EQ(::pipe2(p, O_NONBLOCK | O_CLOEXEC), 0);
    if (trial % 3 > 0) ::fcntl(p[1], F_SETPIPE_SZ, PIPE_BUF * (trial % 3));  // one or two pages
    for (int op = 0; op < 400; ++op) {
      size_t len = rng() % 4 == 0 ? PIPE_BUF : 1 + rng() % (rng() % 2 ? 64 : PIPE_BUF);
      pollfd f{p[1], POLLOUT, 0};
      if (::poll(&f, 1, 0) == 1 && (f.revents & POLLOUT)) {
        ++ready;
        ASSERT_EQ(::write(p[1], piece.data(), len), ssize_t(len)) << "trial " << trial;
      }
      if (rng() % 3 == 0) (void)!::read(p[0], sink.data(), rng() % sink.size());
    }
    ::close(p[0]);
    ::close(p[1]);
  }
  EXPECT_GT(ready, 1000);
}

// WriteNow takes what fits and returns at once, on a pipe and on a socket
// that nobody reads; the rest goes when the reader makes room; a pipe whose
// reader is gone fails the write without SIGPIPE ending this process.
TEST(FdIo, WriteNowNeverWaits) {
  for (bool sockets : {false, true}) {
    SCOPED_TRACE(sockets ? "socket pair" : "pipe");
    int fds[2];
    if (sockets) {
      ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0);
    } else {
      ASSERT_EQ(::pipe2(fds, O_CLOEXEC), 0);
    }
    const int rd = fds[sockets ? 1 : 0], wr = fds[sockets ? 0 : 1];
    EXPECT_EQ(IsPipe(wr), !sockets);
    std::string data(4 << 20, '\0');
    for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<char>('a' + i % 23);

    // Nobody reads yet: it fills the buffer and returns.
    WriteResult first = WriteNow(wr, sockets, data);
    ASSERT_EQ(first.status, IoStatus::kOk);
    ASSERT_GT(first.n, 0u);
    ASSERT_LT(first.n, data.size());
    size_t sent = first.n;
    std::string got;
    char buf[64 * 1024];
    for (int round = 0; round < 10000 && got.size() < data.size(); ++round) {
      while (got.size() < sent) {  // all that was taken arrives
        ssize_t n = ::read(rd, buf, sizeof buf);
        ASSERT_GT(n, 0);
        got.append(buf, static_cast<size_t>(n));
      }
      WriteResult w = WriteNow(wr, sockets, std::string_view(data).substr(sent));
      ASSERT_EQ(w.status, IoStatus::kOk);
      sent += w.n;
    }
    EXPECT_EQ(got, data);

    ::close(rd);
    EXPECT_EQ(WriteNow(wr, sockets, "gone\n").status, IoStatus::kError);
    ::close(wr);
  }
}

}  // namespace
}  // namespace tarnd::rpc
