/*
 * Builds complete e-mail messages and holds the text helpers around them. The build takes the
 * addresses first, as they can fail, then adds subject, date, message ID and MIME headers, and
 * encodes the bodies last. One string grows through all these steps; helpers return a piece for it
 * or, like the body encoder, append to it directly. Splitting recipients, detecting HTML and
 * deriving plain text are separate steps that the build does not run itself.
 */
#include "core/mail/message.h"

#include <algorithm>
#include <array>
#include <cctype>
#include <cstdint>
#include <ctime>

#include <fmt/format.h>

#include "base/ids.h"
#include "base/quote.h"
#include "base/text.h"

namespace tarnd::core {
namespace {

constexpr size_t kMaxLine = 998;     // bytes of a line, without CR LF
constexpr size_t kQPLine = 76;       // characters of a quoted-printable line
constexpr size_t kWordMax = 75;      // characters of one encoded word
constexpr std::string_view kWordStart = "=?utf-8?q?";
constexpr std::string_view kWordEnd = "?=";
constexpr std::string_view kPseudoDomain = "tarnlight.local";
constexpr char kHex[] = "0123456789ABCDEF";

// Each search resumes behind the inserted text, so a `to` that contains `from` is not replaced
// again. `from` must not be empty: an empty pattern matches everywhere and the loop would not end.
void ReplaceAll(std::string& s, std::string_view from, std::string_view to) {
  for (size_t at = s.find(from); at != std::string::npos; at = s.find(from, at + to.size())) {
    s.replace(at, from.size(), to);
  }
}

bool HasLineBreakOrNul(std::string_view s) { return s.find_first_of(std::string_view("\r\n\0", 3)) != s.npos; }

// Byte length of the UTF-8 character starting `s`, or 1 for a byte that
// does not start a valid one (it is then encoded alone).
size_t CharLen(std::string_view s) {
  // `s` must not be empty, as its first byte is read unchecked. The leading bits give the length:
  // 0xC3 >> 5 is 6, so two bytes; 0xE2 >> 4 is 14, so three; 0xF0 >> 3 is 30, so four.
  const auto b = static_cast<unsigned char>(s[0]);
  size_t n = b < 0x80 ? 1 : (b >> 5) == 6 ? 2 : (b >> 4) == 14 ? 3 : (b >> 3) == 30 ? 4 : 1;
  if (n > s.size()) return 1;
  for (size_t i = 1; i < n; ++i) {
    if ((static_cast<unsigned char>(s[i]) & 0xC0) != 0x80) return 1;
  }
  return n;
}

std::string QWord(std::string_view ch) {
  std::string out;
  for (char c : ch) {
    const auto b = static_cast<unsigned char>(c);
    if (std::isalnum(b) || c == '!' || c == '*' || c == '+' || c == '-' || c == '/') {
      out += c;
    } else if (c == ' ') {
      out += '_';
    } else {
      out += {'=', kHex[b >> 4], kHex[b & 15]};
    }
  }
  return out;
}

bool PlainPrintable(std::string_view s) {
  return std::all_of(s.begin(), s.end(), [](char c) { return c >= 0x20 && c < 0x7f; });
}

// Decodes the character references of `s`: the five of XML, "nbsp" and
// numeric ones; anything else stays as written.
std::string DecodeReferences(std::string_view s) {
  static const std::array<std::pair<std::string_view, std::string_view>, 6> kNamed = {{
      {"amp", "&"}, {"lt", "<"}, {"gt", ">"}, {"quot", "\""}, {"apos", "'"}, {"nbsp", "\u00a0"}}};
  std::string out;
  for (size_t i = 0; i < s.size();) {
    const size_t semi = s[i] == '&' ? s.find(';', i) : s.npos;
    // A name may have at most 9 characters, enough for "#1114111" and "#x10FFFF". That leaves at
    // most 8 decimal or 7 hex digits, so `cp` below cannot overflow 32 bits.
    if (semi == s.npos || semi - i > 10) {
      out += s[i++];
      continue;
    }
    std::string_view name = s.substr(i + 1, semi - i - 1);
    std::string rep;
    if (name.size() > 1 && name[0] == '#') {
      const bool hex = name[1] == 'x' || name[1] == 'X';
      std::string_view digits = name.substr(hex ? 2 : 1);
      uint32_t cp = 0;
      bool ok = !digits.empty();
      for (char c : digits) {
        const int d = std::isdigit(static_cast<unsigned char>(c)) ? c - '0'
                      : hex && std::isxdigit(static_cast<unsigned char>(c)) ? std::tolower(c) - 'a' + 10
                                                                            : -1;
        if (d < 0) ok = false;
        cp = cp * (hex ? 16 : 10) + static_cast<uint32_t>(std::max(d, 0));
        if (cp > 0x10FFFF) ok = false;
      }
      if (ok && cp != 0 && (cp < 0xD800 || cp > 0xDFFF)) {
        if (cp < 0x80) {
          rep = static_cast<char>(cp);
        } else if (cp < 0x800) {
          rep = {static_cast<char>(0xC0 | (cp >> 6)), static_cast<char>(0x80 | (cp & 0x3F))};
        } else if (cp < 0x10000) {
          rep = {static_cast<char>(0xE0 | (cp >> 12)), static_cast<char>(0x80 | ((cp >> 6) & 0x3F)),
                 static_cast<char>(0x80 | (cp & 0x3F))};
        } else {
          rep = {static_cast<char>(0xF0 | (cp >> 18)), static_cast<char>(0x80 | ((cp >> 12) & 0x3F)),
                 static_cast<char>(0x80 | ((cp >> 6) & 0x3F)), static_cast<char>(0x80 | (cp & 0x3F))};
        }
      }
    } else {
      for (const auto& [n, v] : kNamed) {
        if (name == n) rep = v;
      }
    }
    // Only the "&" is copied and the scan goes on right behind it, since another reference may
    // start before that semicolon: "&x &lt;" becomes "&x <".
    if (rep.empty()) {
      out += s[i++];
    } else {
      out += rep;
      // Jumping past the semicolon keeps decoded text from being decoded again: "&amp;amp;" ends
      // as "&amp;".
      i = semi + 1;
    }
  }
  return out;
}

// "Name: value" lines, folded before a recipient when the line would grow
// past the limit.
Expected<std::string> AddressHeader(std::string_view name, const std::vector<std::string>& list) {
  std::string out(name);
  out += ": ";
  size_t lineStart = 0;
  for (size_t i = 0; i < list.size(); ++i) {
    const std::string& r = list[i];
    if (HasLineBreakOrNul(r)) return Fail(fmt::format("recipient {} holds a line break", Quote(r)));
    if (r.size() + 2 > kMaxLine - 1) return Fail("a recipient is too long for a mail header");
    std::string piece = r + (i + 1 < list.size() ? "," : "");
    // The 1 is the blank added below, which after a fold marks the new line as a continuation.
    // With 36-byte addresses the first "To: " line takes 26: 41 bytes up to the first comma, then
    // 25 times 38, together 991.
    if (out.size() - lineStart + piece.size() + 1 > kMaxLine && i > 0) {
      out += "\r\n";
      lineStart = out.size();
    }
    out += i > 0 ? " " : "";
    out += piece;
  }
  out += "\r\n";
  return out;
}

}  // namespace

std::vector<std::string> splitRecipients(std::string_view text) {
  std::vector<std::string> out;
  // A part without angle brackets is a list of bare addresses, which blanks
  // also separate; a part with them is one recipient with a display name.
  auto add = [&out](std::string_view part) {
    part = Trim(part);
    if (part.find('<') != std::string_view::npos) {
      out.emplace_back(part);
      return;
    }
    size_t start = 0;
    for (size_t i = 0; i <= part.size(); ++i) {
      if (i == part.size() || part[i] == ' ' || part[i] == '\t') {
        std::string_view word = Trim(part.substr(start, i - start));
        if (!word.empty()) out.emplace_back(word);
        start = i + 1;
      }
    }
  };
  // Commas and semicolons inside a quoted display name or inside angle
  // brackets do not separate recipients.
  bool quoted = false, bracketed = false;
  size_t start = 0;
  for (size_t i = 0; i <= text.size(); ++i) {
    char c = i < text.size() ? text[i] : '\n';
    if (c == '"') quoted = !quoted;
    if (!quoted && c == '<') bracketed = true;
    if (!quoted && c == '>') bracketed = false;
    bool end = i == text.size() || c == '\n' || (!quoted && !bracketed && (c == ',' || c == ';'));
    if (!end) continue;
    add(text.substr(start, i - start));
    start = i + 1;
    // Resetting here confines an unclosed quote or bracket to its own line, so later lines still
    // split at commas.
    if (c == '\n') quoted = bracketed = false;
  }
  return out;
}

bool looksHTML(std::string_view text) {
  const std::string lower = Lower(text);
  // Most entries leave out the ">" so that attributes may follow, which also lets "<p" match
  // "<pre>". "<b>" is written in full, or it would match "<body>" too.
  for (std::string_view tag : {"<html", "<p", "<br", "<div", "<table", "<b>", "<strong", "<span", "<h1", "<h2",
                               "<ul"}) {
    if (lower.find(tag) != std::string::npos) return true;
  }
  return false;
}

// The order matters: block ends become line feeds before tags are stripped, and references are
// decoded last, so that "&lt;tag&gt;" survives as "<tag>" instead of being removed as markup.
std::string htmlToText(std::string_view html) {
  std::string s(html);
  for (std::string_view tag : {"<br>", "<br/>", "<br />", "</div>", "</tr>", "</li>", "</h1>", "</h2>"}) {
    ReplaceAll(s, tag, "\n");
  }
  ReplaceAll(s, "</p>", "\n\n");
  std::string stripped;
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '<') {
      const size_t end = s.find('>', i);
      if (end != std::string::npos) {
        i = end;
        continue;
      }
    }
    stripped += s[i];
  }
  return std::string(Trim(DecodeReferences(stripped)));
}

