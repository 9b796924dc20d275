// E-mail delivery against real SMTP servers on loopback (aiosmtpd, with a
// test CA made by openssl): encryption and login rules, retry rules, and
// the raw message as the server received it, parsed by Python's email
// package.
#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <sstream>

#include <nlohmann/json.hpp>

#include "core/mail/sender.h"
#include "core/testing/tls_peer.h"

// The cases name only the settings they use.
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

namespace tarnd::core {
namespace {

using json = nlohmann::json;

// argv: port file, mode, CA folder, record file. Records one JSON line per
// login attempt and per message received (with the MIME structure).
constexpr const char* kServer = R"PY(
import asyncio, email, email.policy, json, os, ssl, sys
from aiosmtpd.smtp import SMTP, AuthResult, LoginPassword
port_file, mode, ca, log = sys.argv[1:5]
def record(d):
    with open(log, "a") as f: f.write(json.dumps(d) + "\n")
def tls_on(server, session):
    return bool(session.ssl) or server.transport.get_extra_info("ssl_object") is not None
def authenticator(server, session, envelope, mechanism, data):
    ok = isinstance(data, LoginPassword) and data.login == b"ann" and data.password == b"pw-Secret-1"
    record({"auth": mechanism, "tls": tls_on(server, session), "ok": ok})
    return AuthResult(success=ok, handled=False)
attempts = {"n": 0}
class Handler:
    async def handle_MAIL(self, server, session, envelope, address, options):
        attempts["n"] += 1
        if mode == "busy" and attempts["n"] == 1:
            return "421 4.3.2 try again later"
        envelope.mail_from = address
        return "250 OK"
    async def handle_RCPT(self, server, session, envelope, address, options):
        if address.startswith("nobody"):
            return "550 5.1.1 no such user"
        envelope.rcpt_tos.append(address)
        return "250 OK"
    async def handle_DATA(self, server, session, envelope):
        raw = envelope.original_content.decode("utf-8", "replace")
        msg = email.message_from_string(raw.replace("\r\n", "\n"), policy=email.policy.default)
        parts = [{"type": p.get_content_type(), "text": p.get_content()} for p in msg.walk() if not p.is_multipart()]
        record({"from": envelope.mail_from, "rcpts": envelope.rcpt_tos, "raw": raw, "subject": str(msg["subject"]),
                "to": str(msg["to"]), "type": msg.get_content_type(), "parts": parts, "tls": tls_on(server, session),
                "defects": len(msg.defects)})
        return "250 Message accepted"
class Server(SMTP):
    async def auth_XTEST(self, server, args):
        return AuthResult(success=False)
    async def smtp_QUIT(self, arg):
        if mode == "rude":  # no goodbye: the connection just ends
            self.transport.close()
            return
        await super().smtp_QUIT(arg)
def context(name):
    c = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    c.load_cert_chain(os.path.join(ca, name + ".pem"), os.path.join(ca, name + ".key"))
    return c
def factory():
    kw = dict(authenticator=authenticator, hostname="mx.test")
    # With implicit TLS the server cannot tell it is encrypted and would
    # hide AUTH unless told not to require TLS for it.
    if mode in ("plain", "busy", "rude", "tls"): kw["auth_require_tls"] = False
    if mode == "starttls": kw["tls_context"] = context("server")
    if mode == "xtest":
        kw["auth_require_tls"] = False
        kw["auth_exclude_mechanism"] = ["PLAIN", "LOGIN"]
    if mode == "login":
        kw["auth_require_tls"] = False
        kw["auth_exclude_mechanism"] = ["PLAIN"]
    return Server(Handler(), **kw)
async def main():
    implicit = {"tls": "server", "wrongname": "wrong"}.get(mode)
    srv = await asyncio.get_running_loop().create_server(
        factory, "127.0.0.1", 0, ssl=context(implicit) if implicit else None)
    with open(port_file + ".tmp", "w") as f: f.write("%d\n" % srv.sockets[0].getsockname()[1])
    os.rename(port_file + ".tmp", port_file)
    await asyncio.Event().wait()
asyncio.run(main())
)PY";

// The Python authenticator above has this password and the user "ann" written into it, so a change
// here needs the same change there. The tests also search error texts for it.
constexpr const char* kPassword = "pw-Secret-1";

// Each test gets a fresh fixture object, but all of them share one test CA. A test calls Start for
// a server mode, sends with client_, then reads through Records what that server wrote to its log.
class MailDelivery : public ::testing::Test {
 protected:
  // The CA is made once for the suite and not per test, since creating keys and certificates with
  // openssl is slow next to a loopback dialogue.
  static void SetUpTestSuite() { ca_ = new testing::TestCA(); }
  static void TearDownTestSuite() {
    delete ca_;
    ca_ = nullptr;
  }
  // Skipping here keeps the test body from running. This applies to SettingsChecks too, although
  // it starts no server.
  void SetUp() override {
    if (!ca_->ok()) GTEST_SKIP() << "openssl is missing";
    client_.caFile = ca_->file("ca.pem");
    client_.helloName = "tarnd.test";
    // Bounds a hung dialogue to ten seconds, well below the client's default of sixty.
    client_.totalLimit = std::chrono::seconds(10);
  }
  // Starts a server in `mode`; returns its port (0: could not start).
  int Start(const std::string& mode) {
    servers_.clear();  // one server at a time
    // The name depends on the mode alone, and the script opens the file for appending. Removing it
    // first keeps records of an earlier run out of this one.
    log_ = ca_->file("mail-" + mode + ".ndjson");
    std::filesystem::remove(log_);
    // The script reads four arguments beginning with the port file. This list supplies the other
    // three in the order the script unpacks them: mode, CA folder, log.
    servers_.push_back(std::make_unique<testing::PythonPeer>(kServer, std::vector<std::string>{mode, ca_->dir(), log_},
                                                            ca_->dir()));
    return servers_.back()->port();
  }
  // Reads the whole log again on each call, in the order the server wrote it: a login attempt
  // comes before the message it allowed. With no log content the result is empty.
  std::vector<json> Records() const {
    std::vector<json> out;
    std::istringstream in(testing::ReadFile(log_));
    for (std::string line; std::getline(in, line);) out.push_back(json::parse(line));
    return out;
  }
  // Content chosen to be awkward in transit: a subject outside ASCII needs encoding, and body
  // lines that start with "." need the SMTP dot doubling, or the lone "." would end the data
  // early. One recipient has a display name, the other is a bare address.
  mailMessage Message() const {
    mailMessage m;
    m.From = "Tarn <alerts@example.org>";
    m.To = {"Ann <ann@example.org>", "bob@example.org"};
    m.Subject = "Perte de paquets — réseau";
    m.Text = "first\n.\n..two\nlast";
    m.HTML = "<p>first</p>";
    return m;
  }

