/*
 * Sends one message over SMTP through libcurl and turns the outcome into a result with an error
 * text. The settings are checked and the message is built before any connection; then a handle
 * made for this one send is configured and run. During the run libcurl calls back with trace
 * lines, progress and requests for data, and these callbacks share one record on the sender's
 * stack. That record and curl's own code then decide the error and whether it is flagged as one
 * that may pass.
 */
#include "core/mail/sender.h"

#include <unistd.h>

#include <cstring>
#include <memory>
#include <mutex>

#include <curl/curl.h>
#include <fmt/format.h>

namespace tarnd::core {
namespace {

// Concurrent first sends wait here until one of them has initialized libcurl for the whole
// process.
void GlobalInit() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

bool LocalHost(std::string_view host) { return host == "localhost" || host == "127.0.0.1" || host == "::1"; }

std::string HelloName(const MailClient& client) {
  if (!client.helloName.empty()) return client.helloName;
  char buf[256] = {};
  // The last byte of the zeroed buffer is not offered, so a cut name still ends in NUL.
  if (gethostname(buf, sizeof buf - 1) != 0) return "localhost";
  std::string name = buf;
  if (name.empty() || name.find_first_of(" \r\n") != std::string::npos) return "localhost";
  return name;
}

std::string Upper(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return out;
}

// What the dialogue showed, read from curl's trace of the lines that pass.
struct dialogue {
  const Context* ctx = nullptr;
  bool needLogin = false;
  bool awaitTLS = false;      // STARTTLS is required and not yet sent: no verdict on AUTH yet
  std::string ehloReply;      // extension lines of the newest EHLO reply
  bool inEhlo = false;
  bool authOffered = false;   // in the newest EHLO reply
  std::string mechanisms;     // as the server listed them
  bool noAuthStop = false;    // login wanted but the server offers none
  int lastCode = 0;           // code of the newest reply
  std::string lastReply;      // its text, one line
  std::string lastCommand;    // the newest command, "AUTH" for any login step
  size_t rcptSent = 0;
  bool quitting = false;      // the goodbye went out: its reply tells nothing
  bool dataStarted = false;   // a 354 came
  bool accepted = false;      // a 2xx after the data
  std::string_view body;
  size_t bodyAt = 0;
};

void OnLineIn(dialogue& d, std::string_view line) {
  // The goodbye reply must not replace the reply of the command that failed, nor count as
  // acceptance of the data.
  if (d.quitting) return;
  while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);
  if (line.size() < 3) return;
  const int code = std::atoi(std::string(line.substr(0, 3)).c_str());
  // From "250-AUTH PLAIN LOGIN" the extension is "AUTH PLAIN LOGIN", and behind its first 5
  // characters the list "PLAIN LOGIN" remains.
  if (d.inEhlo && code == 250 && line.size() > 4) {
    std::string_view ext = line.substr(4);
    std::string up = Upper(ext);
    if (up.starts_with("AUTH ") || up.starts_with("AUTH=")) {
      d.authOffered = true;
      d.mechanisms = std::string(ext.substr(5));
    }
  }
  // A "-" after the code announces more lines; the verdicts below wait for the line with a blank
  // there.
  const bool last = line.size() == 3 || line[3] == ' ';
  if (!last) return;
  if (d.inEhlo) {
    d.inEhlo = false;
    // Before STARTTLS a missing AUTH proves nothing, as servers may offer it only on the encrypted
    // connection. Otherwise the flag makes the callbacks stop the transfer.
    if (d.needLogin && !d.awaitTLS && !d.authOffered && code == 250) d.noAuthStop = true;
  }
  d.lastCode = code;
  d.lastReply.clear();
  for (char c : line) d.lastReply += (c >= 0x20 && c < 0x7f) ? c : '?';
  // A 2xx counts only after the 354, so earlier replies to EHLO, MAIL or RCPT are not taken for
  // delivery.
  if (code == 354) d.dataStarted = true;
  else if (d.dataStarted && code >= 200 && code < 300) d.accepted = true;
}

void OnLineOut(dialogue& d, std::string_view line) {
  std::string up = Upper(line.substr(0, std::min<size_t>(line.size(), 10)));
  // QUIT is tested first because `dataStarted` stays true and would claim it as the end of the
  // data.
  if (up.starts_with("QUIT")) {
    d.quitting = true;
  } else if (d.dataStarted) {
    d.lastCommand = "DATA";  // the end of the data
  } else if (up.starts_with("EHLO") || up.starts_with("HELO")) {
    d.inEhlo = true;
    // The list from before STARTTLS is void once EHLO is repeated.
    d.authOffered = false;
    d.mechanisms.clear();
    d.lastCommand = "EHLO";
  } else if (up.starts_with("RCPT")) {
    ++d.rcptSent;
    d.lastCommand = "RCPT";
  } else if (up.starts_with("MAIL") || up.starts_with("DATA") || up.starts_with("STARTTLS")) {
    d.lastCommand = up.substr(0, up.find_first_of(" \r\n"));
    if (d.lastCommand == "STARTTLS") d.awaitTLS = false;
  } else {
    // Only this fixed word is kept, so the credentials do not end up in the record.
    d.lastCommand = "AUTH";  // the AUTH command and the credentials that follow it
  }
}

int OnTrace(CURL*, curl_infotype type, char* data, size_t size, void* user) {
  auto& d = *static_cast<dialogue*>(user);
  std::string_view text(data, size);
  if (type == CURLINFO_HEADER_IN) {
    // A trace chunk may hold several reply lines.
    for (size_t at = 0; at < text.size();) {
      size_t nl = text.find('\n', at);
      if (nl == text.npos) nl = text.size() - 1;
      OnLineIn(d, text.substr(at, nl - at + 1));
      at = nl + 1;
    }
  } else if (type == CURLINFO_HEADER_OUT) {
    OnLineOut(d, text);
  }
  return 0;
}

int OnProgress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  auto& d = *static_cast<dialogue*>(user);
  // A nonzero result makes curl give up, both on a canceled context and when the wanted login is
  // not offered.
  return d.ctx->Done() || d.noAuthStop ? 1 : 0;
}

