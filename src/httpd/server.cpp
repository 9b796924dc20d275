// The HTTP parsing and keep-alive handling come from libmicrohttpd, driven
// from a loop of our own: the loop accepts (so that it can close connections
// past the cap at once and ride out descriptor shortages), hands each
// connection to the library and cuts connections whose header is late. All
// of it runs on one thread, so a descriptor is never shut down after the
// library closed it and the number went to somebody else.
#include "httpd/server.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <microhttpd.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/select.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <exception>
#include <mutex>
#include <optional>
#include <thread>
#include <unordered_set>

#include "base/resources.h"
#include "base/text.h"

namespace tarnd::httpd {
namespace {

using Clock = std::chrono::steady_clock;

constexpr int kBacklog = 64;
constexpr auto kShortageBackoff = std::chrono::milliseconds(100);
// The library keeps the request header and its buffers in one pool per
// connection; a header past the pool is refused by the library itself.
constexpr size_t kMinConnectionMemory = 32 * 1024;
// How much of a body past the cap is read (and dropped) to answer it.
constexpr uint64_t kBodyDiscardLimit = 64 * 1024;

std::string Errno(int err) { return std::strerror(err); }

std::string PeerText(const sockaddr* sa) {
  char host[INET6_ADDRSTRLEN] = "";
  if (sa == nullptr) return "";
  if (sa->sa_family == AF_INET) {
    auto* in = reinterpret_cast<const sockaddr_in*>(sa);
    ::inet_ntop(AF_INET, &in->sin_addr, host, sizeof host);
    return std::string(host) + ":" + std::to_string(ntohs(in->sin_port));
  }
  if (sa->sa_family == AF_INET6) {
    auto* in6 = reinterpret_cast<const sockaddr_in6*>(sa);
    ::inet_ntop(AF_INET6, &in6->sin6_addr, host, sizeof host);
    return "[" + std::string(host) + "]:" + std::to_string(ntohs(in6->sin6_port));
  }
  return "";
}

// A listening socket on a loopback address; the port is never shared.
Expected<int> ListenOn(int family, uint16_t port) {
  int fd = ::socket(family, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) return Fail(Errno(errno));
  int yes = 1;
  // Lets a restart take the port from connections still in TIME_WAIT.
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
  sockaddr_storage ss{};
  socklen_t len = 0;
  if (family == AF_INET) {
    auto* in = reinterpret_cast<sockaddr_in*>(&ss);
    in->sin_family = AF_INET;
    in->sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    in->sin_port = htons(port);
    len = sizeof *in;
  } else {
    ::setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &yes, sizeof yes);
    auto* in6 = reinterpret_cast<sockaddr_in6*>(&ss);
    in6->sin6_family = AF_INET6;
    in6->sin6_addr = in6addr_loopback;
    in6->sin6_port = htons(port);
    len = sizeof *in6;
  }
  if (::bind(fd, reinterpret_cast<sockaddr*>(&ss), len) != 0 || ::listen(fd, kBacklog) != 0) {
    int err = errno;
    ::close(fd);
    return Fail(Errno(err));
  }
  return fd;
}

uint16_t PortOf(int fd) {
  sockaddr_storage ss{};
  socklen_t len = sizeof ss;
  if (::getsockname(fd, reinterpret_cast<sockaddr*>(&ss), &len) != 0) return 0;
  if (ss.ss_family == AF_INET) return ntohs(reinterpret_cast<sockaddr_in*>(&ss)->sin_port);
  return ntohs(reinterpret_cast<sockaddr_in6*>(&ss)->sin6_port);
}

// One TCP connection, from the library's start notice to its close notice.
struct Conn {
  int fd = -1;
  std::string peer;
  bool inHeader = true;  // waiting for a request's line and headers
  Clock::time_point headerDeadline;
  bool cut = false;  // shut down for a late header
};

// One request, from its first call into the handler to its completion.
struct Exchange {
  Request req;
  uint64_t received = 0;  // body bytes, kept or not
};

bool SameFold(std::string_view a, std::string_view b) {
  return a.size() == b.size() && Lower(a) == Lower(b);
}

// A Content-Length value: decimal digits only.
bool ParseLength(std::string_view text, uint64_t& n) {
  text = Trim(text);
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), n);
  return ec == std::errc() && end == text.data() + text.size() && !text.empty();
}

// The wake-up pipe as the streams see it: it may outlive the server.
struct WakePipe {
  std::mutex mu;
  int fd = -1;  // guarded by mu; -1 once the server stopped

  void Ring() {
    std::lock_guard lock(mu);
    char b = 1;
    if (fd >= 0) (void)!::write(fd, &b, 1);
  }
};

