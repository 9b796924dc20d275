// Webhook requests: the HTTP request an alert action sends (method, URL,
// payload in one of the supported formats, headers) and its HMAC
// signature. Pure functions, safe from any thread.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <string_view>

#include "base/error.h"
#include "core/templates/expand.h"
#include "model/alert.h"

namespace tarnd::core {

struct WebhookRequest {
  std::string method;  // "GET", "POST", "PUT", "PATCH" or "DELETE"
  std::string url;     // expanded; scheme http or https, with a host
  std::string body;    // empty for GET
  // Canonical header name -> value. Never holds a framing header (Host,
  // Content-Length, Transfer-Encoding, Connection, Expect): the client
  // frames the request itself.
  std::map<std::string, std::string> headers;
};

// The request of a webhook action with the run's variables; `version` goes
// into the User-Agent. Errors: "unsupported method %s", "invalid webhook
// URL", "unknown webhook format %q".
Expected<WebhookRequest> buildWebhook(const TemplateVars& vars, std::string_view version,
                                      const model::Action& action);

// The generic JSON document of the "json" format.
std::string jsonPayload(const TemplateVars& vars, std::string_view message);

// Adds "X-VX-Timestamp" (`unixSeconds`) and "X-VX-Signature" ("sha256=" +
// hex HMAC-SHA256 keyed with `secret` over timestamp + "." + body, the exact
// bytes that are sent).
void signWebhook(WebhookRequest& req, std::string_view secret, int64_t unixSeconds);

// scheme + "://" + host[:port] of `url`; path, query and user information
// are dropped since they often hold tokens. "(webhook URL)" when it does
// not parse.
std::string redactURL(std::string_view url);

// "content-type" -> "Content-Type".
std::string canonicalHeader(std::string_view name);

}  // namespace tarnd::core
