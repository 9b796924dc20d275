// The JSON-lines RPC server: framing, authentication, dispatch and events.
//
// One Server serves any number of connections: the app's own trusted
// connection on standard input/output (ServeConn, ServeStdio) and untrusted
// Unix-socket connections (Serve), which must authenticate with the service
// token before calling anything but the built-in methods "hello", "rozo",
// "auth.challenge", "auth" and "shutdown". Each connection has one reader and
// one writer task; requests run on tasks of their own, at most MaxInFlight at
// once on an authenticated socket connection (the built-in methods, which
// never wait, are answered by the reader itself within the same limit). Events go to every
// authenticated connection without ever waiting for a slow one. A line is
// written by the thread that made it when the connection is idle and the
// descriptor takes it at once, else by the connection's writer task
// (LineQueue).
//
// Configure the public fields before serving and leave them alone after.
// Handle, Broadcast and Clients are thread-safe. Destroying the server closes
// every connection and waits for all its tasks; ServeConn and Serve must have
// returned by then (close the listener first).
#pragma once

#include <nlohmann/json_fwd.hpp>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <expected>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/error.h"
#include "base/log.h"
#include "rpc/error.h"
#include "rpc/fd_io.h"
#include "rpc/line_queue.h"
#include "rpc/task_pool.h"

namespace tarnd::rpc {

class Conn;
class Server;

// What a method returns: its result (any JSON value; keys keep their order;
// RawJson of message.h for text that is JSON already) or an Error.
using Result = std::expected<nlohmann::ordered_json, Error>;

// A method. `ctx` is the connection's context, cancelled when it closes;
// `params` is the JSON text the client sent ("{}" when it sent none), valid
// for the call only. Handlers run concurrently. An exception escaping a
// handler is caught and answered with "INTERNAL".
using Handler = std::function<Result(const Context& ctx, Conn& conn, std::string_view params)>;

// What Serve needs of a listener.
class Listener {
 public:
  virtual ~Listener() = default;
  // Blocks for the next connection and returns its descriptor, now owned by
  // the caller; a failure ends Serve.
  virtual Expected<int> Accept() = 0;
};

// The per-line limits and the connection's queue size.
inline constexpr size_t kMaxLineBeforeAuth = 64 * 1024;
inline constexpr size_t kMaxLineAfterAuth = 32 * 1024 * 1024;
inline constexpr size_t kOutQueueLines = 512;
inline constexpr int kMaxUnauthedRequests = 16;
// How long the end of the app's input waits for the answers still owed.
inline constexpr std::chrono::seconds kTrustedDrainLimit{10};

// One connection. Handlers receive it; its state belongs to the server.
class Conn {
 public:
  // Whether this is the app's own connection (standard input/output).
  bool Trusted() const { return trusted_; }
  const Context& context() const { return ctx_; }

  Conn(Server* srv, int in_fd, int out_fd, std::function<void()> closer, bool trusted,
       std::optional<int> peer_pid, const Context& parent);
  Conn(const Conn&) = delete;
  Conn& operator=(const Conn&) = delete;

 private:
  friend class Server;

  bool authed() const { return authed_.load(std::memory_order_acquire); }
  bool closed() const { return ctx_.Done(); }
  void Close();

  Server* const srv_;
  LineQueue out_{kOutQueueLines};
  const bool trusted_;
  std::atomic<bool> authed_;  // written under mu_, read anywhere
  std::mutex mu_;
  std::string nonce_c_;  // guarded by mu_: client nonce of the pending challenge
  std::string nonce_s_;  // guarded by mu_: server nonce; empty when none pending
  const Context ctx_;
  std::function<void()> closer_;  // run once, after the reader and writer stopped
  std::atomic<bool> close_once_{false};
  const std::optional<int> peer_pid_;
  const int in_fd_;
  const int out_fd_;
  const bool in_socket_;
  const bool out_socket_;
  // out_fd_ can be written without waiting (a socket or a pipe), so a
  // producer holding out_'s lease writes its line itself.
  const bool out_direct_;
  Waker waker_;

  // Requests in flight on an authenticated socket connection.
  std::mutex slots_mu_;
  std::condition_variable_any slots_cv_;
  int in_flight_ = 0;  // guarded by slots_mu_