size_t OnRead(char* buf, size_t size, size_t n, void* user) {
  auto& d = *static_cast<dialogue*>(user);
  if (d.noAuthStop || d.ctx->Done()) return CURL_READFUNC_ABORT;  // never send the message unauthenticated
  // `bodyAt` never passes the body's size; once they are equal the result is 0, which tells curl
  // that the data is complete.
  const size_t len = std::min(size * n, d.body.size() - d.bodyAt);
  std::memcpy(buf, d.body.data() + d.bodyAt, len);
  d.bodyAt += len;
  return len;
}

bool ConnectError(CURLcode rc) {
  return rc == CURLE_COULDNT_CONNECT || rc == CURLE_COULDNT_RESOLVE_HOST || rc == CURLE_COULDNT_RESOLVE_PROXY;
}

bool TLSError(CURLcode rc) {
  return rc == CURLE_SSL_CONNECT_ERROR || rc == CURLE_PEER_FAILED_VERIFICATION || rc == CURLE_SSL_CACERT_BADFILE ||
         rc == CURLE_SSL_CERTPROBLEM || rc == CURLE_SSL_CIPHER || rc == CURLE_SSL_ISSUER_ERROR ||
         rc == CURLE_SSL_PINNEDPUBKEYNOTMATCH || rc == CURLE_SSL_INVALIDCERTSTATUS;
}

}  // namespace

