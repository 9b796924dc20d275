// E-mail messages as our code builds them: headers, a quoted-printable
// text body or a multipart/alternative text + HTML body, RFC 2047 encoded
// subjects, and the helpers that turn an action's texts into a message.
// Pure functions (randomHex draws from the system's random source); safe
// from any thread.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/wall_time.h"

namespace tarnd::core {

struct mailMessage {
  std::string From;
  std::vector<std::string> To;  // as written, e.g. "Ann <ann@example.org>"
  std::string Subject;
  std::string Text;  // plain body
  std::string HTML;  // HTML body; empty: a text-only message
  WallTime Date{};   // zero: now

  // The complete message, lines ending in CR LF, no line longer than 998
  // bytes. Fails when From or a recipient holds CR, LF or NUL, or a single
  // recipient cannot fit on a header line.
  Expected<std::string> build() const;
};

// `text` split at ",", ";" and line feeds, parts trimmed, empty parts
// dropped; a part without "<" is further split at blanks (bare addresses),
// one with it ("Ann <ann@x.org>", "\"Lee, Ann\" <a@x.org>") stays whole.
// Separators inside double quotes or angle brackets do not split.
std::vector<std::string> splitRecipients(std::string_view text);

// Whether a body template is HTML: it holds one of a few common tags.
bool looksHTML(std::string_view text);

// A readable plain form of an HTML body: line breaks for block ends, tags
// removed, character references decoded, trimmed.
std::string htmlToText(std::string_view html);

// The address inside "<...>" when present, else the trimmed text.
std::string extractAddr(std::string_view text);

// `text` with every CR and LF replaced by a blank.
std::string sanitizeHeader(std::string_view text);

// 2n lower-case hexadecimal digits from n random bytes.
std::string randomHex(size_t n);

// `text` as quoted-printable with CR LF line ends and soft breaks keeping
// every line at most 76 characters; appended to `out`.
void writeQP(std::string& out, std::string_view text);

// A header value as one or more RFC 2047 "Q" encoded words (utf-8), each at
// most 75 characters, joined by CR LF and a blank; printable ASCII stays as
// it is. Invalid UTF-8 is encoded byte by byte, never refused.
std::string encodeHeaderWords(std::string_view value);

// The RFC 1123 date with a numeric zone, in English whatever the locale,
// e.g. "Tue, 15 Dec 2026 18:22:17 +0100", for local time.
std::string mailDate(WallTime t);

}  // namespace tarnd::core
