/*
 * Speaks the line protocol over one socket or a pair of descriptors. Call numbers a request, sends
 * it with SendLine and takes lines from ReadLine until the matching id arrives, setting events
 * aside in events_. ReadLine keeps bytes beyond the first newline in buffer_ for the next read.
 * Authenticate is two such calls, with a check of the server's proof between them.
 */
#include "tests/support/rpc_client.h"

#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include <fmt/format.h>

#include "rpc/auth.h"

namespace tarnd::test {

using Clock = std::chrono::steady_clock;

Expected<RpcClient> RpcClient::Dial(const std::string& path) {
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  // A path that exactly fills sun_path is refused too, which leaves room for the terminating zero
  // that the cleared addr supplies.
  if (path.size() >= sizeof addr.sun_path) return Fail("socket path too long");
  std::memcpy(addr.sun_path, path.data(), path.size());
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return Fail(fmt::format("socket: {}", std::strerror(errno)));
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    // Saved first because close may overwrite errno.
    int err = errno;
    ::close(fd);
    return Fail(fmt::format("connect {}: {}", path, std::strerror(err)));
  }
  return RpcClient(fd, fd, true);
}

RpcClient::RpcClient(int read_fd, int write_fd, bool owned)
    : read_fd_(read_fd), write_fd_(write_fd), owned_(owned) {}

// The source gives up its descriptors, so its destructor does not close what the new client now
// uses.
RpcClient::RpcClient(RpcClient&& o) noexcept
    : read_fd_(o.read_fd_),
      write_fd_(o.write_fd_),
      owned_(o.owned_),
      next_id_(o.next_id_),
      buffer_(std::move(o.buffer_)),
      events_(std::move(o.events_)) {
  o.owned_ = false;
  o.read_fd_ = o.write_fd_ = -1;
}

RpcClient::~RpcClient() {
  if (!owned_) return;
  // A socket client has the same descriptor on both sides, and it must be closed once.
  if (write_fd_ >= 0 && write_fd_ != read_fd_) ::close(write_fd_);
  if (read_fd_ >= 0) ::close(read_fd_);
}

bool RpcClient::SendLine(std::string_view line) {
  std::string data(line);
  data += '\n';
  std::string_view rest = data;
  while (!rest.empty()) {
    // MSG_NOSIGNAL turns a closed peer into an error return instead of a SIGPIPE that could end
    // the test process. send works on sockets alone, so a pipe fails with ENOTSOCK and goes
    // through write.
    ssize_t n = ::send(write_fd_, rest.data(), rest.size(), MSG_NOSIGNAL);
    if (n < 0 && errno == ENOTSOCK) n = ::write(write_fd_, rest.data(), rest.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    rest.remove_prefix(static_cast<size_t>(n));
  }
  return true;
}

std::optional<std::string> RpcClient::ReadLine(std::chrono::milliseconds timeout) {
  auto deadline = Clock::now() + timeout;
  for (;;) {
    // Buffered data is looked at before the clock. With "a\nb" in the buffer, "a" is returned
    // without a read and "b" waits for its newline.
    size_t nl = buffer_.find('\n');
    if (nl != std::string::npos) {
      std::string line = buffer_.substr(0, nl);
      buffer_.erase(0, nl + 1);
      return line;
    }
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    if (left.count() < 0) return std::nullopt;
    pollfd p{read_fd_, POLLIN, 0};
    int rc = ::poll(&p, 1, static_cast<int>(left.count()));
    if (rc < 0 && errno == EINTR) continue;
    if (rc <= 0) return std::nullopt;
    char buf[65536];
    ssize_t n = ::read(read_fd_, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return std::nullopt;
    buffer_.append(buf, static_cast<size_t>(n));
  }
}

bool RpcClient::WaitClosed(std::chrono::milliseconds timeout) {
  auto deadline = Clock::now() + timeout;
  // Lines already buffered are dropped as well, so a later ReadLine cannot return them.
  buffer_.clear();
  for (;;) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    if (left.count() < 0) return false;
    pollfd p{read_fd_, POLLIN, 0};
    int rc = ::poll(&p, 1, static_cast<int>(left.count()));
    if (rc < 0 && errno == EINTR) continue;
    if (rc == 0) return false;
    char buf[65536];
    ssize_t n = ::read(read_fd_, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return true;  // end of input, or reset
  }
}

RpcClient::Json RpcClient::Call(std::string_view method, const Json& params,
                                std::chrono::milliseconds timeout) {
  long long id = next_id_++;
  Json req = Json::object();
  req["id"] = id;
  req["method"] = method;
  req["params"] = params;
  if (!SendLine(req.dump())) return nullptr;
  // One deadline covers the whole wait: each event or unrelated line shortens the time left
  // instead of restarting it.
  auto deadline = Clock::now() + timeout;
  for (;;) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    if (left.count() < 0) return nullptr;
    std::optional<std::string> line = ReadLine(left);
    if (!line) return nullptr;
    // Parsing without exceptions turns a malformed line into a value that is not an object, so
    // both tests below pass over it.
    Json msg = Json::parse(*line, nullptr, false);
    if (msg.is_object() && msg.contains("event")) {
      events_.push_back(std::move(msg));
      continue;
    }
    // Other ids are dropped. If call 1 timed out, its late reply is skipped while call 2 waits for
    // id 2.
    if (msg.is_object() && msg.value("id", Json()) == Json(id)) return msg;
  }
}

Expected<RpcClient::Json> RpcClient::Authenticate(std::string_view token, long long pid) {
  if (pid == 0) pid = ::getpid();
  const std::string nonce = rpc::NewNonce();
  Json ch = Call("auth.challenge", Json{{"nonce", nonce}});
  // Call gives null on a timeout or lost connection, so the type is tested before indexing. An
  // error reply without a result object fails here too.
  if (!ch.is_object() || !ch["result"].is_object()) {
    return Fail(fmt::format("auth.challenge: {}", ch.dump()));
  }
  std::string server_nonce = ch["result"].value("nonce", "");
  // Checked before the client's proof is sent, so a server that does not know the token does not
  // receive one.
  if (ch["result"].value("proof", "") != rpc::ServerProof(token, nonce, server_nonce)) {
    return Fail("the server's proof does not match the token");
  }
  // The reply is passed on unjudged: a refusal, or null after a timeout, still comes back as a
  // value for the caller to inspect.
  return Call("auth", Json{{"proof", rpc::ClientProof(token, nonce, server_nonce, pid)},
                           {"pid", pid}});
}

void RpcClient::CloseWrite() {
  // A shared descriptor is only shut down for writing, since closing it would also end reading.
  // The destructor still closes it when owned.
  if (write_fd_ == read_fd_) {
    ::shutdown(write_fd_, SHUT_WR);
  } else if (write_fd_ >= 0) {
    ::close(write_fd_);
    write_fd_ = -1;
  }
}

}  // namespace tarnd::test
