// The actions that deliver over the network: e-mail through the configured
// mail server and webhook requests, both with their own retries.
#include <fmt/format.h>

#include "core/engine/engine.h"
#include "core/mail/sender.h"
#include "core/templates/expand.h"
#include "core/webhook/client.h"

namespace tarnd::core {
namespace {

// Three attempts have two waits between them, so the waits add up to 120 s at most.
constexpr int kMailAttempts = 3;
constexpr auto kMailRetryWait = std::chrono::seconds(60);
constexpr std::string_view kDefaultSubject = "{{AlertName}}: {{State}} — {{DestinationHost.PreferredName}}";
constexpr std::string_view kDefaultBody =
    "Alert: {{AlertName}} ({{State}})\nHost: {{Host.FullDisplayName}}\nTarget: "
    "{{DestinationHost.FullDisplayName}}\nCondition: {{Condition}}\nLatency: {{Latency}} ms, loss: "
    "{{PacketLoss}}%, jitter: {{Jitter}} ms, MOS: {{MOS}}\nTime: {{Now}}\n\nRecent results:\n{{HistoryData}}\n--\n"
    "Tarnlight on {{AgentName}}";
constexpr std::string_view kPreOpen =
    "<!doctype html><html><body style=\"font-family:-apple-system,Segoe UI,Helvetica,Arial,sans-serif\"><pre "
    "style=\"font:13px/1.45 ui-monospace,Menlo,Consolas,monospace;white-space:pre-wrap\">";
constexpr std::string_view kPreClose = "</pre></body></html>";

std::string Join(const std::vector<std::string>& list) {
  std::string out;
  for (const std::string& s : list) out += (out.empty() ? "" : ", ") + s;
  return out;
}

}  // namespace

Expected<std::string> Engine::webhookAction(const Context& ctx, const pendingAction& p) {
  Expected<WebhookRequest> req = buildWebhook(p.vars, opt_.Version, p.action);
  if (!req) return Fail(req.error());
  WebhookClient client;
  // The engine's sleep and clock are handed on, so whoever replaces them in the options also
  // controls the webhook's waits and timestamps.
  client.sleep = opt_.Sleep;
  // Captures its own copy of the clock handle instead of the engine. The division turns
  // milliseconds into whole seconds.
  client.unixNow = [clock = clock_] { return UnixMillis(clock->Now()) / 1000; };
  client.caFile = opt_.CAFile;
  Expected<long> status = sendWebhook(ctx, std::move(*req), p.action.Secret, client);
  if (!status) return Fail(status.error());
  return fmt::format("webhook delivered ({})", *status);
}

Expected<std::string> Engine::emailAction(const Context& ctx, const pendingAction& p, bool test) {
  // The login needs the real password, not the mask. The copy is taken once, so a settings change
  // between attempts does not affect this mail.
  const model::SMTP smtp = SettingsUnmasked().Smtp;
  mailMessage msg;
  msg.From = smtp.From;
  msg.To = splitRecipients(p.action.To);
  msg.Subject = Expand(p.action.Subject.empty() ? kDefaultSubject : std::string_view(p.action.Subject), p.vars);
  if (test) msg.Subject = "[Test] " + msg.Subject;
  msg.Date = clock_->Now();
  const std::string_view tmpl = p.action.Body.empty() ? kDefaultBody : std::string_view(p.action.Body);
  // Decided on the template, not the expanded text, so a value that contains markup cannot switch
  // a plain mail to HTML. In the HTML branch the values are escaped as they are filled in.
  if (looksHTML(tmpl)) {
    msg.HTML = Expand(tmpl, p.vars, Escape::kHTML);
    msg.Text = htmlToText(msg.HTML);
  } else {
    msg.Text = Expand(tmpl, p.vars);
    // The text was expanded without escaping, so it is escaped as a whole before it goes between
    // the tags. Test mails stay plain text.
    if (!test) msg.HTML = std::string(kPreOpen) + EscapeText(msg.Text, Escape::kHTML) + std::string(kPreClose);
  }
  MailClient client;
  client.caFile = opt_.CAFile;
  client.connectTo = opt_.SMTPConnectTo;
  // A test makes a single attempt, so its caller gets the server's answer without a wait of a
  // minute.
  const int attempts = test ? 1 : kMailAttempts;
  MailResult last{Fail("no attempt was made")};
  for (int i = 0; i < attempts; ++i) {
    if (i > 0) {
      // If the wait is cut short, the mail error is returned, as it says more than the interrupted
      // sleep.
      if (Expected<void> slept = opt_.Sleep(ctx, kMailRetryWait); !slept) return Fail(last.result.error());
    }
    last = sendMail(ctx, smtp, msg, client);
    if (last.result) return "email sent to " + Join(msg.To);
    // Errors not marked for retry end the loop at once, since the same mail would fail again.
    if (!last.retry) break;
  }
  return Fail(last.result.error());
}

}  // namespace tarnd::core