std::string extractAddr(std::string_view text) {
  const size_t open = text.rfind('<');
  const size_t close = text.rfind('>');
  if (open != text.npos && close != text.npos && open < close) {
    return std::string(Trim(text.substr(open + 1, close - open - 1)));
  }
  return std::string(Trim(text));
}

std::string sanitizeHeader(std::string_view text) {
  std::string out(text);
  std::replace(out.begin(), out.end(), '\r', ' ');
  std::replace(out.begin(), out.end(), '\n', ' ');
  return out;
}

std::string randomHex(size_t n) {
  std::vector<std::byte> bytes(n);
  CryptoRandom(bytes);
  std::string out;
  for (std::byte b : bytes) out += fmt::format("{:02x}", static_cast<unsigned>(b));
  return out;
}

// Counting starts at column 0, so `out` must end at a line start for the line limit to hold. The
// last line gets no CR LF unless `text` ends with one.
void writeQP(std::string& out, std::string_view text) {
  std::string body(text);
  ReplaceAll(body, "\r\n", "\n");
  size_t col = 0;
  for (size_t i = 0; i < body.size(); ++i) {
    const char c = body[i];
    if (c == '\n') {
      out += "\r\n";
      col = 0;
      continue;
    }
    const auto b = static_cast<unsigned char>(c);
    const bool atLineEnd = i + 1 == body.size() || body[i + 1] == '\n';
    const bool literal = (b >= 33 && b <= 126 && c != '=') || ((c == ' ' || c == '\t') && !atLineEnd);
    const size_t len = literal ? 1 : 3;
    // Keep room for the "=" of a soft break unless this ends the line.
    if (col + len > (atLineEnd ? kQPLine : kQPLine - 1)) {
      out += "=\r\n";
      col = 0;
    }
    if (literal) {
      out += c;
    } else {
      out += {'=', kHex[b >> 4], kHex[b & 15]};
    }
    col += len;
  }
}

