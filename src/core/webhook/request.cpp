/*
 * Turns an alert action and the run's variables into a ready HTTP request. buildWebhook settles
 * the method, checks the expanded URL with curl's parser, renders a built-in payload or the
 * action's own body, and merges the action's headers last. signWebhook runs on the finished
 * request, because its HMAC covers the body as it stands at that moment. The functions share no
 * mutable state; each works on its arguments and local values.
 */
#include "core/webhook/request.h"

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <memory>

#include <curl/curl.h>
#include <fmt/format.h>
#include <nlohmann/json.hpp>
#include <openssl/evp.h>
#include <openssl/hmac.h>

#include "base/quote.h"
#include "base/text.h"

namespace tarnd::core {
namespace {

using json = nlohmann::ordered_json;

constexpr std::string_view kMessageTmpl = "{{AlertName}} {{State}}: {{Host.FullDisplayName}} — {{Condition}}";
constexpr std::string_view kTitleTmpl = "{{AlertName}}: {{State}}";
constexpr std::string_view kCardSchema = "http://adaptivecards.io/schemas/adaptive-card.json";

// Each CR or LF becomes one space, so a variable's value cannot start a new header line:
// "v\r\nfiring" becomes "v  firing" with two spaces.
std::string NoLineBreaks(std::string s) {
  std::replace(s.begin(), s.end(), '\r', ' ');
  std::replace(s.begin(), s.end(), '\n', ' ');
  return s;
}

// Text values of outside origin may be invalid UTF-8; they are sent with
// the broken bytes replaced rather than refused.
std::string Dump(const json& j) { return j.dump(-1, ' ', false, json::error_handler_t::replace); }

// The whole string must be one finite number: "12.3" gives 12.3, while "", "n/a", "12ms" and "inf"
// give null. Checking `end` against the full length is what refuses trailing text.
json NumberOrNull(const std::string& v) {
  if (v.empty()) return nullptr;
  char* end = nullptr;
  double d = std::strtod(v.c_str(), &end);
  if (end != v.c_str() + v.size() || !std::isfinite(d)) return nullptr;
  return d;
}

struct urlParts {
  std::string scheme, host, port;
};

// Parsed with curl's own URL parser so that what we check is what it sends.
Expected<urlParts> ParseURL(std::string_view url) {
  // curl_url() returns null when out of memory, hence the test of `h` below. The string copy is
  // there for the terminating NUL that curl needs.
  std::unique_ptr<CURLU, decltype(&curl_url_cleanup)> h(curl_url(), curl_url_cleanup);
  if (!h || curl_url_set(h.get(), CURLUPART_URL, std::string(url).c_str(), 0) != CURLUE_OK) {
    return Fail("invalid webhook URL");
  }
  // A part that the URL lacks comes back as an empty string. curl allocates `v`, so it is freed
  // here after copying; curl_free accepts null.
  auto part = [&](CURLUPart p) {
    char* v = nullptr;
    std::string out;
    if (curl_url_get(h.get(), p, &v, 0) == CURLUE_OK && v) out = v;
    curl_free(v);
    return out;
  };
  // The port stays empty unless the URL spells it out, as no default-port flag is passed. The
  // scheme is lowercased so that callers can compare it directly.
  urlParts u{Lower(part(CURLUPART_SCHEME)), part(CURLUPART_HOST), part(CURLUPART_PORT)};
  if (u.host.empty()) return Fail("invalid webhook URL");
  return u;
}

// Fields come out in the map's key order, not in the order they were added, so the body is the
// same for the same values.
std::string FormEncode(const std::map<std::string, std::string>& fields) {
  std::string out;
  for (const auto& [k, v] : fields) {
    if (!out.empty()) out += '&';
    out += EscapeText(k, Escape::kURLQuery) + "=" + EscapeText(v, Escape::kURLQuery);
  }
  return out;
}

// Joins the two UTC variables into one ISO 8601 time, such as "2026-12-15T18:00:00Z".
std::string TimeText(const TemplateVars& vars) {
  return lookupVar(vars, "UtcNow.Date") + "T" + lookupVar(vars, "UtcNow.Time") + "Z";
}

// The comparison is case-sensitive, so the name must have gone through canonicalHeader first;
// "host" itself would not match.
bool FramingHeader(std::string_view canonical) {
  for (std::string_view f : {"Host", "Content-Length", "Transfer-Encoding", "Connection", "Expect"}) {
    if (canonical == f) return true;
  }
  return false;
}

}  // namespace

// A letter is raised at the start and after each '-', and lowered elsewhere: "x-token" becomes
// "X-Token". The casts to unsigned char matter because toupper and tolower are undefined for
// negative values.
std::string canonicalHeader(std::string_view name) {
  std::string out(name);
  bool upper = true;
  for (char& c : out) {
    c = upper ? static_cast<char>(std::toupper(static_cast<unsigned char>(c)))
              : static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    upper = c == '-';
  }
  return out;
}

// Only the four "stats" values become JSON numbers or null; the rest, "failedCount" and "ttl"
// included, stay strings. The ordered json type keeps the keys in the order written here.
std::string jsonPayload(const TemplateVars& vars, std::string_view message) {
  auto v = [&](std::string_view name) { return lookupVar(vars, name); };
  json doc = {
      {"source", "tarnlight"},
      {"alert",
       {{"id", v("AlertID")},
        {"name", v("AlertName")},
        {"state", v("State")},
        {"condition", v("Condition")},
        {"failedCount", v("ConditionFailedCount")}}},
      {"host",
       {{"ip", v("Host.IPAddress")},
        {"name", v("Host.HostName")},
        {"alias", v("Host.AliasName")},
        {"display", v("Host.FullDisplayName")},
        {"ttl", v("Host.TTL")}}},
      {"target",
       {{"id", v("DestinationHost.HostID")},
        {"ip", v("DestinationHost.IPAddress")},
        {"name", v("DestinationHost.HostName")},
        {"label", v("Target.Label")},
        {"address", v("Target.Address")}}},
      {"stats",
       {{"latencyMs", NumberOrNull(v("Latency"))},
        {"lossPct", NumberOrNull(v("PacketLoss"))},
        {"jitterMs", NumberOrNull(v("Jitter"))},
        {"mos", NumberOrNull(v("MOS"))}}},
      {"config", v("ConfigName")},
      {"agent", v("AgentName")},
      {"time", TimeText(vars)},
      {"message", std::string(message)},
  };
  return Dump(doc);
}

// Stops at the first error, in the order method, URL, format. An unknown format fails even when
// the action brings its own body, since the format also decides the content type and the escaper.
Expected<WebhookRequest> buildWebhook(const TemplateVars& vars, std::string_view version,
                                      const model::Action& action) {
  WebhookRequest req;
  req.method = Trim(action.Method);
  for (char& c : req.method) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  if (req.method.empty()) req.method = "POST";
  if (req.method != "GET" && req.method != "POST" && req.method != "PUT" && req.method != "PATCH" &&
      req.method != "DELETE") {
    return Fail(fmt::format("unsupported method {}", req.method));
  }

  // Values are escaped for a query as they are inserted, and the check runs on the expanded text,
  // because a variable may change what the URL parses to.
  req.url = Expand(action.URL, vars, Escape::kURLQuery);
  Expected<urlParts> u = ParseURL(req.url);
  if (!u) return Fail(u.error());
  if (u->scheme != "http" && u->scheme != "https") return Fail("invalid webhook URL");

  req.headers["User-Agent"] = fmt::format("VOVove/{}", version);

  const std::string message = Expand(kMessageTmpl, vars);
  const std::string title = Expand(kTitleTmpl, vars);
  const bool firing = lookupVar(vars, "State") == "firing";
  // A body of nothing but blanks counts as absent, and the built-in payload is sent.
  const bool custom = !Trim(action.Body).empty();
  std::string format = Lower(action.Format);
  if (format.empty()) format = "json";

  std::string contentType;
  // Stays plain for "ntfy" and "plain", whose text needs no quoting; the other formats replace it
  // with the escaper that suits their syntax.
  Escape customEscape = Escape::kPlain;
  if (format == "json" || format == "slack" || format == "teams" || format == "discord") {
    contentType = "application/json";
    customEscape = Escape::kJSON;
    if (format == "json") {
      req.body = jsonPayload(vars, message);
    } else if (format == "slack") {
      req.body = Dump(json{{"text", message}});
    } else if (format == "discord") {
      req.body = Dump(json{{"content", message}, {"username", "Tarnlight"}});
    } else {
      json card = {{"$schema", kCardSchema},
                   {"type", "AdaptiveCard"},
                   {"version", "1.4"},
                   {"body",
                    json::array({{{"type", "TextBlock"},
                                  {"text", title},
                                  {"weight", "Bolder"},
                                  {"size", "Medium"},
                                  {"color", firing ? "Attention" : "Good"},
                                  {"wrap", true}},
                                 {{"type", "TextBlock"}, {"text", message}, {"wrap", true}}})}};
      req.body = Dump(json{
          {"type", "message"},
          {"attachments",
           json::array({{{"contentType", "application/vnd.microsoft.card.adaptive"}, {"content", card}}})}});
    }
  } else if (format == "ntfy" || format == "plain") {
    contentType = "text/plain; charset=utf-8";
    req.body = message;
    if (format == "ntfy") {
      req.headers["Title"] = NoLineBreaks(title);
      req.headers["Priority"] = firing ? "high" : "default";
      req.headers["Tags"] = firing ? "warning" : "white_check_mark";
    }
  } else if (format == "form") {
    contentType = "application/x-www-form-urlencoded";
    customEscape = Escape::kURLQuery;
    std::map<std::string, std::string> fields;
    for (std::string_view k : {"AlertName", "State", "Condition", "ConditionFailedCount", "Latency",
                               "PacketLoss", "Jitter", "MOS"}) {
      fields[std::string(k)] = lookupVar(vars, k);
    }
    fields["Host"] = lookupVar(vars, "Host.FullDisplayName");
    fields["HostIP"] = lookupVar(vars, "Host.IPAddress");
    fields["Target"] = lookupVar(vars, "DestinationHost.FullDisplayName");
    fields["Time"] = TimeText(vars);
    fields["Message"] = message;
    req.body = FormEncode(fields);
  } else if (format == "html" || format == "xml") {
    contentType = format == "html" ? "text/html; charset=utf-8" : "application/xml";
    customEscape = Escape::kHTML;
    req.body = EscapeText(message, Escape::kHTML);
  } else {
    return Fail(fmt::format("unknown webhook format {}", Quote(action.Format)));
  }
  // Replaces the built-in payload. Only the inserted values are escaped; the action's own text
  // must already be valid in the chosen format.
  if (custom) req.body = Expand(action.Body, vars, customEscape);
  req.headers["Content-Type"] = contentType;

  // Runs after the defaults, so an action can override Content-Type or User-Agent. Unusable names
  // are skipped silently rather than failing the alert. Names that differ only in case share one
  // key, and the one visited last wins.
  for (const auto& [name, value] : action.Headers) {
    const std::string n(Trim(name));
    if (n.empty() || n.find_first_of(" \t\r\n:") != std::string::npos) continue;
    const std::string canon = canonicalHeader(n);
    if (FramingHeader(canon)) continue;
    req.headers[canon] = NoLineBreaks(Expand(value, vars));
  }
  // Comes after the custom body so that this is cleared too. Content-Type remains set.
  if (req.method == "GET") req.body.clear();
  return req;
}

// Calling it again replaces both headers, so one request can be signed anew for each attempt. Any
// change to the body after this call invalidates the signature. SHA-256 gives 32 bytes, hence 64
// hex digits.
void signWebhook(WebhookRequest& req, std::string_view secret, int64_t unixSeconds) {
  const std::string ts = std::to_string(unixSeconds);
  const std::string signed_ = ts + "." + req.body;
  unsigned char mac[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  HMAC(EVP_sha256(), secret.data(), static_cast<int>(secret.size()),
       reinterpret_cast<const unsigned char*>(signed_.data()), signed_.size(), mac, &len);
  std::string hex;
  for (unsigned int i = 0; i < len; ++i) hex += fmt::format("{:02x}", mac[i]);
  req.headers["X-VX-Timestamp"] = ts;
  req.headers["X-VX-Signature"] = "sha256=" + hex;
}

// The fallback is a fixed text, so a URL that fails to parse is not echoed either.
std::string redactURL(std::string_view url) {
  Expected<urlParts> u = ParseURL(url);
  if (!u) return "(webhook URL)";
  std::string out = u->scheme + "://" + u->host;
  if (!u->port.empty()) out += ":" + u->port;
  return out;
}

}  // namespace tarnd::core
