/*
 * Talks to the installed service over its Unix socket, one JSON value per line each way. Connect
 * reads the token, dials, hands the descriptor to a LineConn that closes it, and authenticates;
 * only then do CallService and CallCommand send their own request. These steps share one
 * connection and use the ids 1, 2 and 3, since a reply is matched to its request by id alone.
 * Failures travel up as error text, which CallCommand prints before returning an exit code.
 */
#include "engine/call_cmd.h"

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <memory>
#include <ostream>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "engine/run.h"
#include "rpc/auth.h"
#include "svc/install.h"

namespace tarnd::engine {
namespace {

using Json = nlohmann::ordered_json;

constexpr const char* kCallUsage =
    "usage: tarnd call METHOD [JSON-PARAMS]\n"
    "       tarnd call --events\n";
constexpr const char* kCallHelp =
    "\n"
    "Sends one request to the installed service over its socket (authenticated with the\n"
    "service token, so run it as root or as the user the service was installed for) and\n"
    "prints the response as a JSON line; --events prints the service's events until Ctrl-C.\n"
    "  METHOD        an engine method, such as status or targets.list\n"
    "  JSON-PARAMS   the method's parameters as one JSON value (default {})\n";

// One blocking connection speaking JSON lines.
class LineConn {
 public:
  explicit LineConn(int fd) : fd_(fd) {}
  ~LineConn() { close(fd_); }

  bool Send(const Json& j) {
    // dump() escapes line breaks inside strings, so the only newline sent is the one that ends the
    // message.
    std::string line = j.dump() + "\n";
    std::string_view rest = line;
    while (!rest.empty()) {
      // send may take only part of the line, so the loop goes on with the rest. MSG_NOSIGNAL turns
      // a closed peer into an error return instead of a SIGPIPE that would end the process.
      ssize_t n = send(fd_, rest.data(), rest.size(), MSG_NOSIGNAL);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return false;
      rest.remove_prefix(static_cast<size_t>(n));
    }
    return true;
  }

  // The next line that is JSON, or nullopt at the end of the connection.
  std::optional<Json> Next() {
    for (;;) {
      // One read can bring several lines or part of one. After {"a":1}, a newline and {"b", the
      // first object is returned now and {"b" stays in buf_ until a later read completes it.
      if (auto nl = buf_.find('\n'); nl != std::string::npos) {
        std::string line = buf_.substr(0, nl);
        buf_.erase(0, nl + 1);
        Json j = Json::parse(line, nullptr, /*allow_exceptions=*/false);
        if (!j.is_discarded()) return j;
        continue;
      }
      char chunk[65536];
      ssize_t n = read(fd_, chunk, sizeof chunk);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return std::nullopt;
      buf_.append(chunk, static_cast<size_t>(n));
    }
  }

  // Sends a request and returns its response; events that arrive first are
  // skipped.
  std::optional<Json> Call(long long id, std::string_view method, const Json& params) {
    Json req;
    req["id"] = id;
    req["method"] = method;
    req["params"] = params;
    if (!Send(req)) return std::nullopt;
    // Lines with another id or none, such as events, are dropped here and not kept for a later
    // Next.
    while (auto j = Next()) {
      if (j->is_object() && j->contains("id") && (*j)["id"] == id) return j;
    }
    return std::nullopt;
  }