MailResult sendMail(const Context& ctx, const model::SMTP& smtp, const mailMessage& msg, const MailClient& client) {
  if (smtp.Host.empty()) return {Fail("no mail server is set (Settings → Email)")};
  if (smtp.From.empty()) return {Fail("no sender address is set (Settings → Email)")};
  if (msg.To.empty()) return {Fail("no recipients")};
  // A set port wins; otherwise 465 for TLS, 587 for STARTTLS and 25 for neither. TLS beats
  // STARTTLS when both are set, here and below.
  const int64_t port = smtp.Port > 0 ? smtp.Port : smtp.TLS ? 465 : smtp.StartTLS ? 587 : 25;
  // An IPv6 address needs brackets before a port can follow: "::1" with port 25 becomes
  // "[::1]:25".
  const std::string host = smtp.Host.find(':') != std::string::npos ? "[" + smtp.Host + "]" : smtp.Host;
  const std::string addr = fmt::format("{}:{}", host, port);
  const bool encrypted = smtp.TLS || smtp.StartTLS;
  if (!smtp.User.empty() && !encrypted && !LocalHost(smtp.Host)) {
    return {Fail("refusing to send the password over an unencrypted connection")};
  }
  const std::string from = extractAddr(msg.From);
  std::vector<std::string> rcpts;
  for (const std::string& r : msg.To) rcpts.push_back("<" + extractAddr(r) + ">");
  Expected<std::string> data = msg.build();  // refuses line breaks in From and the recipients
  if (!data) return {Fail(data.error())};

  GlobalInit();
  std::unique_ptr<CURL, decltype(&curl_easy_cleanup)> h(curl_easy_init(), curl_easy_cleanup);
  if (!h) return {Fail(fmt::format("{}: cannot start the SMTP client", addr))};
  CURL* c = h.get();
  dialogue d;
  d.ctx = &ctx;
  d.needLogin = !smtp.User.empty();
  d.awaitTLS = smtp.StartTLS && !smtp.TLS;
  // A view, not a copy: `data` must stay unchanged until the transfer returns.
  d.body = *data;

  // libcurl takes the EHLO name from the path of the URL, so it is escaped for that place.
  std::unique_ptr<char, decltype(&curl_free)> hello(curl_easy_escape(c, HelloName(client).c_str(), 0), curl_free);
  const std::string url = fmt::format("{}://{}/{}", smtp.TLS ? "smtps" : "smtp", addr, hello.get());
  curl_slist* rl = nullptr;
  for (const std::string& r : rcpts) rl = curl_slist_append(rl, r.c_str());
  std::unique_ptr<curl_slist, decltype(&curl_slist_free_all)> rcptList(rl, curl_slist_free_all);
  // Leads the connection to another address while certificate checks still use the configured
  // host.
  curl_slist* cl = client.connectTo.empty()
                       ? nullptr
                       : curl_slist_append(nullptr, fmt::format("{}:{}:{}", host, port, client.connectTo).c_str());
  std::unique_ptr<curl_slist, decltype(&curl_slist_free_all)> connectTo(cl, curl_slist_free_all);
  const std::string mailFrom = "<" + from + ">";

  curl_easy_setopt(c, CURLOPT_URL, url.c_str());
  curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, smtp.TLS ? "smtps" : "smtp");
  curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
  // CURLUSESSL_ALL makes curl fail rather than go on in plain text when the server has no
  // STARTTLS.
  curl_easy_setopt(c, CURLOPT_USE_SSL, static_cast<long>(smtp.StartTLS && !smtp.TLS ? CURLUSESSL_ALL : CURLUSESSL_NONE));
  curl_easy_setopt(c, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(c, CURLOPT_SSL_VERIFYHOST, 2L);
  curl_easy_setopt(c, CURLOPT_SSLVERSION, static_cast<long>(CURL_SSLVERSION_TLSv1_2));
  if (!client.caFile.empty()) curl_easy_setopt(c, CURLOPT_CAINFO, client.caFile.c_str());
  if (connectTo) curl_easy_setopt(c, CURLOPT_CONNECT_TO, connectTo.get());
  curl_easy_setopt(c, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(client.connectLimit.count()));
  curl_easy_setopt(c, CURLOPT_TIMEOUT_MS, static_cast<long>(client.totalLimit.count()));
  // Closes the connection at the end of the transfer, not in the handle's cleanup, which runs
  // after `d` is destroyed.
  curl_easy_setopt(c, CURLOPT_FORBID_REUSE, 1L);
  if (!smtp.User.empty()) {
    curl_easy_setopt(c, CURLOPT_USERNAME, smtp.User.c_str());
    curl_easy_setopt(c, CURLOPT_PASSWORD, smtp.Password.c_str());
    curl_easy_setopt(c, CURLOPT_LOGIN_OPTIONS, "AUTH=PLAIN;AUTH=LOGIN");
  }
  curl_easy_setopt(c, CURLOPT_MAIL_FROM, mailFrom.c_str());
  curl_easy_setopt(c, CURLOPT_MAIL_RCPT, rcptList.get());
  curl_easy_setopt(c, CURLOPT_UPLOAD, 1L);
  curl_easy_setopt(c, CURLOPT_INFILESIZE_LARGE, static_cast<curl_off_t>(data->size()));
  curl_easy_setopt(c, CURLOPT_READFUNCTION, OnRead);
  curl_easy_setopt(c, CURLOPT_READDATA, &d);
  curl_easy_setopt(c, CURLOPT_VERBOSE, 1L);  // feeds the trace below; nothing is printed
  curl_easy_setopt(c, CURLOPT_DEBUGFUNCTION, OnTrace);
  curl_easy_setopt(c, CURLOPT_DEBUGDATA, &d);
  // Without this curl would not call OnProgress at all.
  curl_easy_setopt(c, CURLOPT_NOPROGRESS, 0L);
  curl_easy_setopt(c, CURLOPT_XFERINFOFUNCTION, OnProgress);
  curl_easy_setopt(c, CURLOPT_XFERINFODATA, &d);

  const CURLcode rc = curl_easy_perform(c);
  // Acceptance of the data is delivery: a failing goodbye changes nothing.
  if (rc == CURLE_OK || d.accepted) return {{}};
  const std::string why = curl_easy_strerror(rc);
  // Tested before curl's own code, which for this stop names just an aborted callback.
  if (d.noAuthStop) return {Fail(fmt::format("{} does not offer authentication", addr))};
  if (ctx.Done()) return {Fail("context canceled")};
  if (rc == CURLE_USE_SSL_FAILED) return {Fail(fmt::format("{} does not offer STARTTLS", addr))};
  if (TLSError(rc)) {
    return {Fail(fmt::format("{} with {}: {}", smtp.TLS ? "TLS" : "STARTTLS", addr, why)), true};
  }
  if (ConnectError(rc)) return {Fail(fmt::format("connect to {}: {}", addr, why)), true};
  if (rc == CURLE_OPERATION_TIMEDOUT) return {Fail(fmt::format("{}: {}", addr, why)), true};
  // 4xx replies are temporary by SMTP's rules, 5xx ones final.
  const bool transient = d.lastCode >= 400 && d.lastCode < 500;
  const std::string reply = d.lastReply.empty() ? why : d.lastReply;
  if (rc == CURLE_LOGIN_DENIED || d.lastCommand == "AUTH") {
    // A denied login with no AUTH command sent means that curl found neither PLAIN nor LOGIN among
    // the offered mechanisms.
    if (d.authOffered && d.lastCommand != "AUTH") {
      return {Fail(fmt::format("{} offers no supported login method ({})", addr, d.mechanisms))};
    }
    return {Fail(fmt::format("login to {}: {}", addr, reply)), transient};
  }
  // The count is one-based: after two RCPT commands the reply concerns msg.To[1]. The bounds keep
  // the index inside the list.
  if (d.lastCommand == "RCPT" && d.rcptSent >= 1 && d.rcptSent <= msg.To.size()) {
    return {Fail(fmt::format("recipient {}: {}", msg.To[d.rcptSent - 1], reply)), transient};
  }
  // No reply code at all: the connection broke, which may pass.
  return {Fail(fmt::format("{}: {}", addr, reply)), transient || d.lastCode == 0};
}

}  // namespace tarnd::core
