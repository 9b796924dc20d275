// Webhook requests: each payload format and header rule as a table over
// the pure builder, then delivery to a real HTTPS receiver on loopback
// (Python's http.server with a test CA) that checks every signature.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include <nlohmann/json.hpp>

#include "core/testing/tls_peer.h"
#include "core/webhook/client.h"
#include "core/webhook/request.h"

// The cases name only the action fields they use.
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

namespace tarnd::core {
namespace {

using json = nlohmann::json;
using namespace std::chrono_literals;

// The condition holds a space, '%', '>' and '&', so that JSON, form and HTML escaping each give a
// different result. "MOS" is not a number and "Jitter" is left out, which covers both ways for a
// statistic to become null.
TemplateVars Vars(std::string state = "firing") {
  return {{"AlertName", "Loss"},
          {"AlertID", "a0123456789ab"},
          {"State", state},
          {"Condition", "loss 12% > 5% & rising"},
          {"ConditionFailedCount", "3"},
          {"Host.IPAddress", "10.0.0.1"},
          {"Host.FullDisplayName", "gw (10.0.0.1)"},
          {"Host.TTL", "2"},
          {"DestinationHost.HostID", "t1"},
          {"DestinationHost.FullDisplayName", "dst"},
          {"Latency", "12.3"},
          {"PacketLoss", "12"},
          {"MOS", "n/a"},
          {"UtcNow.Date", "2026-12-15"},
          {"UtcNow.Time", "18:00:00"}};
}

// What the built-in message template gives for Vars() in the firing state, before any escaping by
// a format.
const std::string kMessage = "Loss firing: gw (10.0.0.1) — loss 12% > 5% & rising";

// Each row is built with the same variables, and the body is compared byte for byte where one is
// given. The first and last rows leave it empty: the JSON document has its own test, and the GET
// row is checked after the loop.
TEST(WebhookBuild, PayloadFormats) {
  struct Case {
    model::Action action;
    std::string contentType;
    std::string body;  // exact, or empty to skip
  };
  // The mixed-case "SLACK" shows that format names ignore case. The discord row can compare
  // strings although this `json` sorts its keys and the builder keeps insertion order, because
  // "content" sorts before "username" anyway. In the form row the fields are alphabetical, and the
  // absent "Jitter" is sent as an empty value.
  const Case cases[] = {
      {{.URL = "http://h/x"}, "application/json", ""},
      {{.URL = "http://h/x", .Format = "SLACK"}, "application/json", json{{"text", kMessage}}.dump()},
      {{.URL = "http://h/x", .Format = "discord"}, "application/json",
       json{{"content", kMessage}, {"username", "Tarnlight"}}.dump()},
      {{.URL = "http://h/x", .Format = "plain"}, "text/plain; charset=utf-8", kMessage},
      {{.URL = "http://h/x", .Format = "ntfy"}, "text/plain; charset=utf-8", kMessage},
      {{.URL = "http://h/x", .Format = "html"}, "text/html; charset=utf-8",
       "Loss firing: gw (10.0.0.1) — loss 12% &gt; 5% &amp; rising"},
      {{.URL = "http://h/x", .Format = "xml"}, "application/xml",
       "Loss firing: gw (10.0.0.1) — loss 12% &gt; 5% &amp; rising"},
      {{.URL = "http://h/x", .Format = "form"}, "application/x-www-form-urlencoded",
       "AlertName=Loss&Condition=loss+12%25+%3E+5%25+%26+rising&ConditionFailedCount=3&Host=gw+%2810.0.0.1%29"
       "&HostIP=10.0.0.1&Jitter=&Latency=12.3&MOS=n%2Fa&Message=Loss+firing%3A+gw+%2810.0.0.1%29+%E2%80%94+"
       "loss+12%25+%3E+5%25+%26+rising&PacketLoss=12&State=firing&Target=dst&Time=2026-12-15T18%3A00%3A00Z"},
      // Custom bodies with the format's escaper.
      {{.Body = "{\"c\":\"{{Condition}}\",\"q\":\"a\\\"b\"}", .URL = "http://h/x"}, "application/json",
       "{\"c\":\"loss 12% > 5% & rising\",\"q\":\"a\\\"b\"}"},
      {{.Body = "c={{Condition}}", .URL = "http://h/x", .Format = "form"}, "application/x-www-form-urlencoded",
       "c=loss+12%25+%3E+5%25+%26+rising"},
      {{.Body = "<b>{{Condition}}</b>", .URL = "http://h/x", .Format = "html"}, "text/html; charset=utf-8",
       "<b>loss 12% &gt; 5% &amp; rising</b>"},
      {{.Body = "x", .URL = "http://h/x", .Method = " get "}, "application/json", ""},  // GET has no body
  };
  for (const Case& c : cases) {
    Expected<WebhookRequest> r = buildWebhook(Vars(), "1.2", c.action);
    ASSERT_TRUE(r) << c.action.Format << ": " << r.error().message();
    EXPECT_EQ(r->headers["Content-Type"], c.contentType) << c.action.Format;
    EXPECT_EQ(r->headers["User-Agent"], "VOVove/1.2");
    // An empty expectation means "not compared", so it cannot assert an empty body; the GET case
    // needs its own check below.
    if (!c.body.empty()) {
      EXPECT_EQ(r->body, c.body) << c.action.Format;
    }
  }
  // Index 11 is the last row, " get ", which also shows trimming and uppercasing of the method. A
  // row inserted above it shifts this index.
  Expected<WebhookRequest> get = buildWebhook(Vars(), "1", cases[11].action);
  EXPECT_EQ(get->method, "GET");
  EXPECT_EQ(get->body, "");
}

// The document is parsed and not compared as text, so key order does not matter here. The second
// half checks what depends on the state: the card's color, and the priority and tag of ntfy.
TEST(WebhookBuild, GenericDocumentAndCard) {
  Expected<WebhookRequest> r = buildWebhook(Vars(), "1", {.URL = "https://h/x"});
  ASSERT_TRUE(r);
  json doc = json::parse(r->body);
  EXPECT_EQ(doc["source"], "tarnlight");
  EXPECT_EQ(doc["alert"]["condition"], "loss 12% > 5% & rising");
  // Stays a string, unlike the statistics below, which are converted to numbers.
  EXPECT_EQ(doc["alert"]["failedCount"], "3");
  EXPECT_EQ(doc["host"]["ttl"], "2");
  EXPECT_EQ(doc["stats"]["latencyMs"], 12.3);
  EXPECT_TRUE(doc["stats"]["mos"].is_null());     // not a number
  EXPECT_TRUE(doc["stats"]["jitterMs"].is_null());  // absent
  EXPECT_EQ(doc["time"], "2026-12-15T18:00:00Z");
  EXPECT_EQ(doc["message"], kMessage);

  // Any state other than "firing" takes the calm branch; "cleared" stands for all of them.
  for (const char* state : {"firing", "cleared"}) {
    Expected<WebhookRequest> t = buildWebhook(Vars(state), "1", {.URL = "https://h/x", .Format = "teams"});
    ASSERT_TRUE(t);
    json card = json::parse(t->body)["attachments"][0]["content"];
    EXPECT_EQ(card["type"], "AdaptiveCard");
    EXPECT_EQ(card["body"][0]["text"], std::string("Loss: ") + state);
    EXPECT_EQ(card["body"][0]["color"], std::string(state) == "firing" ? "Attention" : "Good");
    Expected<WebhookRequest> n = buildWebhook(Vars(state), "1", {.URL = "https://h/x", .Format = "ntfy"});
    EXPECT_EQ(n->headers["Priority"], std::string(state) == "firing" ? "high" : "default");
    EXPECT_EQ(n->headers["Tags"], std::string(state) == "firing" ? "warning" : "white_check_mark");
  }
  // Outside text with broken UTF-8 never throws.
  TemplateVars bad = Vars();
  // 0xff and 0xfe cannot occur in UTF-8. With its default error handler the JSON library would
  // throw while serializing them; the builder asks it to replace them.
  bad["Condition"] = "\xff\xfe broken";
  for (const char* f : {"json", "slack", "teams", "discord", "form"}) {
    EXPECT_TRUE(buildWebhook(bad, "1", {.URL = "https://h/x", .Format = f})) << f;
  }
}

// Covers what an action may set and what is refused. The header list mixes overrides, a value with
// a line break, malformed names and each of the five framing headers in varying case.
TEST(WebhookBuild, UrlMethodHeadersAndRefusals) {
  model::Action a{.URL = "https://h/p?c={{Condition}}&raw={{{AlertName}}}"};
  a.Headers = {{"content-type", "text/x"},      {"x-token", "v\r\n{{State}}"}, {"bad:name", "1"},
               {" ", "1"},                      {"with blank", "1"},            {"host", "evil"},
               {"Content-Length", "1"},         {"transfer-encoding", "chunked"}, {"Connection", "close"},
               {"expect", "100-continue"}};
  Expected<WebhookRequest> r = buildWebhook(Vars(), "1", a);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->method, "POST");
  EXPECT_EQ(r->url, "https://h/p?c=loss+12%25+%3E+5%25+%26+rising&raw=Loss");
  // The whole map is compared, so a dropped header that slipped through would fail the test as
  // surely as a missing one. CR and LF each turn into a space, which gives the two blanks in "v
  // firing".
  std::map<std::string, std::string> want = {{"Content-Type", "text/x"},
                                             {"User-Agent", "VOVove/1"},
                                             {"X-Token", "v  firing"}};
  EXPECT_EQ(r->headers, want);

