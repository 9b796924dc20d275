// Outside texts in mail and webhook bodies: a message built from any
// subject, body and recipient list either is refused or keeps every line
// within its limit with no bare CR or LF, and the HTML helpers and webhook
// payloads never throw on any bytes.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "core/mail/message.h"
#include "core/webhook/request.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace tarnd::core;
  std::string_view in(reinterpret_cast<const char*>(data), size);
  (void)looksHTML(in);
  (void)htmlToText(in);
  mailMessage m;
  m.From = "a@example.org";
  m.To = splitRecipients(in.substr(0, in.size() / 3));
  if (m.To.empty()) m.To = {"b@example.org"};
  m.Subject = std::string(in.substr(in.size() / 3, in.size() / 3));
  m.Text = std::string(in);
  m.HTML = std::string(in.substr(in.size() / 2));
  if (auto built = m.build()) {
    const std::string& s = *built;
    size_t line = 0;
    for (size_t i = 0; i < s.size(); ++i) {
      if (s[i] == '\r') {
        if (i + 1 >= s.size() || s[i + 1] != '\n') std::abort();
        if (line > 998) std::abort();
        line = 0;
        ++i;
      } else if (s[i] == '\n') {
        std::abort();
      } else {
        ++line;
      }
    }
  }
  const TemplateVars vars = {{"Condition", std::string(in)}, {"State", "firing"}};
  for (const char* f : {"json", "teams", "form", "ntfy", "xml"}) {
    (void)buildWebhook(vars, "1", {.Type = "webhook", .URL = "https://h/x?q={{Condition}}", .Format = f});
  }
  return 0;
}
