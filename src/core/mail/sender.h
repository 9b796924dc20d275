// Sending a built message over SMTP with libcurl: implicit TLS or a
// required STARTTLS, certificates and host names verified with SNI and
// TLS 1.2 or later, PLAIN or LOGIN only over an encrypted connection or to
// the local host, a time limit on the whole dialogue, and the server's
// acceptance of the data as the mark of success. Errors name the server
// address and the step, never the password. Safe from any thread.
#pragma once

#include <chrono>
#include <string>

#include "base/context.h"
#include "base/error.h"
#include "core/mail/message.h"
#include "model/settings.h"

namespace tarnd::core {

struct MailClient {
  std::string caFile;  // PEM file of trusted authorities; empty: the system's
  // Sends the connection for the server's host and port to another
  // "host:port" (tests reach a server on loopback under another name);
  // empty: the server itself.
  std::string connectTo;
  std::string helloName;  // EHLO name; empty: this machine's host name
  std::chrono::milliseconds connectLimit = std::chrono::seconds(15);
  std::chrono::milliseconds totalLimit = std::chrono::seconds(60);
};

// The outcome of one delivery attempt.
struct MailResult {
  Expected<void> result;
  bool retry = false;  // the failure may pass: connection, TLS, time limit, a 4xx reply
};

// One SMTP dialogue delivering `msg` to its recipients through `smtp`.
MailResult sendMail(const Context& ctx, const model::SMTP& smtp, const mailMessage& msg, const MailClient& client);

}  // namespace tarnd::core
