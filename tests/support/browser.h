// Browser: one headless Chromium driven over the DevTools protocol on a
// pipe, started under a command prefix (a network namespace of its own or
// of the lab), with a fresh profile. The process group is killed and reaped
// however the test ends; every call gives up at the browser's deadline.
#pragma once

#include <nlohmann/json.hpp>

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace tarnd::test {

inline constexpr const char* kChromium = "/usr/bin/chromium";

class Browser {
 public:
  using Json = nlohmann::json;

  // `prefix` runs before the browser ("unshare --net --", "ip netns exec
  // NS"); `limit` bounds the whole session.
  Browser(std::filesystem::path profile, std::vector<std::string> prefix,
          std::chrono::seconds limit = std::chrono::seconds(60));
  ~Browser();
  Browser(const Browser&) = delete;
  Browser& operator=(const Browser&) = delete;

  bool Start();

  // Sends a command and returns its answer; every event read meanwhile is
  // kept in events().
  std::optional<Json> Call(const std::string& method, Json params, const std::string& session = "");
  // Reads messages until an event named `method` arrives.
  bool WaitFor(const std::string& method);

  // A page attached with its session id (Network and Page enabled); empty
  // on failure.
  std::string OpenPage();
  // The value of `expression` in the page (returnByValue); null when it
  // threw or the browser did not answer.
  Json Eval(const std::string& session, const std::string& expression);
  // Evaluates `expression` every 100 ms until it is true; false at `limit`.
  bool WaitTrue(const std::string& session, const std::string& expression,
                std::chrono::milliseconds limit);
  // Saves the page as PNG.
  bool Screenshot(const std::string& session, const std::filesystem::path& file);

  const std::vector<Json>& events() const { return events_; }

 private:
  std::optional<Json> Next(std::chrono::steady_clock::time_point until);

  std::filesystem::path profile_;
  std::vector<std::string> prefix_;
  std::chrono::steady_clock::time_point deadline_;
  int pid_ = -1;
  int in_ = -1, out_ = -1;
  int id_ = 0;
  std::string buf_;
  std::vector<Json> events_;
};

}  // namespace tarnd::test
