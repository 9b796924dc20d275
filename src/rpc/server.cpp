#include "rpc/server.h"

#include <cxxabi.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include <cstdlib>
#include <typeinfo>
#include <vector>

#include "rpc/auth.h"
#include "rpc/duration_text.h"
#include "rpc/message.h"

namespace tarnd::rpc {
namespace {

using ojson = nlohmann::ordered_json;
using Clock = std::chrono::steady_clock;

constexpr size_t kReadBuffer = 64 * 1024;
constexpr size_t kWriteBatch = 64 * 1024;
// How long the writer, woken by a stream of events, waits for the events
// that follow before it writes: thousands of "sample" events a second at
// scale leave in a few hundred writes instead of one write each. A lone
// event is written at once by its producer.
constexpr auto kEventGather = std::chrono::milliseconds(4);
constexpr auto kDefaultPreAuthTimeout = std::chrono::seconds(10);

constexpr std::string_view kMsgMismatch =
    "not allowed: the service token does not match (reinstall the service from the app)";

// The name of the exception being handled, for the log.
std::string CurrentExceptionType() {
  const std::type_info* t = abi::__cxa_current_exception_type();
  if (t == nullptr) return "unknown";
  int status = 0;
  char* name = abi::__cxa_demangle(t->name(), nullptr, nullptr, &status);
  std::string out = status == 0 && name != nullptr ? name : t->name();
  std::free(name);
  return out;
}

// The built-in methods' params: lenient, whatever does not fit stays empty.
ojson LenientObject(std::string_view params) {
  ojson j = ojson::parse(params, nullptr, false);
  return j.is_object() ? j : ojson::object();
}

std::string StringField(const ojson& obj, const char* key) {
  auto it = obj.find(key);
  return it != obj.end() && it->is_string() ? it->get<std::string>() : std::string();
}

long long IntField(const ojson& obj, const char* key) {
  auto it = obj.find(key);
  if (it == obj.end() || !it->is_number_integer()) return 0;
  return it->is_number_unsigned() && it->get<unsigned long long>() > (1ull << 62)
             ? 0
             : it->get<long long>();
}

bool IsBuiltin(std::string_view method) {
  return method == "rozo" || method == "hello" || method == "shutdown" ||
         method == "auth.challenge" || method == "auth";
}

}  // namespace

Conn::Conn(Server* srv, int in_fd, int out_fd, std::function<void()> closer, bool trusted,
           std::optional<int> peer_pid, const Context& parent)
    : srv_(srv),
      trusted_(trusted),
      authed_(trusted),
      ctx_(parent.WithCancel()),
      closer_(std::move(closer)),
      peer_pid_(peer_pid),
      in_fd_(in_fd),
      out_fd_(out_fd),
      in_socket_(IsSocket(in_fd)),
      out_socket_(out_fd == in_fd ? in_socket_ : IsSocket(out_fd)),
      out_direct_(out_socket_ || IsPipe(out_fd)) {}

void Conn::Close() {
  if (close_once_.exchange(true)) return;
  ctx_.Cancel();
  out_.Close();
  waker_.Wake();
  srv_->forget(this);
}

Server::Server() : Log(DiscardLog()), ctx_(Context::Background()) {}

Server::~Server() {
  ctx_.Cancel();
  std::vector<std::shared_ptr<Conn>> open;
  {
    std::shared_lock lock(mu_);
    for (auto& [p, c] : conns_) open.push_back(c);
  }
  for (auto& c : open) c->Close();
}

std::chrono::nanoseconds Server::preAuthTimeout() const {
  return PreAuthTimeout > std::chrono::nanoseconds::zero() ? PreAuthTimeout
                                                           : kDefaultPreAuthTimeout;
}

void Server::log(LogLevel level, std::string_view text) const {
  if (Log) Log(level, text);
}

std::string Server::token() const { return Token ? Token() : std::string(); }

void Server::Handle(std::string name, Handler handler) {
  std::unique_lock lock(mu_);
  methods_[std::move(name)] = std::move(handler);
}

int Server::Clients() const {
  std::shared_lock lock(mu_);
  int n = 0;
  for (auto& [p, c] : conns_) n += c->authed() ? 1 : 0;
  return n;
}

void Server::forget(Conn* c) {
  std::unique_lock lock(mu_);
  std::erase(pending_, c);
  // The caller holds its own reference, so the connection outlives this.
  conns_.erase(c);
}

std::shared_ptr<Conn> Server::newConn(int in_fd, int out_fd, std::function<void()> closer,
                                      bool trusted, std::optional<int> peer_pid) {
  return std::make_shared<Conn>(this, in_fd, out_fd, std::move(closer), trusted, peer_pid,
                                ctx_);
}

void Server::ServeConn(int in_fd, int out_fd, std::function<void()> closer, bool trusted) {
  std::optional<int> pid;
  if (!trusted && PeerPID) pid = PeerPID(in_fd);
  auto c = newConn(in_fd, out_fd, std::move(closer), trusted, pid);
  {
    std::unique_lock lock(mu_);
    conns_.emplace(c.get(), c);
    if (!trusted) pending_.push_back(c.get());
  }
  // Served on a pool thread, where SIGPIPE is blocked: a reader that answers
  // on a pipe whose other end is gone must get EPIPE, not end the process.
  struct Done {
    std::mutex mu;
    std::condition_variable cv;
    bool done = false;
  };
  auto done = std::make_shared<Done>();
  pool_.Go([this, c, done] {
    run(c);
    std::lock_guard lock(done->mu);
    done->done = true;
    done->cv.notify_all();
  });
  std::unique_lock lock(done->mu);
  done->cv.wait(lock, [&] { return done->done; });
}

void Server::ServeStdio() { ServeConn(STDIN_FILENO, STDOUT_FILENO, nullptr, true); }

tarnd::Error Server::Serve(Listener& listener) {
  for (;;) {
    Expected<int> fd = listener.Accept();
    if (!fd) return fd.error();

    // A newcomer may push out the oldest idle unauthenticated connection.
    std::shared_ptr<Conn> oldest;
    {
      std::unique_lock lock(mu_);
      if (static_cast<int>(pending_.size()) >= maxPending()) {
        oldest = conns_.at(pending_.front());
        pending_.pop_front();
      }
    }
    if (oldest) oldest->Close();

    std::optional<int> pid = PeerPID ? PeerPID(*fd) : std::nullopt;
    std::shared_ptr<Conn> c;
    {
      std::unique_lock lock(mu_);
      if (static_cast<int>(conns_.size()) < maxConns()) {
        int sock = *fd;
        c = newConn(sock, sock, [sock] { ::close(sock); }, false, pid);
        conns_.emplace(c.get(), c);
        pending_.push_back(c.get());
      }
    }
    if (!c) {
      log(LogLevel::kWarn,
          fmt::format("rpc: refusing a connection: {} clients are connected already", maxConns()));
      ::close(*fd);
      continue;
    }
    pool_.Go([this, c] { run(c); });
  }
}

void Server::run(const std::shared_ptr<Conn>& c) {
  pool_.Go([this, c] {
    writeLoop(*c);
    std::lock_guard lock(c->writer_mu_);
    c->writer_done_ = true;
    c->writer_cv_.notify_all();
  });
  readLoop(c);
  if (c->trusted_) drainTrusted(*c);
  c->Close();
  {
    std::unique_lock lock(c->writer_mu_);
    c->writer_cv_.wait(lock, [&] { return c->writer_done_; });
  }
  if (c->closer_) c->closer_();
  if (c->trusted_ && OnShutdown) OnShutdown();
}

void Server::drainTrusted(Conn& c) {
  // The app closes its end after its last request: the requests read before
  // the end still get their answers (within a bound, so a stuck handler
  // cannot keep the process from stopping).
  {
    std::unique_lock lock(c.slots_mu_);
    c.slots_cv_.wait_for(lock, kTrustedDrainLimit, [&] { return c.in_flight_ == 0; });
  }
  if (c.out_.TakeLease()) writeQueued(c);
}

void Server::writeLoop(Conn& c) {
  while (c.out_.AwaitTurn(kEventGather)) writeQueued(c);
}

namespace {

void Join(std::vector<std::string>& lines, std::string& buf) {
  buf.clear();
  for (auto& line : lines) buf += line;
  lines.clear();
}

}  // namespace

void Server::writeQueued(Conn& c) {
  std::vector<std::string> batch;
  std::string buf;
  while (c.out_.PopBatch(batch, kWriteBatch)) {
    Join(batch, buf);
    if (WriteAll(c.out_fd_, c.out_socket_, c.waker_, buf) != IoStatus::kOk) {
      c.Close();
      return;
    }
  }
}

bool Server::writeNow(Conn& c) {
  std::vector<std::string> batch;
  std::string buf;
  for (size_t written = 0;;) {
    // A producer (maybe the engine, under its lock) never writes for long:
    // past one batch the writer task takes what is left.
    if (written >= kWriteBatch) {
      c.out_.HandOver({});
      return true;
    }
    if (!c.out_.PopBatch(batch, kWriteBatch)) return true;  // all out; the lease is given up
    Join(batch, buf);
    WriteResult w = WriteNow(c.out_fd_, c.out_socket_, buf);
    if (w.status != IoStatus::kOk) return false;  // the lease goes with the closing connection
    if (w.n < buf.size()) {
      c.out_.HandOver(buf.substr(w.n));
      return true;
    }
    written += w.n;
  }
}

void Server::readLoop(const std::shared_ptr<Conn>& c) {
  std::string buf(kReadBuffer, '\0');
  std::string partial;  // the start of a line whose end has not arrived
  int unauthed = 0;
  bool drained = false;  // the last read emptied the socket
  const auto timeout = preAuthTimeout();
  const auto deadline = Clock::now() + timeout;
  for (;;) {
    int wait_ms = -1;
    if (!c->authed()) {
      auto left = deadline - Clock::now();
      if (left <= Clock::duration::zero()) {
        log(LogLevel::kWarn,
            fmt::format("rpc: closing a connection that did not authenticate in {}",
                        DurationText(timeout)));
        return;
      }
      wait_ms = static_cast<int>(
          std::chrono::ceil<std::chrono::milliseconds>(left).count());
    }
    ReadResult r = ReadSome(c->in_fd_, c->in_socket_, c->waker_, buf.data(), buf.size(), wait_ms,
                            drained);
    if (r.status == IoStatus::kTimeout) continue;
    if (r.status != IoStatus::kOk) break;
    // A read that did not fill the buffer took all there was.
    drained = r.n < buf.size();

    std::string_view chunk(buf.data(), r.n);
    while (!chunk.empty()) {
      const bool authed = c->authed();
      const size_t limit = authed ? kMaxLineAfterAuth : kMaxLineBeforeAuth;
      size_t nl = chunk.find('\n');
      size_t take = nl == std::string_view::npos ? chunk.size() : nl;
      if (partial.size() + take > limit) {
        log(LogLevel::kWarn,
            authed ? fmt::format("rpc: closing a connection that sent a line over {} bytes", limit)
                   : fmt::format("rpc: closing an unauthenticated connection that sent a line "
                                 "over {} bytes",
                                 limit));
        return;
      }
      if (nl == std::string_view::npos) {
        partial.append(chunk);
        break;
      }
      std::string_view line = chunk.substr(0, nl);
      if (!partial.empty()) {
        partial.append(line);
        line = partial;
      }
      chunk.remove_prefix(nl + 1);
      while (!line.empty() && line.back() == '\r') line.remove_suffix(1);
      bool keep = line.empty() || dispatchLine(c, line, unauthed);
      partial.clear();
      if (!keep || c->closed()) return;
    }
  }
  // The input ended: a last line without its newline still counts.
  std::string_view line = partial;
  while (!line.empty() && line.back() == '\r') line.remove_suffix(1);
  if (!line.empty() && !c->closed()) dispatchLine(c, line, unauthed);
}

bool Server::dispatchLine(const std::shared_ptr<Conn>& c, std::string_view line, int& unauthed) {
  std::optional<Request> req = DecodeRequest(line);
  if (!req) return true;  // not a request: ignored without an answer
  if (!c->authed()) {
    if (++unauthed > kMaxUnauthedRequests) {
      log(LogLevel::kWarn,
          fmt::format("rpc: closing a connection that sent {} requests without authenticating",
                      kMaxUnauthedRequests));
      return false;
    }
    serveRequest(*c, *req);
    return true;
  }
  if (c->trusted_) {
    // No limit on the app's own connection, but counted, so that its
    // answers are written before the end of its input ends the process.
    std::lock_guard lock(c->slots_mu_);
    ++c->in_flight_;
  } else {
    std::unique_lock lock(c->slots_mu_);
    const int max = maxInFlight();
    c->slots_cv_.wait(lock, c->ctx_.token(), [&] { return c->in_flight_ < max; });
    if (c->in_flight_ >= max) return false;  // the connection closed while waiting
    ++c->in_flight_;
  }
  if (IsBuiltin(req->method)) {
    // The built-in methods answer at once and never wait for anything, so
    // the reader answers them itself: handing them to a task of their own
    // would cost more (a thread wake-up) than the whole answer.
    serveRequest(*c, *req);
    releaseSlot(*c);
    return true;
  }
  pool_.Go([this, c, r = std::move(*req)] {
    serveRequest(*c, r);
    releaseSlot(*c);
  });
  return true;
}

void Server::releaseSlot(Conn& c) {
  std::lock_guard lock(c.slots_mu_);
  --c.in_flight_;
  c.slots_cv_.notify_all();
}

void Server::serveRequest(Conn& c, const Request& req) {
  Result r = call(c, req.method, req.params);
  if (!req.has_id) return;
  // Waits for room in the queue; dropped when the connection closes first.
  if (c.out_.Push(EncodeResponse(req.id, r), c.ctx_.token(), c.out_direct_) ==
          LineQueue::Took::kWrite &&
      !writeNow(c)) {
    c.Close();
  }
}

Result Server::call(Conn& c, const std::string& method, std::string_view params) {
  try {
    bool builtin = false;
    Result r = callBuiltin(c, method, params, builtin);
    if (builtin) return r;
    if (!c.authed()) return Fail(Error(std::string(kCodeAuth), "authenticate first"));
    Handler h;
    {
      std::shared_lock lock(mu_);
      auto it = methods_.find(method);
      if (it != methods_.end()) h = it->second;
    }
    if (!h) return Fail(Errorf(kCodeUnknownMethod, "unknown method {}", method));
    return h(c.ctx_, c, params);
  } catch (const std::exception& e) {
    log(LogLevel::kError,
        fmt::format("panic in {}: {}\n{}", method, e.what(), CurrentExceptionType()));
    return Fail(Errorf(kCodeInternal, "internal error in {}: {}", method, e.what()));
  } catch (...) {
    std::string type = CurrentExceptionType();
    log(LogLevel::kError, fmt::format("panic in {}: {}\n{}", method, type, type));
    return Fail(Errorf(kCodeInternal, "internal error in {}: {}", method, type));
  }
}

std::shared_ptr<Conn> Server::LocalConn(const Context& ctx) {
  auto c = std::make_shared<Conn>(this, -1, -1, nullptr, false, std::nullopt, ctx);
  c->authed_.store(true, std::memory_order_release);
  return c;
}

Result Server::CallLocal(Conn& c, const std::string& method, std::string_view params) {
  Handler h;
  {
    std::shared_lock lock(mu_);
    auto it = methods_.find(method);
    if (it != methods_.end()) h = it->second;
  }
  if (!h) return Fail(Errorf(kCodeUnknownMethod, "unknown method {}", method));
  try {
    return h(c.ctx_, c, params);
  } catch (const std::exception& e) {
    log(LogLevel::kError, fmt::format("panic in {}: {}", method, e.what()));
    return Fail(Errorf(kCodeInternal, "internal error in {}: {}", method, e.what()));
  }
}

Result Server::callBuiltin(Conn& c, const std::string& method, std::string_view params,
                           bool& builtin) {
  builtin = true;
  if (method == "rozo") return ojson("pong");
  if (method == "hello") return hello();
  if (method == "shutdown") {
    if (!c.trusted_) {
      return Fail(Error(std::string(kCodeForbidden),
                   "shutdown is only allowed for the app's own engine"));
    }
    if (OnShutdown) pool_.Go(OnShutdown);
    return ojson(true);
  }
  if (method == "auth.challenge") return authChallenge(c, params);
  if (method == "auth") return auth(c, params);
  builtin = false;
  return ojson();
}

Result Server::hello() { return Info ? Info() : ojson::object(); }

Result Server::authChallenge(Conn& c, std::string_view params) {
  std::string nonce = StringField(LenientObject(params), "nonce");
  std::string tok = token();
  if (tok.empty()) {
    return Fail(Error(std::string(kCodeAuth),
                 "not allowed: the service has no token (reinstall the service from the app)"));
  }
  if (!ValidNonce(nonce)) {
    return Fail(Error(std::string(kCodeBadParams),
                 "auth.challenge needs a nonce of 32 to 128 hex digits"));
  }
  std::string server_nonce = NewNonce();
  std::string proof = ServerProof(tok, nonce, server_nonce);
  {
    std::lock_guard lock(c.mu_);
    c.nonce_c_ = std::move(nonce);
    c.nonce_s_ = server_nonce;
  }
  ojson result = ojson::object();
  result["nonce"] = server_nonce;
  result["proof"] = proof;
  return result;
}

Result Server::auth(Conn& c, std::string_view params) {
  if (c.trusted_) return hello();
  const Error mismatch{std::string(kCodeAuth), std::string(kMsgMismatch)};
  std::string tok = token();
  if (tok.empty()) return Fail(mismatch);
  ojson p = LenientObject(params);
  std::string proof = StringField(p, "proof");
  bool ok = false;
  if (!proof.empty()) {
    // A challenge serves one attempt, whatever its outcome.
    std::string client_nonce, server_nonce;
    {
      std::lock_guard lock(c.mu_);
      client_nonce.swap(c.nonce_c_);
      server_nonce.swap(c.nonce_s_);
    }
    if (server_nonce.empty()) {
      return Fail(Error(std::string(kCodeAuth), "not allowed: call auth.challenge first"));
    }
    long long pid = IntField(p, "pid");
    if (c.peer_pid_ && *c.peer_pid_ != pid) {
      log(LogLevel::kWarn,
          fmt::format("rpc: auth from pid {} claimed pid {} (a relayed proof?); refused",
                      *c.peer_pid_, pid));
      return Fail(Error(std::string(kCodeAuth), "not allowed: the proof was made for another process"));
    }
    ok = ConstantTimeEqual(proof, ClientProof(tok, client_nonce, server_nonce, pid));
  } else {
    ok = ConstantTimeEqual(StringField(p, "token"), tok);
  }
  if (!ok) return Fail(mismatch);
  {
    std::lock_guard lock(c.mu_);
    c.authed_.store(true, std::memory_order_release);
  }
  {
    std::unique_lock lock(mu_);
    std::erase(pending_, &c);
  }
  return hello();
}

void Server::Broadcast(std::string_view event, const ojson& data) {
  Expected<std::string> line = EncodeEvent(event, data);
  if (!line) {
    log(LogLevel::kError, fmt::format("event {}: {}", event, line.error().message()));
    return;
  }
  broadcastLine(std::move(*line));
}

void Server::BroadcastJson(std::string_view event, std::string_view data) {
  broadcastLine(EncodeEventJson(event, data));
}

void Server::broadcastLine(std::string line) {
  // A connection whose queue is full misses the event; nobody waits.
  // Offering and writing without waiting never block, so both are done
  // under the shared lock, and the last connection (usually the only one)
  // gets the line itself. Closing takes the lock: it waits until after.
  const auto now = LineQueue::Clock::now();
  std::vector<std::shared_ptr<Conn>> failed;
  {
    std::shared_lock lock(mu_);
    auto offer = [&](const std::shared_ptr<Conn>& c, std::string l) {
      if (c->out_.Offer(std::move(l), now, c->out_direct_) == LineQueue::Took::kWrite &&
          !writeNow(*c)) {
        failed.push_back(c);
      }
    };
    const std::shared_ptr<Conn>* last = nullptr;
    for (auto& [p, c] : conns_) {
      if (!c->authed() || c->closed()) continue;
      if (last != nullptr) offer(*last, line);
      last = &c;
    }
    if (last != nullptr) offer(*last, std::move(line));
  }
  for (auto& c : failed) c->Close();
}

}  // namespace tarnd::rpc
