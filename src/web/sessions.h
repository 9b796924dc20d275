// Sessions: the web view's sign-in without a secret of its own. Someone
// who may call the engine (the service token, or the app's own pipe) mints
// a login code; the browser trades it, once, within 60 s, for a session: a
// random cookie value, kept only in memory, that ends after 12 h without
// use. Each session has its own CSRF token, which the page sends back on
// every API call.
//
// Thread-safe.
#pragma once

#include <chrono>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace tarnd::web {

inline constexpr std::chrono::seconds kCodeLifetime{60};
inline constexpr std::chrono::hours kSessionIdle{12};
// Codes not yet used and sessions kept at once; the oldest goes first.
inline constexpr size_t kMaxCodes = 16;
inline constexpr size_t kMaxSessions = 64;

struct Session {
  std::string id;    // the cookie's value
  std::string csrf;  // the token the page must echo
};

class Sessions {
 public:
  using Clock = std::chrono::steady_clock;
  // `now` null: the steady clock.
  explicit Sessions(std::function<Clock::time_point()> now = nullptr);

  // A new one-time login code (43 URL-safe characters).
  std::string MintCode();
  // The new session for `code`; null when the code is unknown, used or
  // older than kCodeLifetime. The code is gone either way.
  std::optional<Session> Redeem(const std::string& code);
  // The live session with cookie value `id`, its idle time restarted; null
  // when there is none or it idled out.
  std::optional<Session> Find(const std::string& id);

 private:
  Clock::time_point now() const;

  std::function<Clock::time_point()> now_;
  std::mutex mu_;
  std::map<std::string, Clock::time_point> codes_;  // code -> minted
  struct Live {
    Session s;
    Clock::time_point used;
  };
  std::map<std::string, Live> sessions_;  // guarded by mu_
};

// A random secret: `bytes` random bytes as unpadded base64url.
std::string RandomToken(size_t bytes = 32);

}  // namespace tarnd::web
