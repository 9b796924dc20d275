// RpcClient: a small client of the engine's JSON-lines protocol for tests.
//
// It sends requests, reads response and event lines with time limits, and
// authenticates with the challenge and proof the app uses. Events that
// arrive while waiting for a response are kept in events(). Not thread-safe:
// one test thread drives one client.
#pragma once

#include <nlohmann/json.hpp>

#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace tarnd::test {

class RpcClient {
 public:
  using Json = nlohmann::ordered_json;

  // Connects to the Unix socket at `path`.
  static Expected<RpcClient> Dial(const std::string& path);

  // Uses `read_fd` and `write_fd` (the same for a socket); closes them when
  // `owned`.
  RpcClient(int read_fd, int write_fd, bool owned);
  RpcClient(RpcClient&& other) noexcept;
  RpcClient& operator=(RpcClient&&) = delete;
  ~RpcClient();

  // Sends `line` and a newline; false when the connection is gone.
  bool SendLine(std::string_view line);

  // The next line without its newline; nullopt at end of input, on an error
  // or after `timeout`.
  std::optional<std::string> ReadLine(std::chrono::milliseconds timeout = kDefaultTimeout);

  // True when the server closed the connection within `timeout` (lines
  // still in flight are read and dropped).
  bool WaitClosed(std::chrono::milliseconds timeout = kDefaultTimeout);

  // Sends {"id":<next>,"method":..,"params":..} and returns the response
  // object with that id, or null when none came in time.
  Json Call(std::string_view method, const Json& params = Json::object(),
            std::chrono::milliseconds timeout = kDefaultTimeout);

  // "auth.challenge" and "auth" with a proof for `pid` (this process when
  // 0). Checks the server's proof first. Returns the "auth" response.
  Expected<Json> Authenticate(std::string_view token, long long pid = 0);

  // Closes the sending side; the server sees the end of input.
  void CloseWrite();

  int fd() const { return read_fd_; }
  std::vector<Json>& events() { return events_; }

  static constexpr std::chrono::milliseconds kDefaultTimeout{10000};

 private:
  int read_fd_;
  int write_fd_;
  bool owned_;
  long long next_id_ = 1;
  std::string buffer_;
  std::vector<Json> events_;
};

}  // namespace tarnd::test