  struct Bad {
    model::Action action;
    const char* error;
  };
  // "ftp" and "file" are addresses that curl's parser can know, yet they are refused with the same
  // text as a malformed one. The "Yaml" row shows that the error quotes the format as the action
  // spelled it, not the lowercased copy.
  const Bad bad[] = {
      {{.URL = "http://h/", .Method = "TRACE"}, "unsupported method TRACE"},
      {{.URL = "ftp://h/x"}, "invalid webhook URL"},
      {{.URL = "file:///etc/passwd"}, "invalid webhook URL"},
      {{.URL = "not a url"}, "invalid webhook URL"},
      {{.URL = "http://h/", .Format = "Yaml"}, "unknown webhook format \"Yaml\""},
  };
  for (const Bad& b : bad) {
    Expected<WebhookRequest> e = buildWebhook(Vars(), "1", b.action);
    ASSERT_FALSE(e) << b.error;
    EXPECT_EQ(e.error().message(), b.error);
  }
  // User information, path, query and fragment all disappear, while the explicit port 8443 is
  // kept.
  EXPECT_EQ(redactURL("https://user:pw@h.example:8443/hook/TOKEN?k=TOKEN#f"), "https://h.example:8443");
  EXPECT_EQ(redactURL("::"), "(webhook URL)");
}

// The receiver: answers by the first path element and records each request
// (path, method, headers, body, whether the signature matched) as a JSON line.
constexpr const char* kReceiver = R"PY(
import hashlib, hmac, http.server, json, ssl, sys, threading, time
port_file, cert, key, secret, log = sys.argv[1:6]
counts = {}
lock = threading.Lock()
class H(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"
    def log_message(self, *a): pass
    def handle_any(self):
        n = int(self.headers.get("Content-Length") or 0)
        body = self.rfile.read(n) if n else b""
        ts = self.headers.get("X-VX-Timestamp", "")
        sig = self.headers.get("X-VX-Signature", "")
        want = "sha256=" + hmac.new(secret.encode(), ts.encode() + b"." + body, hashlib.sha256).hexdigest()
        kind = self.path.split("/")[1]
        with lock:
            counts[kind] = counts.get(kind, 0) + 1
            c = counts[kind]
            with open(log, "a") as f:
                f.write(json.dumps({"path": self.path, "method": self.command, "headers": dict(self.headers),
                                    "body": body.decode("utf-8", "replace"), "signed": hmac.compare_digest(sig, want)}) + "\n")
        if kind == "hang":
            time.sleep(30)
        status, extra, reply = 200, {}, b"ok"
        if kind == "flaky" and c < 3: status = 503
        if kind == "moved": status, extra = 301, {"Location": "https://127.0.0.1:1/elsewhere"}
        if kind == "missing": status = 404
        if kind == "big": reply = b"x" * (1 << 20)
        self.send_response(status)
        for k, v in extra.items(): self.send_header(k, v)
        self.send_header("Content-Length", str(len(reply)))
        self.end_headers()
        try: self.wfile.write(reply)
        except OSError: pass
    do_GET = do_POST = do_PUT = do_PATCH = do_DELETE = handle_any
srv = http.server.ThreadingHTTPServer(("127.0.0.1", 0), H)
srv.daemon_threads = True
ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
ctx.load_cert_chain(cert, key)
srv.socket = ctx.wrap_socket(srv.socket, server_side=True)
with open(port_file + ".tmp", "w") as f: f.write("%d\n" % srv.server_address[1])
import os; os.rename(port_file + ".tmp", port_file)
srv.serve_forever()
)PY";

// The receiver gets this key on its command line and recomputes each signature with it. The
// delivery tests also search error texts for it.
constexpr const char* kSecret = "s3cr3t-KEY-77";
// Put into both the path and the query of the test URLs, so an error text that quotes either part
// can be detected.
constexpr const char* kToken = "TOKEN-9f2e";

// One certificate authority and one receiver process serve the whole suite; the request log, the
// recorded waits and the clock start afresh for each test. Delivery goes through the real
// sendWebhook, with only the clock and the waiting replaced.
class WebhookDelivery : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    ca_ = new testing::TestCA();
    // Leaves receiver_ null, which SetUp must allow for.
    if (!ca_->ok()) return;
    receiver_ = new testing::PythonPeer(kReceiver,
                                        {ca_->file("server.pem"), ca_->file("server.key"), kSecret,
                                         ca_->file("requests.ndjson")},
                                        ca_->dir());
  }
  static void TearDownTestSuite() {
    // The receiver goes first, as it was started with files that belong to ca_. Deleting a null
    // receiver_ is harmless.
    delete receiver_;
    delete ca_;
    receiver_ = nullptr;
    ca_ = nullptr;
  }
  void SetUp() override {
    // The order of the two conditions matters: receiver_ is null when the authority failed, and
    // the short circuit keeps it from being dereferenced.
    if (!ca_->ok() || receiver_->port() == 0) GTEST_SKIP() << "openssl or python3 is missing";
    // The receiver opens the log anew for each request in append mode, so removing it between
    // requests simply starts an empty one.
    std::filesystem::remove(ca_->file("requests.ndjson"));
    client_.caFile = ca_->file("ca.pem");
    // Moves one second on with each call, so that two attempts signed separately carry different
    // timestamps without real time passing.
    client_.unixNow = [this] { return now_++; };
    // Records the wait and returns at once, so retries after 2 and 10 seconds cost no test time.
    // The wait is recorded before the context is checked, so an interrupted one is listed too.
    client_.sleep = [this](const Context& ctx, std::chrono::nanoseconds d) -> Expected<void> {
      waits_.push_back(std::chrono::duration_cast<std::chrono::seconds>(d));
      if (ctx.Done()) return Fail("context canceled");
      return {};
    };
    // Far below the 30 seconds for which the receiver's "hang" sleeps, so that case ends by
    // timeout.
    client_.timeout = 2s;
  }
  // The first path element selects the receiver's behaviour, such as "ok", "flaky" or "hang". The
  // host is "localhost", the name that the certificate check has to accept.
  std::string URL(const std::string& kind) const {
    return "https://localhost:" + std::to_string(receiver_->port()) + "/" + kind + "/" + kToken +
           "?token=" + kToken;
  }
  // The receiver logs a request before it answers or hangs, so once Send has returned with an
  // answer its line is already there.
  std::vector<json> Requests() const {
    std::vector<json> out;
    std::istringstream in(testing::ReadFile(ca_->file("requests.ndjson")));
    for (std::string line; std::getline(in, line);) out.push_back(json::parse(line));
    return out;
  }
  // Follows the production path of building first and then sending. A build error is passed on,
  // and nothing reaches the receiver in that case.
  Expected<long> Send(model::Action a, const Context& ctx = Context::Background()) {
    Expected<WebhookRequest> r = buildWebhook(Vars(), "1", a);
    if (!r) return Fail(r.error());
    return sendWebhook(ctx, *r, a.Secret, client_);
  }

  static testing::TestCA* ca_;
  static testing::PythonPeer* receiver_;
  WebhookClient client_;
  // Only a starting point; the tests compare timestamps with each other and do not rely on this
  // value.
  int64_t now_ = 1'765'000'000;
  std::vector<std::chrono::seconds> waits_;
};
testing::TestCA* WebhookDelivery::ca_ = nullptr;
testing::PythonPeer* WebhookDelivery::receiver_ = nullptr;

