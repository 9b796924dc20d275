// Message building: recipients, HTML detection and its plain form, the
// encodings of bodies and subjects with their line limits, and whole
// messages checked for structure and for header injection.
#include <gtest/gtest.h>

#include <clocale>
#include <sstream>

#include "core/mail/message.h"

namespace tarnd::core {
namespace {

// Splits at CR LF. A tail without one counts as a line, but nothing is added behind a final CR LF.
std::vector<std::string> Lines(const std::string& s) {
  std::vector<std::string> out;
  size_t at = 0;
  for (size_t nl; (nl = s.find("\r\n", at)) != std::string::npos; at = nl + 2) out.push_back(s.substr(at, nl - at));
  if (at < s.size()) out.push_back(s.substr(at));
  return out;
}

TEST(MailText, RecipientsAndAddresses) {
  using V = std::vector<std::string>;
  EXPECT_EQ(splitRecipients("a@x.org, b@x.org;c@x.org"), (V{"a@x.org", "b@x.org", "c@x.org"}));
  EXPECT_EQ(splitRecipients(" ,;\n a@x.org\n\n"), (V{"a@x.org"}));
  EXPECT_EQ(splitRecipients(""), V{});
  const std::pair<const char*, V> lists[] = {
      {"a@x.org b@x.org\tc@x.org", {"a@x.org", "b@x.org", "c@x.org"}},
      {"Bee <b@x.org>", {"Bee <b@x.org>"}},
      {"Ann Lee <a@x.org>, Bee <b@x.org>; c@x.org d@x.org",
       {"Ann Lee <a@x.org>", "Bee <b@x.org>", "c@x.org", "d@x.org"}},
      {"\"Lee, Ann; Dr\" <a@x.org>\nBee <b@x.org>", {"\"Lee, Ann; Dr\" <a@x.org>", "Bee <b@x.org>"}},
      // An unclosed quote ends with its line.
      {"\"odd a@x.org\nb@x.org", {"\"odd", "a@x.org", "b@x.org"}},
  };
  for (const auto& [in, want] : lists) EXPECT_EQ(splitRecipients(in), want) << in;
  const std::pair<const char*, const char*> addrs[] = {
      {"Ann <ann@x.org>", "ann@x.org"}, {"  bob@x.org ", "bob@x.org"}, {"<a> <b@x.org>", "b@x.org"},
      {"odd> <", "odd> <"},             {"<  c@x.org >", "c@x.org"},
  };
  for (const auto& [in, want] : addrs) EXPECT_EQ(extractAddr(in), want) << in;
  EXPECT_EQ(sanitizeHeader("a\r\nb\nc"), "a  b c");
  EXPECT_EQ(randomHex(16).size(), 32u);
  // Two equal values from 8 random bytes each have a chance of 1 in 2^64.
  EXPECT_NE(randomHex(8), randomHex(8));
}

TEST(MailText, HtmlDetectionAndPlainForm) {
  for (const char* html : {"<P>x", "a<br/>b", "<TABLE>", "<b>bold</b>", "<Span>", "<h2>", "<ul>"}) {
    EXPECT_TRUE(looksHTML(html)) << html;
  }
  for (const char* text : {"a < b", "<bx>", "plain", "<i>x</i>"}) EXPECT_FALSE(looksHTML(text)) << text;
  // The upper-case "<BR>" leaves no line break, a tag may span lines, and "&amp;amp;" is decoded
  // just once. The surrogate &#xD800; stays as written.
  const std::pair<const char*, const char*> cases[] = {
      {"<p>One</p><p>Two</p>", "One\n\nTwo"},
      {"a<br>b<br/>c<br />d<BR>e", "a\nb\nc\nde"},
      {"<div class=\"x\ny\">in</div>tail", "in\ntail"},
      {"  &lt;tag&gt; &amp;amp; &#233;&#xE9; &quot;q&quot; &bogus; &#xD800; &", "<tag> &amp; éé \"q\" &bogus; &#xD800; &"},
      {"<ul><li>a</li><li>b</li></ul>", "a\nb"},
      {"open < never closed", "open < never closed"},
      {"\xff<b>\xfe</b>", "\xff\xfe"},  // broken UTF-8 passes through
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(htmlToText(in), want) << in;
}

TEST(MailText, QuotedPrintable) {
  // The long inputs sit at the limit: 80 "x" break after 75 to leave room for the "=", 76 before a
  // line end need no break, and the "é" after 74 moves down whole because 74 + 3 exceeds 75.
  const std::pair<std::string, std::string> cases[] = {
      {"plain", "plain"},
      {"a\nb\r\nc", "a\r\nb\r\nc"},
      {"tail \nx", "tail=20\r\nx"},
      {"tab\t", "tab=09"},
      {"a=b é", "a=3Db =C3=A9"},
      {".\n..", ".\r\n.."},  // dot-stuffing is the transport's job
      {std::string(80, 'x'), std::string(75, 'x') + "=\r\n" + std::string(5, 'x')},
      {std::string(74, 'x') + "é", std::string(74, 'x') + "=\r\n=C3=A9"},
      {std::string(76, 'x') + "\n", std::string(76, 'x') + "\r\n"},
  };
  for (const auto& [in, want] : cases) {
    std::string out;
    writeQP(out, in);
    EXPECT_EQ(out, want) << in;
    for (const std::string& line : Lines(out)) EXPECT_LE(line.size(), 76u) << in;
  }
}

TEST(MailText, EncodedWords) {
  // The "_" is escaped as =5F because a bare one would decode to a blank.
  EXPECT_EQ(encodeHeaderWords("Ünï code_?="), "=?utf-8?q?=C3=9Cn=C3=AF_code=5F=3F=3D?=");
  // Long values become several words, none over 75 characters, no
  // character split between two words.
  std::string longValue;
  // "é" takes 6 characters and "€" 9, so four pairs fill 60 of the 63 in a word. The 40 pairs make
  // ten words, and the =FF added next brings the last one to exactly 75 characters.
  for (int i = 0; i < 40; ++i) longValue += "é€";
  longValue += "\xff";  // an invalid byte is encoded alone
  std::string enc = encodeHeaderWords(longValue);
  std::string decoded;
  for (const std::string& line : Lines(enc)) {
    std::string w = line.starts_with(" ") ? line.substr(1) : line;
    EXPECT_LE(w.size(), 75u);
    ASSERT_TRUE(w.starts_with("=?utf-8?q?") && w.ends_with("?=")) << w;
    // Cuts off the 10 characters of the start mark and the 2 of the end mark.
    std::string q = w.substr(10, w.size() - 12);
    std::string bytes;
    for (size_t i = 0; i < q.size(); ++i) {
      if (q[i] == '=') {
        bytes += static_cast<char>(std::stoi(q.substr(i + 1, 2), nullptr, 16));
        i += 2;
      } else {
        bytes += q[i];
      }
    }
    // A first byte of the form 10xxxxxx would belong to the middle of a character; the lone 0xFF
    // does not have that form.
    EXPECT_NE(static_cast<unsigned char>(bytes[0]) & 0xC0, 0x80u) << "a word starts inside a character";
    decoded += bytes;
  }
  EXPECT_EQ(decoded, longValue);
}

TEST(MailText, DateIsEnglishWhateverTheLocale) {
  const char* old = std::setlocale(LC_TIME, nullptr);
  // Copied, because a later setlocale call may overwrite the string the first one returned.
  std::string saved = old ? old : "C";
  std::setlocale(LC_TIME, "de_DE.UTF-8");  // may be missing; then C stays
  setenv("TZ", "UTC", 1);
  // localtime_r need not read TZ itself, so the change is applied by hand.
  tzset();
  // 1765821737 is 20437 days and 64937 seconds; 64937 is 18 hours, 2 minutes and 17 seconds.
  EXPECT_EQ(mailDate(WallTime(std::chrono::seconds(1'765'821'737))), "Mon, 15 Dec 2025 18:02:17 +0000");
  std::setlocale(LC_TIME, saved.c_str());
  unsetenv("TZ");
  tzset();
}

TEST(MailMessage, StructureAndHeaders) {
  mailMessage m;
  m.From = "Tarn <alerts@example.org>";
  m.To = {"Ann <ann@example.org>", "bob@example.org"};
  // The breaks become blanks, so the Bcc text stays within the subject line checked below.
  m.Subject = "Loss\r\nBcc: evil@example.org";
  m.Text = "line\n.\nend";
  m.HTML = "<p>line</p>";
  m.Date = WallTime(std::chrono::seconds(1'765'821'737));
  Expected<std::string> b = m.build();
  ASSERT_TRUE(b) << b.error().message();
  std::vector<std::string> lines = Lines(*b);
  EXPECT_EQ(lines[0], "From: Tarn <alerts@example.org>");
  EXPECT_EQ(lines[1], "To: Ann <ann@example.org>, bob@example.org");
  EXPECT_EQ(lines[2], "Subject: Loss  Bcc: evil@example.org");
  // The date follows the local zone of the machine, so just the header name is compared.
  EXPECT_TRUE(lines[3].starts_with("Date: "));
  EXPECT_TRUE(lines[4].starts_with("Message-ID: <") && lines[4].ends_with("@example.org>")) << lines[4];
  EXPECT_EQ(lines[5], "MIME-Version: 1.0");
  EXPECT_EQ(lines[6], "X-Mailer: Tarnlight");
  ASSERT_TRUE(lines[7].starts_with("Content-Type: multipart/alternative; boundary=\""));
  // The boundary is made of 12 random bytes, so 24 hex digits.
  const std::string boundary = lines[7].substr(lines[7].find('"') + 1, 24);
  // The lone dot passes unchanged, and the CR LF after "end" comes from closing the part, as the
  // text has none.
  EXPECT_NE(b->find("--" + boundary + "\r\nContent-Type: text/plain; charset=utf-8\r\n"
                    "Content-Transfer-Encoding: quoted-printable\r\n\r\nline\r\n.\r\nend\r\n"),
            std::string::npos);
  EXPECT_NE(b->find("--" + boundary + "\r\nContent-Type: text/html; charset=utf-8"), std::string::npos);
  EXPECT_TRUE(b->ends_with("--" + boundary + "--\r\n"));

  m.HTML.clear();
  // Without an "@" the message ID falls back to the fixed domain.
  m.From = "no-at-sign";
  m.Subject = "Réseau";
  b = m.build();
  ASSERT_TRUE(b);
  EXPECT_NE(b->find("Subject: =?utf-8?q?R=C3=A9seau?=\r\n"), std::string::npos);
  EXPECT_NE(b->find("@tarnlight.local>\r\n"), std::string::npos);
  EXPECT_NE(b->find("Content-Type: text/plain; charset=utf-8\r\nContent-Transfer-Encoding: quoted-printable\r\n\r\n"),
            std::string::npos);

  // Many recipients fold; no line passes 998 bytes.
  m.To.assign(200, "someone.with.a.long.name@example.org");
  // 2000 plain characters do not fit one line, so this subject goes out as 32 encoded words: 31 of
  // 63 characters and one of 47.
  m.Subject = std::string(2000, 's');
  b = m.build();
  ASSERT_TRUE(b);
  for (const std::string& line : Lines(*b)) EXPECT_LE(line.size(), 998u);
}

TEST(MailMessage, LineBreaksInAddressesAreRefused) {
  // Each entry has one reason to be refused, in the sender or in a recipient. The length 9 keeps
  // the NUL inside the string, and the 1200 bytes fail for size, not for a line break.
  const std::pair<std::string, std::vector<std::string>> bad[] = {
      {"a@x.org\r\nBcc: e@x.org", {"b@x.org"}},
      {"a@x.org", {"b@x.org\nBcc: e@x.org"}},
      {std::string("a@x.org\0x", 9), {"b@x.org"}},
      {"a@x.org", {std::string(1200, 'r')}},
  };
  for (const auto& [from, to] : bad) {
    mailMessage m;
    m.From = from;
    m.To = to;
    EXPECT_FALSE(m.build()) << from;
  }
}

}  // namespace
}  // namespace tarnd::core