 private:
  int fd_;
  std::string buf_;
};

Expected<int> Dial(const std::string& path) {
  sockaddr_un addr{};
  // Room is kept for the final NUL, which memcpy does not copy but the zeroed addr supplies: with
  // the 108 bytes of sun_path on Linux, the longest path accepted is 107.
  if (path.size() >= sizeof addr.sun_path) return Fail(fmt::format("{}: path too long", path));
  int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return Fail(fmt::format("socket: {}", std::strerror(errno)));
  addr.sun_family = AF_UNIX;
  std::memcpy(addr.sun_path, path.c_str(), path.size());
  if (connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    // close may overwrite errno, so the cause of the failed connect is saved first.
    int e = errno;
    close(fd);
    return Fail(fmt::format("connect to {}: {} (is the service running?)", path, std::strerror(e)));
  }
  return fd;
}

// Absent fields count as empty: code "busy", message "try later" and hint "wait" give "busy: try
// later (wait)", while the message alone gives "try later".
std::string ErrorText(const Json& error) {
  std::string code = error.value("code", "");
  std::string msg = error.value("message", "");
  std::string text = code.empty() ? msg : fmt::format("{}: {}", code, msg);
  if (auto hint = error.value("hint", ""); !hint.empty()) text += fmt::format(" ({})", hint);
  return text;
}

// Challenge, check the service's proof, answer with ours.
Expected<void> Authenticate(LineConn& conn, const std::string& token) {
  std::string nonce = rpc::NewNonce();
  auto challenge = conn.Call(1, "auth.challenge", Json{{"nonce", nonce}});
  if (!challenge) return Fail("the service closed the connection");
  if (challenge->contains("error") && (*challenge)["error"].is_object())
    return Fail(ErrorText((*challenge)["error"]));
  // On a non-const value operator[] adds a missing "result" as null, so the object check below
  // also covers a reply without one.
  const Json& result = (*challenge)["result"];
  if (!result.is_object()) return Fail("the service sent no challenge");
  std::string server_nonce = result.value("nonce", "");
  std::string proof = result.value("proof", "");
  // The service's proof is checked before ours is sent, so a process that listens on this path
  // without knowing the token receives our nonce and nothing more.
  if (!rpc::ConstantTimeEqual(proof, rpc::ServerProof(token, nonce, server_nonce)))
    return Fail("the service could not prove that it knows the token; not sending anything");
  long long pid = getpid();
  auto authed = conn.Call(2, "auth",
                          Json{{"proof", rpc::ClientProof(token, nonce, server_nonce, pid)},
                               {"pid", pid}});
  if (!authed) return Fail("the service closed the connection");
  if (authed->contains("error") && (*authed)["error"].is_object())
    return Fail(ErrorText((*authed)["error"]));
  return {};
}

// Reads the token, connects and authenticates.
Expected<std::unique_ptr<LineConn>> Connect(const svc::ServicePaths& paths) {
  std::string token = svc::ReadToken(paths.token);
  if (token.empty()) {
    // An empty token can mean an unreadable file or an empty one; access tells them apart and sets
    // errno for the message.
    std::string why = access(paths.token.c_str(), R_OK) != 0 ? std::strerror(errno)
                                                             : "the file is empty";
    return Fail(fmt::format(
        "cannot read the service token {} (only root and the user the service was "
        "installed for may read it): {}",
        paths.token, why));
  }
  auto fd = Dial(paths.socket);
  if (!fd) return Fail(fd.error());
  auto conn = std::make_unique<LineConn>(*fd);
  if (auto a = Authenticate(*conn, token); !a) return Fail(a.error());
  return conn;
}

}  // namespace

Expected<Json> CallService(const svc::ServicePaths& paths, std::string_view method,
                           const Json& params) {
  auto conn = Connect(paths);
  if (!conn) return Fail(conn.error());
  auto resp = (*conn)->Call(3, method, params);
  if (!resp) return Fail("the service closed the connection");
  if (resp->contains("error") && (*resp)["error"].is_object()) {
    return Fail(ErrorText((*resp)["error"]));
  }
  return (*resp)["result"];
}

int CallCommand(const std::vector<std::string>& args, const svc::ServicePaths& paths,
                std::ostream& out, std::ostream& err) {
  if (!args.empty() && (args[0] == "-h" || args[0] == "--help")) {
    out << kCallUsage << kCallHelp;
    return kExitOK;
  }
  if (args.empty() || args.size() > 2) {
    err << kCallUsage;
    return kExitUsage;
  }
  const bool events = args[0] == "--events";
  if (events && args.size() != 1) {
    err << kCallUsage;
    return kExitUsage;
  }
  // Parameters are parsed before connecting, so a typing error gives exit code 2 without reaching
  // the service. Any JSON value passes, not just an object.
  Json params = Json::object();
  if (args.size() == 2) {
    params = Json::parse(args[1], nullptr, /*allow_exceptions=*/false);
    if (params.is_discarded()) {
      err << "call: JSON-PARAMS is not valid JSON: " << args[1] << "\n";
      return kExitUsage;
    }
  }
  auto connected = Connect(paths);
  if (!connected) {
    err << "call: " << connected.error().message() << "\n";
    return kExitFailure;
  }
  LineConn& conn = **connected;
  if (events) {
    // Events that came in while Connect waited for its replies were already dropped by Call.
    // Flushing each line lets a reader on a pipe see it at once. The loop ends only with the
    // connection, hence the failure code.
    while (auto j = conn.Next()) {
      if (j->is_object() && j->contains("event")) out << j->dump() << "\n" << std::flush;
    }
    err << "call: the service closed the connection\n";
    return kExitFailure;
  }
  auto resp = conn.Call(3, args[0], params);
  if (!resp) {
    err << "call: the service closed the connection\n";
    return kExitFailure;
  }
  if (resp->contains("error") && (*resp)["error"].is_object()) {
    err << ErrorText((*resp)["error"]) << "\n";
    return kExitFailure;
  }
  out << (*resp)["result"].dump(2) << "\n";
  return kExitOK;
}

}  // namespace tarnd::engine