std::string encodeHeaderWords(std::string_view value) {
  std::string out;
  std::string word;
  auto flush = [&] {
    if (word.empty()) return;
    // Decoders drop the white space between adjacent encoded words, so the fold adds no blank to
    // the value.
    if (!out.empty()) out += "\r\n ";
    out += std::string(kWordStart) + word + std::string(kWordEnd);
    word.clear();
  };
  const size_t room = kWordMax - kWordStart.size() - kWordEnd.size();
  for (size_t i = 0; i < value.size();) {
    const size_t n = CharLen(value.substr(i));
    std::string q = QWord(value.substr(i, n));
    // `room` is 75 - 10 - 2 = 63. A character needs at most 12 (four escaped bytes), so it fits a
    // fresh word and is not split.
    if (word.size() + q.size() > room) flush();
    word += q;
    i += n;
  }
  flush();
  return out;
}

std::string mailDate(WallTime t) {
  static constexpr std::array<std::string_view, 7> kDays = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
  static constexpr std::array<std::string_view, 12> kMonths = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                                               "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  // Rounds down before 1970 as well: -1500 ms gives -1 by division, and the negative remainder
  // takes it to -2.
  const time_t secs = static_cast<time_t>(UnixMillis(t) / 1000 - (UnixMillis(t) % 1000 < 0 ? 1 : 0));
  std::tm tm{};
  localtime_r(&secs, &tm);
  // Minutes east of UTC. The sign is printed apart from the digits, since at -30 minutes the hour
  // part 0 would lose it; -270 becomes "-0430".
  const long off = tm.tm_gmtoff / 60;
  return fmt::format("{}, {:02d} {} {:04d} {:02d}:{:02d}:{:02d} {}{:02d}{:02d}", kDays[tm.tm_wday], tm.tm_mday,
                     kMonths[tm.tm_mon], tm.tm_year + 1900, tm.tm_hour, tm.tm_min, tm.tm_sec, off < 0 ? '-' : '+',
                     std::abs(off) / 60, std::abs(off) % 60);
}