// One streaming reply, from its queueing to the library's release of it.
struct StreamState {
  const std::atomic<bool>* stopping = nullptr;          // the server's
  std::unordered_set<StreamState*>* streams = nullptr;  // the server's, where it is listed
  MHD_Connection* conn = nullptr;
  std::shared_ptr<Stream> stream;
  std::shared_ptr<std::atomic<bool>> ready = std::make_shared<std::atomic<bool>>(false);
  std::string buf;  // the chunk being sent
  size_t off = 0;   // how much of it has been
  bool suspended = false;
  bool ended = false;  // the stream said so; what it gave last still goes out
};

enum MHD_Result AddHeader(void* cls, enum MHD_ValueKind, const char* key, const char* value) {
  auto* headers = static_cast<std::vector<std::pair<std::string, std::string>>*>(cls);
  headers->emplace_back(key ? key : "", value ? value : "");
  return MHD_YES;
}

}  // namespace

const std::string* Request::header(std::string_view name) const {
  for (const auto& [k, v] : headers) {
    if (SameFold(k, name)) return &v;
  }
  return nullptr;
}

const std::string* Request::arg(std::string_view name) const {
  for (const auto& [k, v] : query) {
    if (k == name) return &v;
  }
  return nullptr;
}

struct Server::Impl {
  ServerOptions opts;
  std::vector<int> listeners;
  uint16_t port = 0;
  int wakeRead = -1;
  int wakeWrite = -1;
  MHD_Daemon* daemon = nullptr;
  std::thread loop;
  std::atomic<bool> stopping{false};
  // Touched only on the loop thread (the library calls back from MHD_run).
  std::unordered_set<Conn*> conns;
  std::unordered_set<StreamState*> streams;
  std::shared_ptr<WakePipe> wakePipe = std::make_shared<WakePipe>();
  Clock::time_point acceptPausedUntil;
  bool shortageWarned = false;
  bool pollWarned = false;

  ~Impl() {
    if (loop.joinable()) {
      stopping = true;
      char b = 1;
      (void)!::write(wakeWrite, &b, 1);
      loop.join();
    }
    {
      std::lock_guard lock(wakePipe->mu);
      wakePipe->fd = -1;
    }
    if (daemon != nullptr) {
      // The library must not be stopped with connections suspended: each
      // stream is woken to find its end, then every connection is closed.
      stopping = true;
      for (StreamState* st : streams) {
        if (st->suspended) MHD_resume_connection(st->conn);
        st->suspended = false;
      }
      MHD_run(daemon);
      MHD_stop_daemon(daemon);
    }
    for (int fd : listeners) ::close(fd);
    if (wakeRead >= 0) ::close(wakeRead);
    if (wakeWrite >= 0) ::close(wakeWrite);
  }

  void Log(std::string_view what) {
    if (opts.log) opts.log(LogLevel::kWarn, opts.name + ": " + std::string(what));
  }

  static Conn* ConnOf(MHD_Connection* c) {
    const MHD_ConnectionInfo* info =
        MHD_get_connection_info(c, MHD_CONNECTION_INFO_SOCKET_CONTEXT);
    return info ? static_cast<Conn*>(info->socket_context) : nullptr;
  }

  static void OnConnection(void* cls, MHD_Connection* c, void** socketContext,
                           enum MHD_ConnectionNotificationCode code) {
    auto* self = static_cast<Impl*>(cls);
    if (code == MHD_CONNECTION_NOTIFY_STARTED) {
      auto* conn = new Conn;
      if (const MHD_ConnectionInfo* fd =
              MHD_get_connection_info(c, MHD_CONNECTION_INFO_CONNECTION_FD)) {
        conn->fd = fd->connect_fd;
      }
      if (const MHD_ConnectionInfo* addr =
              MHD_get_connection_info(c, MHD_CONNECTION_INFO_CLIENT_ADDRESS)) {
        conn->peer = PeerText(addr->client_addr);
      }
      conn->headerDeadline = Clock::now() + self->opts.headerTimeout;
      self->conns.insert(conn);
      *socketContext = conn;
    } else if (code == MHD_CONNECTION_NOTIFY_CLOSED) {
      auto* conn = static_cast<Conn*>(*socketContext);
      self->conns.erase(conn);
      delete conn;
      *socketContext = nullptr;
    }
  }

