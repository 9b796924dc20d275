/*
 * Delivers a webhook request over HTTP with libcurl, trying again after failures that may pass.
 * For each attempt sendWebhook waits, checks for cancellation, signs the request if there is a
 * secret, and calls PostOnce, whose result says whether to go on. The curl callbacks share one
 * transfer record per attempt, which counts the discarded reply body, keeps the status text and
 * gives access to the context. When attempts run out, the last error is returned.
 */
#include "core/webhook/client.h"

#include <array>
#include <memory>
#include <mutex>

#include <curl/curl.h>
#include <fmt/format.h>

namespace tarnd::core {
namespace {

// The length of this list is the number of attempts; the zero lets the first start without a wait.
constexpr std::array<std::chrono::seconds, 3> kWaits = {std::chrono::seconds(0), std::chrono::seconds(2),
                                                        std::chrono::seconds(10)};
constexpr size_t kReasonCap = 80;

void GlobalInit() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

struct transfer {
  const Context* ctx = nullptr;
  size_t read = 0;
  bool capped = false;
  std::string statusLine;  // of the last response head
};

size_t OnBody(char*, size_t size, size_t n, void* user) {
  auto* t = static_cast<transfer*>(user);
  const size_t len = size * n;
  // A chunk that would cross the cap is refused whole, while a reply of exactly the cap passes.
  // The flag lets PostOnce tell this stop from a real write error.
  if (t->read + len > kWebhookReplyCap) {
    t->capped = true;
    return 0;  // stops the transfer: nothing past the cap is read
  }
  t->read += len;
  return len;
}

size_t OnHeader(char* data, size_t size, size_t n, void* user) {
  auto* t = static_cast<transfer*>(user);
  std::string_view line(data, size * n);
  // One transfer can bring several response heads, such as an interim 100 before the final one; a
  // later status line replaces the earlier.
  if (line.starts_with("HTTP/")) {
    size_t sp = line.find(' ');
    std::string text;
    if (sp != std::string_view::npos) {
      // "HTTP/1.1 503 Service Unavailable" becomes "503 Service Unavailable". Bytes outside
      // printable ASCII turn into '?', which keeps the error text on one line.
      for (char c : line.substr(sp + 1)) {
        if (c == '\r' || c == '\n' || text.size() >= kReasonCap) break;
        text += (c >= 0x20 && c < 0x7f) ? c : '?';
      }
    }
    t->statusLine = text;
  }
  return size * n;
}

int OnProgress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  // A nonzero result makes curl abort the transfer.
  return static_cast<transfer*>(user)->ctx->Done() ? 1 : 0;
}

// The outcome of one request: the status (0 without one), its error, and
// whether another attempt may succeed.
struct attempt {
  long status = 0;
  Expected<void> result;
  bool retry = false;
};

attempt PostOnce(const Context& ctx, const WebhookRequest& req, const WebhookClient& client) {
  GlobalInit();
  std::unique_ptr<CURL, decltype(&curl_easy_cleanup)> h(curl_easy_init(), curl_easy_cleanup);
  if (!h) return {0, Fail(fmt::format("{} {}: cannot create the request", req.method, redactURL(req.url)))};
  CURL* c = h.get();
  transfer t;
  t.ctx = &ctx;

  curl_slist* list = nullptr;
  for (const auto& [name, value] : req.headers) {
    // curl copies the string, so the temporary may go away after the call.
    list = curl_slist_append(list, (name + ": " + value).c_str());
  }
  // No "Expect: 100-continue" round trip; the request is framed by curl.
  list = curl_slist_append(list, "Expect:");
  std::unique_ptr<curl_slist, decltype(&curl_slist_free_all)> headers(list, curl_slist_free_all);

  curl_easy_setopt(c, CURLOPT_URL, req.url.c_str());
  curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, 0L);
  // Keeps curl from using signals for timeouts, which does not suit a process with threads.
  curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(c, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(c, CURLOPT_SSL_VERIFYHOST, 2L);
  curl_easy_setopt(c, CURLOPT_SSLVERSION, static_cast<long>(CURL_SSLVERSION_TLSv1_2));
  if (!client.caFile.empty()) curl_easy_setopt(c, CURLOPT_CAINFO, client.caFile.c_str());
  curl_easy_setopt(c, CURLOPT_TIMEOUT_MS, static_cast<long>(client.timeout.count()));
  curl_easy_setopt(c, CURLOPT_HTTPHEADER, headers.get());
  if (req.method == "GET") {
    curl_easy_setopt(c, CURLOPT_HTTPGET, 1L);
  } else {
    // curl does not copy this body, so req must stay unchanged until the transfer ends. The
    // explicit size lets it contain zero bytes.
    curl_easy_setopt(c, CURLOPT_POSTFIELDS, req.body.data());
    curl_easy_setopt(c, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(req.body.size()));
    // This replaces just the method word; the body is still sent as for POST.
    if (req.method != "POST") curl_easy_setopt(c, CURLOPT_CUSTOMREQUEST, req.method.c_str());
  }
  curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, OnBody);
  curl_easy_setopt(c, CURLOPT_WRITEDATA, &t);
  curl_easy_setopt(c, CURLOPT_HEADERFUNCTION, OnHeader);
  curl_easy_setopt(c, CURLOPT_HEADERDATA, &t);
  // Progress calls are off by default, and without them a cancelled context could not interrupt a
  // running transfer.
  curl_easy_setopt(c, CURLOPT_NOPROGRESS, 0L);
  curl_easy_setopt(c, CURLOPT_XFERINFOFUNCTION, OnProgress);
  curl_easy_setopt(c, CURLOPT_XFERINFODATA, &t);

  CURLcode rc = curl_easy_perform(c);
  // Tested before other errors so that a cancellation is never marked for retry.
  if (rc == CURLE_ABORTED_BY_CALLBACK || ctx.Done()) return {0, Fail("context canceled")};
  // After a capped reply the status has already arrived and decides the outcome: a 200 with an
  // oversized body still succeeds.
  if (rc != CURLE_OK && !(rc == CURLE_WRITE_ERROR && t.capped)) {
    return {0, Fail(fmt::format("{} {}: {}", req.method, redactURL(req.url), curl_easy_strerror(rc))), true};
  }
  long status = 0;
  curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &status);
  if (status >= 200 && status <= 299) return {status, {}};
  std::string text = t.statusLine.empty() ? std::to_string(status) : t.statusLine;
  if (status >= 300 && status <= 399) {
    return {status, Fail(fmt::format("the server answered {} (redirects are not followed; use the final URL)", text))};
  }
  // A 429 or 503 gets another attempt, while a 404 ends the loop.
  return {status, Fail(fmt::format("the server answered {}", text)), status == 429 || status >= 500};
}

}  // namespace

Expected<long> sendWebhook(const Context& ctx, WebhookRequest req, std::string_view secret,
                           const WebhookClient& client) {
  attempt last{0, Fail("no attempt was made")};
  for (std::chrono::seconds wait : kWaits) {
    if (wait.count() > 0) {
      if (Expected<void> slept = client.sleep(ctx, wait); !slept) return Fail(slept.error());
    }
    if (ctx.Done()) return Fail("context canceled");
    // Signing is repeated inside the loop so that an attempt made after a wait uses the current
    // time.
    if (!secret.empty()) signWebhook(req, secret, client.unixNow());
    last = PostOnce(ctx, req, client);
    if (last.result) return last.status;
    if (!last.retry) break;
  }
  return Fail(last.result.error());
}

}  // namespace tarnd::core