Expected<std::string> mailMessage::build() const {
  if (HasLineBreakOrNul(From)) return Fail("the sender address holds a line break");
  if (From.size() + 8 > kMaxLine) return Fail("the sender address is too long for a mail header");
  std::string out = "From: " + From + "\r\n";
  Expected<std::string> to = AddressHeader("To", To);
  if (!to) return Fail(to.error());
  out += *to;

  // Unlike the addresses, a subject with line breaks is not refused; blanks replace them, so it
  // cannot start a header of its own.
  const std::string subject = sanitizeHeader(Subject);
  // 11 covers "Subject: " and CR LF. A plain subject over 987 bytes goes out as encoded words,
  // because those can be folded.
  if (PlainPrintable(subject) && subject.size() + 11 <= kMaxLine) {
    out += "Subject: " + subject + "\r\n";
  } else {
    out += "Subject: " + encodeHeaderWords(subject) + "\r\n";
  }
  out += "Date: " + mailDate(IsZero(Date) ? WallTime(std::chrono::time_point_cast<WallTime::duration>(
                                                std::chrono::system_clock::now()))
                                          : Date) +
         "\r\n";
  std::string domain(kPseudoDomain);
  if (const size_t at = From.rfind('@'); at != std::string::npos) {
    std::string_view d = From;
    d.remove_prefix(at + 1);
    while (!d.empty() && (d.back() == '>' || d.back() == ' ')) d.remove_suffix(1);
    while (!d.empty() && d.front() == ' ') d.remove_prefix(1);
    domain = d;
  }
  out += "Message-ID: <" + randomHex(16) + "@" + domain + ">\r\n";
  out += "MIME-Version: 1.0\r\nX-Mailer: Tarnlight\r\n";
  if (HTML.empty()) {
    out += "Content-Type: text/plain; charset=utf-8\r\nContent-Transfer-Encoding: quoted-printable\r\n\r\n";
    writeQP(out, Text);
    return out;
  }
  // Hyphens and hex digits pass the body encoding unchanged, so it is the 96 random bits that keep
  // a body line from looking like a delimiter.
  const std::string boundary = randomHex(12);
  out += "Content-Type: multipart/alternative; boundary=\"" + boundary + "\"\r\n\r\n";
  // In multipart/alternative the last part is the preferred one, so HTML follows the plain text.
  for (const auto& [type, body] : {std::pair<std::string_view, const std::string*>{"text/plain", &Text},
                                   {"text/html", &HTML}}) {
    out += fmt::format("--{}\r\nContent-Type: {}; charset=utf-8\r\nContent-Transfer-Encoding: quoted-printable\r\n\r\n",
                       boundary, type);
    writeQP(out, *body);
    // The encoder leaves the last line open; without this CR LF the next delimiter would not start
    // a line.
    out += "\r\n";
  }
  out += "--" + boundary + "--\r\n";
  return out;
}

}  // namespace tarnd::core