  static void OnCompleted(void* cls, MHD_Connection* c, void** requestContext,
                          enum MHD_RequestTerminationCode) {
    auto* self = static_cast<Impl*>(cls);
    delete static_cast<Exchange*>(*requestContext);
    *requestContext = nullptr;
    // A kept-alive connection waits for its next request's header.
    if (Conn* conn = ConnOf(c)) {
      conn->inHeader = true;
      conn->headerDeadline = Clock::now() + self->opts.headerTimeout;
    }
  }

  // The library's content reader for a streaming reply.
  static ssize_t ReadStream(void* cls, uint64_t, char* out, size_t max) {
    auto* st = static_cast<StreamState*>(cls);
    if (*st->stopping) return MHD_CONTENT_READER_END_OF_STREAM;
    if (st->off == st->buf.size()) {
      st->buf.clear();
      st->off = 0;
      // Cleared before asking, so that a wake during Next is not lost.
      st->ready->store(false);
      if (!st->ended && !st->stream->Next(st->buf)) st->ended = true;
      if (st->buf.empty() && st->ended) return MHD_CONTENT_READER_END_OF_STREAM;
      if (st->buf.empty()) {
        MHD_suspend_connection(st->conn);
        st->suspended = true;
        return 0;
      }
    }
    const size_t n = std::min(max, st->buf.size() - st->off);
    std::memcpy(out, st->buf.data() + st->off, n);
    st->off += n;
    return static_cast<ssize_t>(n);
  }

  static void FreeStream(void* cls) {
    auto* st = static_cast<StreamState*>(cls);
    st->streams->erase(st);
    delete st;
  }

  MHD_Response* NewStreamResponse(MHD_Connection* c, const std::shared_ptr<Stream>& stream) {
    auto* st = new StreamState;
    st->stopping = &stopping;
    st->streams = &streams;
    st->conn = c;
    st->stream = stream;
    MHD_Response* resp =
        MHD_create_response_from_callback(MHD_SIZE_UNKNOWN, 4096, &Impl::ReadStream, st,
                                          &Impl::FreeStream);
    if (resp == nullptr) {
      delete st;
      return nullptr;
    }
    streams.insert(st);
    stream->Open([ready = st->ready, pipe = wakePipe] {
      ready->store(true);
      pipe->Ring();
    });
    return resp;
  }

  // Resumes the suspended streams that were woken since.
  void ResumeWoken() {
    for (StreamState* st : streams) {
      if (st->suspended && st->ready->load()) {
        st->suspended = false;
        MHD_resume_connection(st->conn);
      }
    }
  }

  enum MHD_Result Queue(MHD_Connection* c, const Response& r) {
    MHD_Response* resp =
        r.stream ? NewStreamResponse(c, r.stream)
                 : MHD_create_response_from_buffer(r.body.size(), const_cast<char*>(r.body.data()),
                                                   MHD_RESPMEM_MUST_COPY);
    if (resp == nullptr) return MHD_NO;
    for (const auto& [k, v] : r.headers) MHD_add_response_header(resp, k.c_str(), v.c_str());
    enum MHD_Result ok = MHD_queue_response(c, static_cast<unsigned>(r.status), resp);
    MHD_destroy_response(resp);
    return ok;
  }

  static Response Refusal(int status, std::string text) {
    return Response{status, {{"Content-Type", "text/plain; charset=utf-8"}}, std::move(text)};
  }

  // The first call for a request, its header complete: the limits that the
  // header alone decides; null when the request may go on.
  std::optional<Response> CheckHeader(MHD_Connection* c, const Request& req) const {
    const MHD_ConnectionInfo* size =
        MHD_get_connection_info(c, MHD_CONNECTION_INFO_REQUEST_HEADER_SIZE);
    if (size != nullptr && size->header_size > opts.headerLimit) {
      return Refusal(431, "request header fields too large");
    }
    if (const std::string* len = req.header("Content-Length")) {
      uint64_t n = 0;
      if (!ParseLength(*len, n) || n > opts.bodyLimit) return Refusal(413, "payload too large");
    }
    if (req.header("Transfer-Encoding") != nullptr && opts.bodyLimit == 0) {
      return Refusal(413, "payload too large");
    }
    return std::nullopt;
  }