// Nine formats are sent signed, then one unsigned PUT that tries to override Host. Sending is
// sequential, so the log lines are in the order of `formats` and can be matched by index.
TEST_F(WebhookDelivery, EveryFormatArrivesSigned) {
  const char* formats[] = {"json", "slack", "teams", "discord", "ntfy", "form", "plain", "html", "xml"};
  for (const char* f : formats) {
    Expected<long> s = Send({.URL = URL("ok"), .Format = f, .Secret = kSecret});
    ASSERT_TRUE(s) << f << ": " << s.error().message();
    EXPECT_EQ(*s, 200);
  }
  EXPECT_TRUE(Send({.URL = URL("ok"), .Method = "PUT", .Headers = {{"Host", "evil"}}}));
  std::vector<json> got = Requests();
  ASSERT_EQ(got.size(), std::size(formats) + 1);
  for (size_t i = 0; i < std::size(formats); ++i) {
    EXPECT_TRUE(got[i]["signed"].get<bool>()) << formats[i];
    EXPECT_EQ(got[i]["method"], "POST");
    // Building is deterministic, so a second build gives the exact body that should have arrived.
    Expected<WebhookRequest> want = buildWebhook(Vars(), "1", {.URL = URL("ok"), .Format = formats[i]});
    EXPECT_EQ(got[i]["body"], want->body) << formats[i];
    EXPECT_EQ(got[i]["headers"]["Content-Type"], want->headers["Content-Type"]);
  }
  EXPECT_EQ(got.back()["method"], "PUT");
  // The header "evil" was dropped, and the value on the wire comes from the URL.
  EXPECT_EQ(got.back()["headers"]["Host"], "localhost:" + std::to_string(receiver_->port()));
  // The first attempt involves no call to sleep, and no request here needed a second one.
  EXPECT_TRUE(waits_.empty());
}

