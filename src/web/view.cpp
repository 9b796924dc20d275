/*
 * Answers the browser's HTTP requests. Handle checks the peer and the Host header, passes the rest
 * to route, and adds the security headers to whatever comes back. route serves sign-in and static
 * files first, then looks up the session, and only past that point reaches the page, the event
 * stream, the report and the API. api and report end in call_, which runs the RPC method
 * in-process, and turn its result or error into HTTP. The order of the checks matters, since later
 * steps rely on the earlier ones having passed.
 */
#include "web/view.h"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <array>

#include "rpc/auth.h"
#include "rpc/message.h"
#include "web/access.h"
#include "web/assets.h"

namespace tarnd::web {
namespace {

using httpd::Request;
using httpd::Response;
using Json = nlohmann::ordered_json;

// Reading the monitor, and the few writes the page offers.
constexpr std::array kViewMethods = {
    "targets.list",   "targets.get",   "trace.get",      "timeline.get",
    "routes.changes", "comments.list", "alerts.list",    "alerts.state",
    "alerts.events",  "diagnose",      "diagnose.group", "status.get",
    "targets.add",    "targets.pause", "targets.remove", "comments.add",
};

// The page loads its script and styles from itself only; nothing inline
// runs, nothing frames it, nothing leaves for another host.
constexpr const char* kPolicy =
    "default-src 'self'; img-src 'self' data:; object-src 'none'; base-uri 'none'; "
    "form-action 'self'; frame-ancestors 'none'";

void Secure(Response& r) {
  r.headers.emplace_back("Content-Security-Policy", kPolicy);
  r.headers.emplace_back("X-Frame-Options", "DENY");
  r.headers.emplace_back("X-Content-Type-Options", "nosniff");
  r.headers.emplace_back("Referrer-Policy", "no-referrer");
  r.headers.emplace_back("Cache-Control", "no-store");
}

Response Text(int status, std::string text) {
  return Response{status, {{"Content-Type", "text/plain; charset=utf-8"}}, std::move(text), {}};
}

Response JsonReply(int status, std::string body) {
  return Response{status, {{"Content-Type", "application/json"}}, std::move(body), {}};
}

std::string ErrorJson(std::string_view code, std::string_view message, std::string_view hint = "") {
  Json e = {{"code", code}, {"message", message}};
  if (!hint.empty()) e["hint"] = hint;
  return Json{{"error", e}}.dump();
}

// The page a browser without a session lands on.
constexpr std::string_view kSignInPage =
    "<!doctype html><html lang=en><meta charset=utf-8><title>Tarnlight: sign in</title>"
    "<link rel=stylesheet href=/app.css><body class=signin><main><h1>Tarnlight</h1>"
    "<p>This page needs a session. Run <code>tarnd web</code> in a terminal: it opens the "
    "monitor here, signed in.</p></main></body></html>";

// Codes not listed here count as the caller's mistake and give 400, while an error without a code
// is taken as internal and gives 500.
int StatusFor(const rpc::Error& e) {
  if (e.Code == rpc::kCodeNotFound) return 404;
  if (e.Code == rpc::kCodeForbidden) return 403;
  if (e.Code == rpc::kCodeConflict) return 409;
  if (e.Code == rpc::kCodeInternal || e.Code.empty()) return 500;
  return 400;
}

// A result that already holds JSON text is copied byte for byte. Anything else is dumped with
// invalid UTF-8 replaced, because the default handler would throw on it.
std::string ResultText(const Json& value) {
  if (const std::vector<uint8_t>* raw = rpc::RawJsonText(value)) {
    return std::string(raw->begin(), raw->end());
  }
  return value.dump(-1, ' ', false, Json::error_handler_t::replace);
}

// The name ends up inside a quoted header value, so quotes, line breaks, slashes and spaces must
// not get in: report-1.html passes, a/b.html does not. The cast keeps isalnum defined for bytes
// above 127.
bool SafeFileName(std::string_view name) {
  if (name.empty()) return false;
  for (char c : name) {
    if (!(std::isalnum(static_cast<unsigned char>(c)) || c == '-' || c == '_' || c == '.')) {
      return false;
    }
  }
  return true;
}

}  // namespace

bool IsViewMethod(std::string_view method) {
  for (std::string_view m : kViewMethods) {
    if (m == method) return true;
  }
  return false;
}

Response View::Handle(const Request& req) {
  Response r;
  if (!IsLoopbackPeer(req.peer)) {
    r = Text(403, "forbidden");
  } else if (const std::string* host = req.header("Host"); !host || !IsOwnHost(*host, port_)) {
    r = Text(421, "misdirected request");
  } else {
    r = route(req);
  }
  Secure(r);
  return r;
}

Response View::route(const Request& req) {
  const bool get = req.method == "GET" || req.method == "HEAD";
  if (req.path == "/login") {
    if (req.method == "POST") return login(req);
    if (!get) return Text(405, "method not allowed");
    std::string_view type;
    const Asset* page = FindAsset("/login.html", type);
    return Response{200, {{"Content-Type", std::string(type)}}, std::string(page->data), {}};
  }
  // The static files (styles, script, icon) are the same for everyone.
  if (get && req.path != "/index.html" && req.path != "/login.html") {
    // The condition leaves out the two pages: /index.html would otherwise go out before the
    // session check, and /login.html is served under /login only. An unknown path falls through,
    // so without a session it gets 401 rather than 404.
    std::string_view type;
    if (const Asset* a = FindAsset(req.path, type)) {
      return Response{200, {{"Content-Type", std::string(type)}}, std::string(a->data), {}};
    }
  }

  std::optional<Session> s;
  if (const std::string* cookie = req.header("Cookie")) {
    // A header without this cookie yields an empty value, which Find turns down without a lookup.
    s = sessions_.Find(CookieValue(*cookie, kSessionCookie));
  }
  if (!s) {
    if (get && (req.path == "/" || req.path == "/index.html")) {
      return Response{
          401, {{"Content-Type", "text/html; charset=utf-8"}}, std::string(kSignInPage), {}};
    }
    return JsonReply(401, ErrorJson("AUTH", "sign in first: run tarnd web"));
  }

  if (get && (req.path == "/" || req.path == "/index.html")) {
    std::string_view type;
    const Asset* page = FindAsset("/index.html", type);
    return Response{200, {{"Content-Type", std::string(type)}}, std::string(page->data), {}};
  }
  if (get && req.path == "/session") return JsonReply(200, Json{{"csrf", s->csrf}}.dump());
  if (get && req.path == "/events") {
    Response r{200, {{"Content-Type", "text/event-stream"}}, "", live_.Subscribe()};
    return r;
  }
  if (get && req.path == "/report") return report(req);
  if (req.path.starts_with("/api/")) {
    if (req.method != "POST") return Text(405, "method not allowed");
    // Cuts off the five characters of /api/, so /api/targets.list becomes targets.list.
    return api(req, *s, std::string_view(req.path).substr(5));
  }
  return Text(404, "not found");
}

Response View::login(const Request& req) {
  const std::string* origin = req.header("Origin");
  // Checked before Redeem, which uses up the code: a post from a foreign page must not spend it.
  if (!origin || !IsOwnOrigin(*origin, port_)) {
    return JsonReply(403, ErrorJson("FORBIDDEN", "this request did not come from the web view"));
  }
  // A body that does not parse comes back as a discarded value, not an exception, and fails
  // is_object, so bad JSON ends in the same 403 as an unknown code.
  Json body = Json::parse(req.body, nullptr, false);
  std::string code;
  if (body.is_object() && body.contains("code") && body["code"].is_string()) code = body["code"];
  std::optional<Session> s = sessions_.Redeem(code);
  if (!s) {
    return JsonReply(403, ErrorJson("FORBIDDEN", "this login code is used or expired",
                                    "run tarnd web again for a new one"));
  }
  Response r = JsonReply(200, "{}");
  r.headers.emplace_back(
      "Set-Cookie", fmt::format("{}={}; HttpOnly; SameSite=Strict; Path=/", kSessionCookie, s->id));
  return r;
}

Response View::api(const Request& req, const Session& s, std::string_view method) {
  const std::string* origin = req.header("Origin");
  if (!origin || !IsOwnOrigin(*origin, port_)) {
    return JsonReply(403, ErrorJson("FORBIDDEN", "this request did not come from the web view"));
  }
  const std::string* csrf = req.header("X-CSRF-Token");
  // The token belongs to the session the cookie named, so one from another session fails too.
  if (!csrf || !rpc::ConstantTimeEqual(*csrf, s.csrf)) {
    return JsonReply(403, ErrorJson("FORBIDDEN", "the request's CSRF token is missing or wrong",
                                    "reload the page"));
  }
  // Tested before call_, so a name outside the list is never run, whether or not the engine has
  // such a method.
  if (!IsViewMethod(method)) {
    return JsonReply(404, ErrorJson("UNKNOWN_METHOD", fmt::format("unknown method {}", method)));
  }
  std::string_view params = req.body;
  if (params.empty()) params = "{}";
  rpc::Result r = call_(std::string(method), params);
  if (!r)
    return JsonReply(StatusFor(r.error()),
                     ErrorJson(r.error().Code, r.error().Message, r.error().Hint));
  return JsonReply(200, ResultText(*r));
}

// report.make is not in kViewMethods, so /api/ refuses it and this is its only way through the
// view. The format is fixed to html, and only target, from and to are passed on, each left out
// when the request lacks it.
Response View::report(const Request& req) {
  Json params = {{"format", "html"}};
  for (const char* key : {"target", "from", "to"}) {
    if (const std::string* v = req.arg(key)) params[key] = *v;
  }
  rpc::Result r = call_("report.make", params.dump());
  if (!r) {
    return Text(StatusFor(r.error()), r.error().Message);
  }
  Json file = Json::parse(ResultText(*r), nullptr, false);
  // Indexing a missing key adds a null, so an object without data also ends here as a 500.
  if (!file.is_object() || !file["data"].is_string()) return Text(500, "no report");
  std::string name = file.value("filename", "report.html");
  if (!SafeFileName(name)) name = "report.html";
  return Response{200,
                  {{"Content-Type", "text/html; charset=utf-8"},
                   {"Content-Disposition", "attachment; filename=\"" + name + "\""}},
                  file["data"].get<std::string>(),
                  {}};
}

}  // namespace tarnd::web