  static enum MHD_Result OnRequest(void* cls, MHD_Connection* c, const char* url,
                                   const char* method, const char* version, const char* upload,
                                   size_t* uploadSize, void** requestContext) {
    auto* self = static_cast<Impl*>(cls);
    auto* ex = static_cast<Exchange*>(*requestContext);
    if (ex == nullptr) {
      ex = new Exchange;
      *requestContext = ex;
      Conn* conn = ConnOf(c);
      if (conn != nullptr) conn->inHeader = false;
      ex->req.method = method ? method : "";
      ex->req.path = url ? url : "";
      ex->req.version = version ? version : "";
      ex->req.peer = conn ? conn->peer : "";
      MHD_get_connection_values(c, MHD_HEADER_KIND, AddHeader, &ex->req.headers);
      MHD_get_connection_values(c, MHD_GET_ARGUMENT_KIND, AddHeader, &ex->req.query);
      if (auto refused = self->CheckHeader(c, ex->req)) return self->Queue(c, *refused);
      return MHD_YES;
    }
    if (*uploadSize > 0) {
      ex->received += *uploadSize;
      if (ex->received <= self->opts.bodyLimit) ex->req.body.append(upload, *uploadSize);
      *uploadSize = 0;
      // The library answers only once the body is read: a chunked body
      // past the cap is read to its end for a 413 when it ends soon after,
      // and cut off (without an answer) when it goes on.
      return ex->received <= self->opts.bodyLimit + kBodyDiscardLimit ? MHD_YES : MHD_NO;
    }
    if (ex->received > self->opts.bodyLimit) {
      return self->Queue(c, Refusal(413, "payload too large"));
    }
    if (!self->opts.handler) return self->Queue(c, Refusal(404, "not found"));
    // Nothing may unwind through the library's C frames.
    try {
      return self->Queue(c, self->opts.handler(ex->req));
    } catch (const std::exception& e) {
      self->Log(std::string("handler failed: ") + e.what());
      return self->Queue(c, Refusal(500, "internal error"));
    }
  }

  // Closes the connections whose header did not arrive in time; returns the
  // nearest deadline still ahead.
  Clock::time_point CutLateHeaders(Clock::time_point now) {
    Clock::time_point next = Clock::time_point::max();
    for (Conn* conn : conns) {
      if (!conn->inHeader || conn->cut) continue;
      if (now >= conn->headerDeadline) {
        ::shutdown(conn->fd, SHUT_RDWR);  // the library sees the end and closes it
        conn->cut = true;
      } else {
        next = std::min(next, conn->headerDeadline);
      }
    }
    return next;
  }

  void AcceptFrom(int listener) {
    for (;;) {
      sockaddr_storage ss{};
      socklen_t len = sizeof ss;
      int fd = ::accept4(listener, reinterpret_cast<sockaddr*>(&ss), &len,
                         SOCK_CLOEXEC | SOCK_NONBLOCK);
      if (fd < 0) {
        const int err = errno;
        if (err == EINTR || err == ECONNABORTED || err == EPROTO) continue;
        if (IsResourceShortage(err)) {
          if (!shortageWarned) Log("accept: " + Errno(err) + "; waiting for room");
          shortageWarned = true;
          acceptPausedUntil = Clock::now() + kShortageBackoff;
        }
        return;  // EAGAIN: all taken
      }
      shortageWarned = false;
      if (conns.size() >= opts.maxConnections) {
        ::close(fd);  // over the cap: the client learns at once
        continue;
      }
      // Takes the descriptor over, and closes it on failure.
      MHD_add_connection(daemon, fd, reinterpret_cast<sockaddr*>(&ss), len);
    }
  }

