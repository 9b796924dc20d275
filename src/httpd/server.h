// httpd::Server: a small HTTP/1.1 server for this machine's own clients
// (the metrics endpoint, the local web view), with its limits built in.
//
// It listens on the loopback addresses only (127.0.0.1 and/or ::1) and
// serves on one thread of its own. Every limit holds per server:
//  - at most `maxConnections` connections at once; one more is closed as
//    soon as it is accepted, so idle clients cannot pile up descriptors;
//  - the request line and headers must arrive whole within `headerTimeout`
//    (counted from the connection's start, or from the end of the previous
//    request on a kept-alive connection), else the connection is closed;
//  - request line and headers together over `headerLimit` bytes: 431;
//  - a body longer than `bodyLimit` bytes (0: any body at all): 413;
//  - a connection with no progress for `idleTimeout` is closed.
// Running short of descriptors or memory while accepting never stops it:
// it warns once, waits briefly and goes on.
//
// The handler runs on the server's thread, one request at a time, and must
// not block for long; an exception from it is logged and answered with 500.
// A streaming reply (Server-Sent Events) is a Response with a Stream in
// place of its body: the server asks it for the next chunk whenever the
// client has taken the last one, and sleeps on that connection, holding no
// thread, until the stream wakes it.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.h"
#include "base/log.h"

namespace tarnd::httpd {

struct Request {
  std::string method;  // "GET", "HEAD", "POST", ...
  std::string path;    // the path with %-escapes decoded, without the query
  std::string version;  // "HTTP/1.1"
  // Every header as sent, in order; a header with an empty value is kept.
  std::vector<std::pair<std::string, std::string>> headers;
  std::string peer;  // "127.0.0.1:5000" or "[::1]:5000"
  std::string body;  // at most the server's bodyLimit bytes
  // The query's arguments, %-escapes decoded, in order.
  std::vector<std::pair<std::string, std::string>> query;

  // The first header named `name` (without regard to case); null when none.
  const std::string* header(std::string_view name) const;
  // The first query argument named `name`; null when none.
  const std::string* arg(std::string_view name) const;
};

// The producer of a reply that goes on (sent with chunked encoding). Its
// methods run on the server's thread.
class Stream {
 public:
  virtual ~Stream() = default;
  // Called once before the first Next. `wake` tells the server that Next
  // has something again; it may be called from any thread, at any time,
  // also after the stream or the server ended.
  virtual void Open(std::function<void()> wake) = 0;
  // Appends the next chunk to `out` (left empty: nothing yet, ask again
  // after the next wake); false ends the reply after what `out` holds.
  virtual bool Next(std::string& out) = 0;
};

struct Response {
  int status = 200;
  std::vector<std::pair<std::string, std::string>> headers;  // Content-Length is added
  std::string body;  // left out of the reply to HEAD
  // Set: the reply's body comes from here and `body` is not used. The
  // server drops it when the client goes or the server stops.
  std::shared_ptr<Stream> stream;
};

using Handler = std::function<Response(const Request&)>;

enum class Loopback { kV4, kV6, kBoth };

struct ServerOptions {
  Loopback bind = Loopback::kV4;
  uint16_t port = 0;  // 0: any free port (see Server::port)
  Handler handler;
  size_t maxConnections = 16;
  std::chrono::milliseconds headerTimeout{5000};
  size_t headerLimit = 8 * 1024;
  size_t bodyLimit = 0;
  std::chrono::seconds idleTimeout{10};
  // Prefix of the server's own log lines ("metrics endpoint"), and where
  // they go (null: discard).
  std::string name = "http";
  LogFunc log;
};

class Server {
 public:
  // Binds every address `opts.bind` names and starts serving. Fails with
  // the system's text ("Address already in use") when an address cannot be
  // had; nothing is left open then. The port is never shared with another
  // socket.
  static Expected<std::unique_ptr<Server>> Start(ServerOptions opts);

  ~Server();  // stops serving and closes every connection
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  uint16_t port() const;  // the port listened on

 private:
  struct Impl;
  explicit Server(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace tarnd::httpd