// Each row gives the outcome, the number of requests that arrived and the waits between them.
// Success on the first try or a final refusal means one request and no waits; three requests mean
// waits of 2 and 10 seconds.
TEST_F(WebhookDelivery, RetriesAndRefusals) {
  struct Case {
    std::string kind;
    bool ok;
    size_t requests;
    std::vector<std::chrono::seconds> waits;
    std::string error;  // prefix
  };
  // "flaky" answers 503 twice and 200 the third time, counted by the receiver over its whole life,
  // so another test using that kind would upset the row. "big" sends 1 MiB, 16 times the reply
  // cap, and must still succeed. "hang" runs into the 2 second timeout on all three attempts.
  const Case cases[] = {
      {"flaky", true, 3, {2s, 10s}, ""},
      {"missing", false, 1, {}, "the server answered 404 Not Found"},
      {"moved", false, 1, {}, "the server answered 301 Moved Permanently (redirects are not followed"},
      {"big", true, 1, {}, ""},
      {"hang", false, 3, {2s, 10s}, "POST https://localhost:" + std::to_string(receiver_->port()) + ": Timeout"},
  };
  std::vector<std::string> produced;
  for (const Case& c : cases) {
    // Log and waits are cleared for each row, since the counts below apply to one row only.
    std::filesystem::remove(ca_->file("requests.ndjson"));
    waits_.clear();
    Expected<long> s = Send({.URL = URL(c.kind), .Secret = kSecret});
    EXPECT_EQ(s.has_value(), c.ok) << c.kind;
    if (!s) {
      EXPECT_TRUE(s.error().message().starts_with(c.error)) << c.kind << ": " << s.error().message();
      produced.push_back(s.error().message());
    }
    std::vector<json> got = Requests();
    EXPECT_EQ(got.size(), c.requests) << c.kind;
    for (const json& r : got) EXPECT_TRUE(r["signed"].get<bool>()) << c.kind;
    // Applies to "flaky" and "hang". Differing timestamps show that a retry is signed anew and
    // does not repeat the first signature.
    if (got.size() == 3) {
      EXPECT_NE(got[0]["headers"]["X-VX-Timestamp"], got[1]["headers"]["X-VX-Timestamp"]);
    }
    EXPECT_EQ(waits_, c.waits) << c.kind;
  }
  // A refused connection names only the scheme and host.
  Expected<long> refused = Send({.URL = "https://127.0.0.1:1/h/" + std::string(kToken) + "?t=" + kToken,
                                 .Secret = kSecret});
  ASSERT_FALSE(refused);
  produced.push_back(refused.error().message());
  EXPECT_TRUE(refused.error().message().starts_with("POST https://127.0.0.1:1: ")) << refused.error().message();
  // Covers the errors of "missing", "moved" and "hang" and of the refused connection: neither the
  // token from the URL nor the signing key may appear in them.
  for (const std::string& text : produced) {
    EXPECT_EQ(text.find(kToken), std::string::npos) << text;
    EXPECT_EQ(text.find(kSecret), std::string::npos) << text;
  }
}

// Another thread cancels while the receiver is still holding back its answer. The thread has its
// own copy of the context, and the test relies on Cancel through that copy reaching the one given
// to Send.
TEST_F(WebhookDelivery, CancellationReachesARequestInFlight) {
  // Raised above the 10 second bound checked below, so an end by timeout cannot pass for a
  // cancellation.
  client_.timeout = 20s;
  Context ctx = Context::Background().WithCancel();
  std::thread canceller([ctx] {
    // Gives the request time to reach the receiver, so that the cancellation meets a transfer in
    // progress and not one about to start.
    std::this_thread::sleep_for(300ms);
    ctx.Cancel();
  });
  const auto start = std::chrono::steady_clock::now();
  Expected<long> s = Send({.URL = URL("hang")}, ctx);
  canceller.join();
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().message(), "context canceled");
  EXPECT_LT(std::chrono::steady_clock::now() - start, 10s);  // a bound, not a timing measurement
  // A cancelled request must not be retried, although a send failure otherwise is.
  EXPECT_EQ(Requests().size(), 1u);
}

}  // namespace
}  // namespace tarnd::core