  std::mutex writer_mu_;
  std::condition_variable writer_cv_;
  bool writer_done_ = false;  // guarded by writer_mu_
};

class Server {
 public:
  Server();
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // The current service token, read on every authentication; absent or
  // empty: there is none and socket clients cannot authenticate.
  std::function<std::string()> Token;
  // The hello information; absent: an empty object.
  std::function<nlohmann::ordered_json()> Info;
  // Called when the trusted connection ends or asks for "shutdown".
  std::function<void()> OnShutdown;
  LogFunc Log;
  // The peer's process id of an accepted socket, when known.
  std::function<std::optional<int>(int fd)> PeerPID;
  std::chrono::nanoseconds PreAuthTimeout{0};  // 0 or less: 10 s
  int MaxPending = 0;   // unauthenticated socket connections kept; 0 or less: 16
  int MaxConns = 0;     // connections at once; 0 or less: 128
  int MaxInFlight = 0;  // requests per authenticated socket connection; 0 or less: 64

  // Registers or replaces a method.
  void Handle(std::string name, Handler handler);

  // Serves one connection reading `in_fd` and writing `out_fd` until it
  // ends; then runs `closer` (may be empty) and, for a trusted connection,
  // OnShutdown. The descriptors stay owned by the caller and are not used
  // after `closer` runs.
  void ServeConn(int in_fd, int out_fd, std::function<void()> closer, bool trusted);

  // ServeConn on standard input and output, trusted, nothing to close.
  void ServeStdio();

  // Accepts socket connections until accepting fails; returns that failure.
  tarnd::Error Serve(Listener& listener);

  // Sends an event to every authenticated connection that has room for it.
  void Broadcast(std::string_view event, const nlohmann::ordered_json& data);
  // The same for data that is JSON text already (sent as it is, unchecked).
  void BroadcastJson(std::string_view event, std::string_view data);

  // The number of authenticated connections.
  int Clients() const;

  // A connection for CallLocal: authenticated but not trusted, without
  // descriptors, never sent events; it lives until `ctx` ends or it is
  // dropped. For clients of this process that proved themselves otherwise
  // (the local web view's sessions).
  std::shared_ptr<Conn> LocalConn(const Context& ctx);
  // Calls a registered method on `c` as an authenticated socket client
  // would (the built-in methods are not reachable this way).
  Result CallLocal(Conn& c, const std::string& method, std::string_view params);

 private:
  friend class Conn;

  std::chrono::nanoseconds preAuthTimeout() const;
  void broadcastLine(std::string line);
  int maxPending() const { return MaxPending > 0 ? MaxPending : 16; }
  int maxConns() const { return MaxConns > 0 ? MaxConns : 128; }
  int maxInFlight() const { return MaxInFlight > 0 ? MaxInFlight : 64; }
  void log(LogLevel level, std::string_view text) const;

  std::shared_ptr<Conn> newConn(int in_fd, int out_fd, std::function<void()> closer,
                                bool trusted, std::optional<int> peer_pid);
  void run(const std::shared_ptr<Conn>& c);
  void readLoop(const std::shared_ptr<Conn>& c);
  void writeLoop(Conn& c);
  // Waits for the trusted connection's requests and writes their answers.
  void drainTrusted(Conn& c);
  // With c.out_'s lease: writes everything queued, waiting on the
  // descriptor as long as it takes; closes the connection on a failure.
  void writeQueued(Conn& c);
  // With c.out_'s lease: writes what is queued as far as the descriptor
  // takes it without waiting and hands the rest to the writer task. False
  // after a write failure; the caller then closes the connection.
  bool writeNow(Conn& c);
  // Decodes and dispatches one line; false when the connection must close.
  bool dispatchLine(const std::shared_ptr<Conn>& c, std::string_view line, int& unauthed);
  void serveRequest(Conn& c, const struct Request& req);
  // Ends a request's hold on one of its connection's in-flight slots.
  void releaseSlot(Conn& c);
  Result call(Conn& c, const std::string& method, std::string_view params);
  Result callBuiltin(Conn& c, const std::string& method, std::string_view params, bool& builtin);
  Result authChallenge(Conn& c, std::string_view params);
  Result auth(Conn& c, std::string_view params);
  Result hello();
  std::string token() const;
  void forget(Conn* c);

  mutable std::shared_mutex mu_;
  std::map<std::string, Handler, std::less<>> methods_;  // guarded by mu_
  std::map<Conn*, std::shared_ptr<Conn>> conns_;         // guarded by mu_
  std::deque<Conn*> pending_;                            // guarded by mu_: oldest first

  const Context ctx_;  // cancelled when the server is destroyed
  TaskPool pool_;      // last: destroyed first, waiting for every task
};

}  // namespace tarnd::rpc