  // Waits for the listeners, the library's sockets and the wake-up pipe, at
  // most until `deadline`; returns the listeners that can accept.
  std::vector<int> Wait(Clock::time_point deadline, bool accepting) {
    using std::chrono::duration_cast;
    using std::chrono::milliseconds;
    MHD_UNSIGNED_LONG_LONG libTimeout = 0;
    if (MHD_get_timeout(daemon, &libTimeout) == MHD_YES) {
      deadline = std::min(deadline, Clock::now() + milliseconds(libTimeout));
    }
    int timeoutMs = -1;
    if (deadline != Clock::time_point::max()) {
      auto left = duration_cast<milliseconds>(deadline - Clock::now()).count() + 1;
      timeoutMs = static_cast<int>(std::clamp<int64_t>(left, 0, 60'000));
    }
    std::vector<int> ready;
#if defined(__linux__)
    std::vector<pollfd> fds;
    fds.push_back({wakeRead, POLLIN, 0});
    const MHD_DaemonInfo* ep = MHD_get_daemon_info(daemon, MHD_DAEMON_INFO_EPOLL_FD);
    fds.push_back({ep ? ep->epoll_fd : -1, POLLIN, 0});
    if (accepting) {
      for (int l : listeners) fds.push_back({l, POLLIN, 0});
    }
    if (::poll(fds.data(), fds.size(), timeoutMs) < 0) {
      if (errno != EINTR) PollFailed(Errno(errno));
      return ready;
    }
    if (fds[0].revents != 0) Drain();
    for (size_t i = 2; i < fds.size(); ++i) {
      if (fds[i].revents != 0) ready.push_back(fds[i].fd);
    }
#else
    fd_set rs, ws, es;
    FD_ZERO(&rs);
    FD_ZERO(&ws);
    FD_ZERO(&es);
    MHD_socket maxFd = 0;
    if (MHD_get_fdset2(daemon, &rs, &ws, &es, &maxFd, FD_SETSIZE) != MHD_YES) maxFd = 0;
    FD_SET(wakeRead, &rs);
    maxFd = std::max(maxFd, wakeRead);
    if (accepting) {
      for (int l : listeners) {
        FD_SET(l, &rs);
        maxFd = std::max(maxFd, l);
      }
    }
    timeval tv{timeoutMs / 1000, (timeoutMs % 1000) * 1000};
    if (::select(maxFd + 1, &rs, &ws, &es, timeoutMs < 0 ? nullptr : &tv) < 0) {
      if (errno != EINTR) PollFailed(Errno(errno));
      return ready;
    }
    if (FD_ISSET(wakeRead, &rs)) Drain();
    for (int l : listeners) {
      if (accepting && FD_ISSET(l, &rs)) ready.push_back(l);
    }
    MHD_run_from_select(daemon, &rs, &ws, &es);
#endif
    return ready;
  }

  void Drain() {
    char buf[64];
    while (::read(wakeRead, buf, sizeof buf) > 0) {
    }
  }

  void PollFailed(const std::string& err) {
    if (!pollWarned) Log("poll: " + err);
    pollWarned = true;
    std::this_thread::sleep_for(kShortageBackoff);
  }

  void Run() {
    while (!stopping) {
      const auto now = Clock::now();
      Clock::time_point deadline = CutLateHeaders(now);
      const bool accepting = now >= acceptPausedUntil;
      if (!accepting) deadline = std::min(deadline, acceptPausedUntil);
      for (int l : Wait(deadline, accepting)) AcceptFrom(l);
      ResumeWoken();
      if (!stopping) MHD_run(daemon);  // takes in the connections just added
    }
  }
};

Server::Server(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
Server::~Server() = default;

uint16_t Server::port() const { return impl_->port; }

Expected<std::unique_ptr<Server>> Server::Start(ServerOptions opts) {
  auto impl = std::make_unique<Impl>();
  impl->opts = std::move(opts);
  const ServerOptions& o = impl->opts;
  uint16_t port = o.port;
  std::vector<int> families;
  if (o.bind != Loopback::kV6) families.push_back(AF_INET);
  if (o.bind != Loopback::kV4) families.push_back(AF_INET6);
  for (int family : families) {
    Expected<int> fd = ListenOn(family, port);
    if (!fd) return Fail(fd.error());
    impl->listeners.push_back(*fd);
    port = PortOf(*fd);  // the second address takes the port the first got
  }
  impl->port = port;

  int wake[2];
  if (::pipe(wake) != 0) return Fail(Errno(errno));
  impl->wakeRead = wake[0];
  impl->wakeWrite = wake[1];
  impl->wakePipe->fd = wake[1];
  for (int fd : wake) {
    ::fcntl(fd, F_SETFD, FD_CLOEXEC);
    ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);
  }

  unsigned flags = MHD_USE_NO_LISTEN_SOCKET | MHD_ALLOW_SUSPEND_RESUME;
#if defined(__linux__)
  flags |= MHD_USE_EPOLL;
#endif
  const size_t memory = std::max(kMinConnectionMemory, 2 * o.headerLimit);
  impl->daemon = MHD_start_daemon(
      flags, 0, nullptr, nullptr, &Impl::OnRequest, impl.get(),
      MHD_OPTION_CONNECTION_MEMORY_LIMIT, memory,
      // The loop keeps to the cap; the library's own limit only backs it up.
      MHD_OPTION_CONNECTION_LIMIT, static_cast<unsigned>(o.maxConnections + 1),
      MHD_OPTION_CONNECTION_TIMEOUT, static_cast<unsigned>(o.idleTimeout.count()),
      MHD_OPTION_NOTIFY_CONNECTION, &Impl::OnConnection, impl.get(),
      MHD_OPTION_NOTIFY_COMPLETED, &Impl::OnCompleted, impl.get(), MHD_OPTION_END);
  if (impl->daemon == nullptr) return Fail("the HTTP library could not start");

  Impl* raw = impl.get();
  raw->loop = std::thread([raw] { raw->Run(); });
  return std::unique_ptr<Server>(new Server(std::move(impl)));
}

}  // namespace tarnd::httpd