  static testing::TestCA* ca_;
  // Settings changed by a test, such as connectTo, last until that test ends, because the next one
  // gets a new fixture.
  MailClient client_;
  std::string log_;
  // Owns the running server; clearing the vector destroys the previous peer before the next one
  // starts.
  std::vector<std::unique_ptr<testing::PythonPeer>> servers_;
};
testing::TestCA* MailDelivery::ca_ = nullptr;

// Runs one dialogue per row and checks both sides: what sendMail returned, and what the server
// logged about login, encryption and recipients.
TEST_F(MailDelivery, EncryptionAndLoginRules) {
  struct Case {
    std::string mode;
    model::SMTP smtp;      // Port filled in from the server
    bool ok;
    std::string error;     // prefix, with "ADDR" for the server address
    std::string mech;      // the login mechanism the server saw, "" for none
    bool tls;              // whether the message travelled encrypted
    // Set only for the certificate mismatch, a TLS failure; the other failing rows expect a final
    // error.
    bool retry = false;
  };
  // A mode fixes what the server offers, the settings what the client asks for. "xtest" hides
  // PLAIN and LOGIN and leaves only XTEST. "starttls" without StartTLS set shows no AUTH at all,
  // since that server requires TLS before login. "mail.example.test" is not a local name, so the
  // password must not go out in clear even though the connection really ends on loopback.
  const Case cases[] = {
      {"starttls", {.From = "a@example.org", .Host = "localhost", .User = "ann", .Password = kPassword, .StartTLS = true},
       true, "", "PLAIN", true},
      {"tls", {.From = "a@example.org", .Host = "localhost", .User = "ann", .Password = kPassword, .TLS = true},
       true, "", "PLAIN", true},
      {"plain", {.From = "a@example.org", .Host = "localhost", .User = "ann", .Password = kPassword}, true, "",
       "PLAIN", false},
      {"login", {.From = "a@example.org", .Host = "127.0.0.1", .User = "ann", .Password = kPassword}, true, "",
       "LOGIN", false},
      {"plain", {.From = "a@example.org", .Host = "localhost", .User = "ann", .Password = "wrong"}, false,
       "login to ADDR: 535", "PLAIN", false},
      {"plain", {.From = "a@example.org", .Host = "localhost", .User = "ann", .Password = kPassword, .StartTLS = true},
       false, "ADDR does not offer STARTTLS", "", false},
      {"plain", {.From = "a@example.org", .Host = "mail.example.test", .User = "ann", .Password = kPassword}, false,
       "refusing to send the password over an unencrypted connection", "", false},
      {"xtest", {.From = "a@example.org", .Host = "localhost", .User = "ann", .Password = kPassword}, false,
       "ADDR offers no supported login method (XTEST)", "", false},
      {"starttls", {.From = "a@example.org", .Host = "localhost", .User = "ann", .Password = kPassword}, false,
       "ADDR does not offer authentication", "", false},
      {"wrongname", {.From = "a@example.org", .Host = "localhost", .User = "ann", .Password = kPassword, .TLS = true},
       false, "TLS with ADDR: ", "", false, true},
  };
  for (const Case& c : cases) {
    // A new server and an empty log per row, so a record can only come from the row being checked.
    const int port = Start(c.mode);
    ASSERT_NE(port, 0) << "the SMTP server did not start";
    // The table is constant and the port is known only once the server runs, so the row's settings
    // are copied first.
    model::SMTP smtp = c.smtp;
    smtp.Port = port;
    // Redirects the connection but leaves smtp.Host as the name the client works with. That lets
    // the "mail.example.test" row run without the name resolving.
    client_.connectTo = "127.0.0.1:" + std::to_string(port);
    // Errors are expected to name the configured host, not the connectTo address.
    const std::string addr = smtp.Host + ":" + std::to_string(port);
    MailResult r = sendMail(Context::Background(), smtp, Message(), client_);
    const std::string label = c.mode + "/" + smtp.Host + (c.ok ? "" : " " + c.error);
    // Must stop the test on a mismatch: the failure branch below calls error(), which is valid
    // only when there is no value.
    ASSERT_EQ(r.result.has_value(), c.ok) << label << ": " << (r.result ? "" : r.result.error().message());
    std::vector<json> rec = Records();
    std::string mech;
    // The server logs refused logins as well, which is why the wrong password row still expects
    // PLAIN. If there were several attempts, the last mechanism would remain.
    for (const json& j : rec) {
      if (j.contains("auth")) {
        mech = j["auth"];
        EXPECT_TRUE(j["tls"].get<bool>() || smtp.Host == "localhost" || smtp.Host == "127.0.0.1") << label;
      }
    }
    EXPECT_EQ(mech, c.mech) << label;
    if (c.ok) {
      ASSERT_EQ(rec.back()["rcpts"], json({"ann@example.org", "bob@example.org"})) << label;
      EXPECT_EQ(rec.back()["tls"].get<bool>(), c.tls) << label;
    } else {
      std::string want = c.error;
      // With port 40001, "login to ADDR: 535" becomes "login to localhost:40001: 535". Only the
      // prefix is compared, as the rest is the wording of the server or the TLS library.
      if (size_t at = want.find("ADDR"); at != std::string::npos) want.replace(at, 4, addr);
      EXPECT_TRUE(r.result.error().message().starts_with(want)) << label << ": " << r.result.error().message();
      EXPECT_EQ(r.result.error().message().find(kPassword), std::string::npos);
      EXPECT_EQ(r.retry, c.retry) << label;
      // Only message records carry "raw"; login records may be present after a failed delivery.
      for (const json& j : rec) EXPECT_FALSE(j.contains("raw")) << label << ": a message went through";
    }
  }
}

// Checks the message after Python's email package has decoded it, so the subject and body compare
// equal to the originals whatever transfer encoding was used.
TEST_F(MailDelivery, RawMessageAsReceived) {
  const int port = Start("plain");
  ASSERT_NE(port, 0);
  MailResult r = sendMail(Context::Background(), {.From = "Tarn <alerts@example.org>", .Host = "localhost", .Port = port},
                          Message(), client_);
  ASSERT_TRUE(r.result) << r.result.error().message();
  std::vector<json> rec = Records();
  // No user is set, so no login is logged and the message is the single record.
  ASSERT_EQ(rec.size(), 1u);
  const json& m = rec[0];
  // The envelope sender is the bare address, without the display name given in From.
  EXPECT_EQ(m["from"], "alerts@example.org");
  EXPECT_EQ(m["subject"], "Perte de paquets — réseau");
  EXPECT_EQ(m["to"], "Ann <ann@example.org>, bob@example.org");
  EXPECT_EQ(m["type"], "multipart/alternative");
  EXPECT_EQ(m["defects"], 0);
  ASSERT_EQ(m["parts"].size(), 2u);
  EXPECT_EQ(m["parts"][0]["type"], "text/plain");
  EXPECT_EQ(m["parts"][0]["text"], "first\n.\n..two\nlast");  // the lone "." line arrives intact
  EXPECT_EQ(m["parts"][1]["type"], "text/html");
  // Splits the raw text at "\n" and leaves the "\r" in the line, so 999 stands for the SMTP limit
  // of 998 characters plus that "\r". The temporary string lives until the loop ends.
  for (std::string line; const char c : m["raw"].get<std::string>()) {
    if (c != '\n') {
      line += c;
      continue;
    }
    EXPECT_LE(line.size(), 999u);
    line.clear();
  }
}

TEST_F(MailDelivery, RetryRules) {
  // 421 to MAIL: may pass later. 550 to RCPT: final. Failing goodbye after
  // the data was accepted: delivered.
  {
    // The script counts MAIL commands for the life of the server and answers 421 only to the
    // first. Both sends must therefore reach the same server; another Start would reset the count.
    const int port = Start("busy");
    ASSERT_NE(port, 0);
    model::SMTP smtp{.From = "a@example.org", .Host = "localhost", .Port = port};
    MailResult first = sendMail(Context::Background(), smtp, Message(), client_);
    ASSERT_FALSE(first.result);
    EXPECT_TRUE(first.retry) << first.result.error().message();
    MailResult second = sendMail(Context::Background(), smtp, Message(), client_);
    EXPECT_TRUE(second.result) << second.result.error().message();
  }
  {
    const int port = Start("plain");
    ASSERT_NE(port, 0);
    mailMessage m = Message();
    // The first recipient is accepted and the second refused, which shows that one bad address
    // fails the whole delivery.
    m.To = {"ann@example.org", "Nobody <nobody@example.org>"};
    MailResult r = sendMail(Context::Background(), {.From = "a@example.org", .Host = "localhost", .Port = port}, m,
                            client_);
    ASSERT_FALSE(r.result);
    EXPECT_FALSE(r.retry);
    // The error quotes the recipient as written in To, display name included, followed by the
    // server's reply.
    EXPECT_EQ(r.result.error().message(), "recipient Nobody <nobody@example.org>: 550 5.1.1 no such user");
    // The refusal comes before the data, so the accepted recipient gets nothing either.
    EXPECT_TRUE(Records().empty());
  }
  {
    // This server closes the connection on QUIT without a reply. Reporting that as a failure would
    // invite a second delivery of a message already accepted.
    const int port = Start("rude");
    ASSERT_NE(port, 0);
    MailResult r = sendMail(Context::Background(), {.From = "a@example.org", .Host = "localhost", .Port = port},
                            Message(), client_);
    EXPECT_TRUE(r.result) << r.result.error().message();
    EXPECT_EQ(Records().size(), 1u);
  }
  {
    // Nothing listens: a connection failure, worth another attempt.
    MailResult r = sendMail(Context::Background(), {.From = "a@example.org", .Host = "127.0.0.1", .Port = 1},
                            Message(), client_);
    ASSERT_FALSE(r.result);
    EXPECT_TRUE(r.retry);
    EXPECT_TRUE(r.result.error().message().starts_with("connect to 127.0.0.1:1: ")) << r.result.error().message();
  }
}

// Missing settings are reported with fixed texts. Each row fills in just one of sender and host,
// so only one check can fail; no server is started.
TEST_F(MailDelivery, SettingsChecks) {
  const std::pair<model::SMTP, const char*> cases[] = {
      {{.From = "a@x.org"}, "no mail server is set (Settings → Email)"},
      {{.Host = "localhost"}, "no sender address is set (Settings → Email)"},
  };
  for (const auto& [smtp, want] : cases) {
    MailResult r = sendMail(Context::Background(), smtp, Message(), client_);
    ASSERT_FALSE(r.result);
    EXPECT_EQ(r.result.error().message(), want);
  }
  // Sender and host are both set here, so the empty recipient list is what remains to be refused.
  mailMessage none = Message();
  none.To.clear();
  EXPECT_EQ(sendMail(Context::Background(), {.From = "a@x.org", .Host = "localhost"}, none, client_)
                .result.error()
                .message(),
            "no recipients");
}

}  // namespace
}  // namespace tarnd::core
