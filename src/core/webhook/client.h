// Sending webhook requests over HTTP(S) with libcurl: certificates and host
// names verified, TLS 1.2 or later, redirects never followed, at most
// 64 KiB of a reply read, the action's context cancelling a request in
// flight, and retries of what may succeed later. No error text holds the
// URL's path, query or user information. Safe from any thread.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>

#include "base/context.h"
#include "base/error.h"
#include "core/webhook/request.h"

namespace tarnd::core {

// The most bytes of a reply body that are read; the rest is never fetched.
inline constexpr size_t kWebhookReplyCap = 64 * 1024;

struct WebhookClient {
  // Waits between attempts; ends early with an error when the context ends.
  std::function<Expected<void>(const Context& ctx, std::chrono::nanoseconds d)> sleep;
  // Current Unix time in seconds, for the signature of each attempt.
  std::function<int64_t()> unixNow;
  // Certificate authorities to trust (PEM file); empty: the system's.
  std::string caFile;
  // Limit of one request, from connecting to the end of the reply.
  std::chrono::milliseconds timeout = std::chrono::seconds(15);
};

// Up to three attempts, waiting 0, 2 and 10 seconds before them; each
// attempt signed afresh when `secret` is set. Retries send failures, 429
// and 5xx; any other non-2xx status fails at once. Returns the 2xx status.
Expected<long> sendWebhook(const Context& ctx, WebhookRequest req, std::string_view secret,
                           const WebhookClient& client);

}  // namespace tarnd::core
