/*
 * Drives a Chromium child over two pipes that carry JSON messages, each ended by a NUL byte. Start
 * forks the browser and must succeed first; OpenPage then yields the session id that Eval,
 * WaitTrue and Screenshot hand to Call. Commands leave through Call, and replies and events come
 * back through Next, which cuts messages out of buf_ and keeps events in events_. One deadline,
 * set at construction, limits the waits for messages.
 */
#include "tests/support/browser.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <thread>

namespace tarnd::test {
namespace {

using Clock = std::chrono::steady_clock;

// Base64 as the protocol sends screenshots.
std::string DecodeBase64(const std::string& in) {
  std::string out;
  // bits is the number of unused bits in val minus 8, so a byte is ready once it reaches 0. For
  // "TQ==", T (19) and Q (16) give val 1232 and bits 4; 1232 >> 4 is 77, 'M'. The '=' signs are
  // skipped and the four spare bits dropped.
  int val = 0, bits = -8;
  for (unsigned char c : in) {
    int d;
    if (c >= 'A' && c <= 'Z')
      d = c - 'A';
    else if (c >= 'a' && c <= 'z')
      d = c - 'a' + 26;
    else if (c >= '0' && c <= '9')
      d = c - '0' + 52;
    else if (c == '+')
      d = 62;
    else if (c == '/')
      d = 63;
    else
      continue;
    val = (val << 6) + d;
    bits += 6;
    if (bits >= 0) {
      out.push_back(static_cast<char>((val >> bits) & 0xFF));
      bits -= 8;
    }
  }
  return out;
}

}  // namespace

Browser::Browser(std::filesystem::path profile, std::vector<std::string> prefix,
                 std::chrono::seconds limit)
    : profile_(std::move(profile)), prefix_(std::move(prefix)), deadline_(Clock::now() + limit) {}

Browser::~Browser() {
  // The guard matters because an unset pid_ of -1 would be negated to 1, a real process. A
  // negative argument to kill addresses the whole group, so the prefix command and the browser's
  // helpers go too.
  if (pid_ > 0) {
    ::kill(-pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
  }
  if (in_ >= 0) ::close(in_);
  if (out_ >= 0) ::close(out_);
}

bool Browser::Start() {
  int cmd[2], resp[2];
  if (::pipe2(cmd, O_CLOEXEC) != 0) return false;
  if (::pipe2(resp, O_CLOEXEC) != 0) return false;
  std::vector<std::string> args = prefix_;
  for (const char* a :
       {kChromium, "--headless", "--disable-gpu", "--disable-quic", "--no-first-run",
        "--disable-background-networking", "--disable-component-update", "--disable-sync",
        "--window-size=1280,900", "--remote-debugging-pipe"}) {
    args.emplace_back(a);
  }
  // The sandbox cannot start as root; elsewhere it stays on.
  if (::geteuid() == 0) args.emplace_back("--no-sandbox");
  args.push_back("--user-data-dir=" + profile_.string());
  args.emplace_back("about:blank");
  pid_ = ::fork();
  if (pid_ < 0) return false;
  // Parent and child both call setpgid, so the group exists whichever of them runs first.
  if (pid_ == 0) {
    ::setpgid(0, 0);
    // The protocol pipe: the browser reads commands on 3, answers on 4.
    // Moved out of the way first, as the pipes may already sit on 3 or 4.
    int r = ::fcntl(cmd[0], F_DUPFD_CLOEXEC, 10);
    // dup2 copies do not inherit close-on-exec, so 3 and 4 survive the exec while these high
    // duplicates close.
    int w = ::fcntl(resp[1], F_DUPFD_CLOEXEC, 10);
    ::dup2(r, 3);
    ::dup2(w, 4);
    int null = ::open("/dev/null", O_RDWR);
    ::dup2(null, 0);
    ::dup2(null, 1);
    ::dup2(null, 2);
    std::vector<char*> argv;
    // The pointers refer into args, which must stay unchanged until execvp.
    for (std::string& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    ::execvp(argv[0], argv.data());
    ::_exit(127);
  }
  ::setpgid(pid_, pid_);
  ::close(cmd[0]);
  ::close(resp[1]);
  // With the child's ends closed here, a browser that exits shows up as end of file on out_
  // instead of a wait until the deadline.
  in_ = cmd[1];
  out_ = resp[0];
  return true;
}

std::optional<Browser::Json> Browser::Call(const std::string& method, Json params,
                                           const std::string& session) {
  Json msg = {{"id", ++id_}, {"method", method}, {"params", std::move(params)}};
  if (!session.empty()) msg["sessionId"] = session;
  std::string text = msg.dump();
  // dump() escapes control characters, so this NUL can only mean the end of the message.
  text.push_back('\0');
  if (::write(in_, text.data(), text.size()) != static_cast<ssize_t>(text.size())) {
    return std::nullopt;
  }
  for (;;) {
    std::optional<Json> m = Next(deadline_);
    if (!m) return std::nullopt;
    // A reply holding a protocol error is returned as well, which is why callers look for
    // "result".
    if (m->contains("id") && (*m)["id"] == id_) return m;
  }
}

bool Browser::WaitFor(const std::string& method) {
  // Events stay in events_ after a match, so one that arrived during an earlier Call counts, and
  // so does one already waited for.
  for (const Json& e : events_) {
    if (e.value("method", "") == method) return true;
  }
  for (;;) {
    std::optional<Json> m = Next(deadline_);
    if (!m) return false;
    if (m->value("method", "") == method) return true;
  }
}

std::string Browser::OpenPage() {
  std::optional<Json> created = Call("Target.createTarget", {{"url", "about:blank"}});
  if (!created || !created->contains("result")) return "";
  std::optional<Json> attached = Call(
      "Target.attachToTarget", {{"targetId", (*created)["result"]["targetId"]}, {"flatten", true}});
  if (!attached || !attached->contains("result")) return "";
  const std::string session = (*attached)["result"]["sessionId"];
  if (!Call("Network.enable", Json::object(), session)) return "";
  if (!Call("Page.enable", Json::object(), session)) return "";
  return session;
}

Browser::Json Browser::Eval(const std::string& session, const std::string& expression) {
  std::optional<Json> r =
      Call("Runtime.evaluate",
           {{"expression", expression}, {"returnByValue", true}, {"awaitPromise", true}}, session);
  if (!r || !r->contains("result") || (*r)["result"].contains("exceptionDetails")) return nullptr;
  // The outer result is the protocol's answer, the inner one describes the value; undefined
  // carries no "value" and becomes null.
  return (*r)["result"]["result"].value("value", Json());
}

bool Browser::WaitTrue(const std::string& session, const std::string& expression,
                       std::chrono::milliseconds limit) {
  const auto end = std::min(deadline_, Clock::now() + limit);
  while (Clock::now() < end) {
    // The parentheses keep an expression such as a || b whole, and !! turns objects into a plain
    // boolean. A null from Eval counts as not yet true.
    Json v = Eval(session, "!!(" + expression + ")");
    if (v.is_boolean() && v.get<bool>()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  return false;
}

bool Browser::Screenshot(const std::string& session, const std::filesystem::path& file) {
  std::optional<Json> r = Call("Page.captureScreenshot", {{"format", "png"}}, session);
  if (!r || !r->contains("result")) return false;
  std::ofstream(file, std::ios::binary) << DecodeBase64((*r)["result"].value("data", ""));
  return true;
}

std::optional<Browser::Json> Browser::Next(Clock::time_point until) {
  for (;;) {
    // One read may bring several messages or part of one, so buffered text is used up before
    // polling again.
    size_t end = buf_.find('\0');
    if (end != std::string::npos) {
      // With exceptions off, bad JSON gives a discarded value, which is skipped.
      Json m = Json::parse(buf_.substr(0, end), nullptr, false);
      buf_.erase(0, end + 1);
      if (m.is_discarded()) continue;
      if (m.contains("method")) events_.push_back(m);
      return m;
    }
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - Clock::now());
    if (left.count() <= 0) return std::nullopt;
    pollfd p{.fd = out_, .events = POLLIN, .revents = 0};
    if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) return std::nullopt;
    char chunk[65536];
    ssize_t n = ::read(out_, chunk, sizeof chunk);
    if (n <= 0) return std::nullopt;
    buf_.append(chunk, static_cast<size_t>(n));
  }
}

}  // namespace tarnd::test
