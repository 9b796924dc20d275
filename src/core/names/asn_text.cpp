/*
 * Turns addresses into DNS TXT query names and picks the answers apart again, treating each answer
 * as hostile or broken text. The parsers split a record at its bars into views, read numbers
 * strictly, and pass the prefix or name through cleanDnsText before measuring it against its
 * bound. The views point into the caller's records, so what is returned is copied into strings or
 * numbers first. Nothing here keeps state between calls.
 */
#include "core/names/asn_text.h"

#include <charconv>

#include <fmt/format.h>

#include "core/resolve/nibbles.h"
#include "model/utf8.h"

namespace tarnd::core {

const Error kErrNoASData("no AS data");
const Error kErrUnreadableASData("unreadable AS data");

namespace {

std::string_view Trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

// Strips one enclosing pair; the size check keeps a lone quote from counting as both ends.
std::string_view Unquote(std::string_view s) {
  if (s.size() >= 2 && s.front() == '"' && s.back() == '"') return s.substr(1, s.size() - 2);
  return s;
}

// Gives at least one field even for an empty record, so callers may read the first without
// checking. Empty fields are kept: "1||3" gives "1", "" and "3".
std::vector<std::string_view> Fields(std::string_view record) {
  std::vector<std::string_view> out;
  record = Unquote(record);
  size_t start = 0;
  while (true) {
    size_t bar = record.find('|', start);
    out.push_back(record.substr(start, bar == std::string_view::npos ? bar : bar - start));
    if (bar == std::string_view::npos) break;
    start = bar + 1;
  }
  return out;
}

// Splits at runs of spaces, so no word is empty; a tab stays part of its word.
std::vector<std::string_view> Words(std::string_view s) {
  std::vector<std::string_view> out;
  size_t i = 0;
  while (i < s.size()) {
    while (i < s.size() && s[i] == ' ') ++i;
    size_t j = i;
    while (j < s.size() && s[j] != ' ') ++j;
    if (j > i) out.push_back(s.substr(i, j - i));
    i = j;
  }
  return out;
}

// The digit check refuses a minus sign, which from_chars would accept. A number too large for
// int64_t fails as well, and callers skip it instead of using a clipped value.
bool ParseDecimal(std::string_view s, int64_t& out) {
  if (s.empty()) return false;
  for (char c : s)
    if (c < '0' || c > '9') return false;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), out);
  return ec == std::errc() && p == s.data() + s.size();
}

bool ValidCountry(std::string_view cc) {
  auto letter = [](char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); };
  return cc.empty() || (cc.size() == 2 && letter(cc[0]) && letter(cc[1]));
}

// Characters that change the direction of the text around them, and the
// byte order mark, which shows as nothing: both can disguise a name.
bool FormatCharacter(char32_t c) {
  return c == 0x061C || c == 0x200E || c == 0x200F || (c >= 0x202A && c <= 0x202E) ||
         (c >= 0x2066 && c <= 0x2069) || c == 0xFEFF;
}

// Returns 0 for text without a slash, with a bad address or with a length above 128, so such a
// record loses to one with a positive length.
int PrefixLength(std::string_view prefix) {
  size_t slash = prefix.find('/');
  if (slash == std::string_view::npos) return 0;
  if (!IpAddr::Parse(prefix.substr(0, slash))) return 0;
  int64_t n = 0;
  if (!ParseDecimal(prefix.substr(slash + 1), n) || n > 128) return 0;
  return static_cast<int>(n);
}

}  // namespace

std::string asnQueryName(const IpAddr& addr, asnQuery kind, std::string_view zone) {
  if (!addr.valid()) return "";
  IpAddr ip = addr.is4in6() ? addr.Unmap() : addr.WithoutZone();
  std::string out;
  auto b = ip.bytes();
  if (ip.is4()) {
    out = fmt::format("{}.{}.{}.{}.{}.", b[3], b[2], b[1], b[0],
                      kind == asnQuery::kOrigin ? "origin" : "peer");
  } else {
    if (kind != asnQuery::kOrigin) return "";
    out = reversedNibbles(ip) + "origin6.";
  }
  out += zone;
  return out;
}

std::string asNameQueryName(int64_t asn, std::string_view zone) {
  return fmt::format("AS{}.{}", asn, zone);
}

// Records without three fields or a leading number are passed over, but a numbered one out of
// bounds fails the whole answer, even after a good one.
Expected<asnOrigin> parseOrigin(const std::vector<std::string>& records) {
  bool found = false;
  int best_len = -1;
  asnOrigin best;
  for (const std::string& rec : records) {
    std::vector<std::string_view> f = Fields(rec);
    if (f.size() < 3) continue;
    std::vector<std::string_view> words = Words(Trim(f[0]));
    int64_t asn = 0;
    if (words.empty() || !ParseDecimal(words[0], asn)) continue;
    std::string prefix = cleanDnsText(f[1]);
    std::string_view country = Trim(f[2]);
    if (prefix.size() > kMaxPrefixText || !ValidCountry(country)) return Fail(kErrUnreadableASData);
    int len = PrefixLength(prefix);
    // With /16 then /24, 24 beats 16 and replaces it; an equal length does not, so the first
    // stays. The found flag lets a length of 0 win when it comes first.
    if (found && len <= best_len) continue;
    found = true;
    best_len = len;
    best = asnOrigin{asn, std::move(prefix), std::string(country)};
  }
  if (!found) return Fail(kErrNoASData);
  return best;
}

std::string parseASName(const std::vector<std::string>& records) {
  for (const std::string& rec : records) {
    std::vector<std::string_view> f = Fields(rec);
    if (f.size() <= 4) continue;
    std::string name = cleanDnsText(f[4]);
    // The first record with a fifth field decides, even when its name is dropped; later ones are
    // not tried.
    return name.size() <= kMaxASNameBytes ? name : std::string();
  }
  return "";
}

std::vector<int64_t> parsePeers(const std::vector<std::string>& records) {
  std::vector<int64_t> out;
  for (const std::string& rec : records) {
    std::vector<std::string_view> f = Fields(rec);
    for (std::string_view w : Words(f[0])) {
      int64_t n = 0;
      if (!ParseDecimal(w, n)) continue;
      // The count runs across all records, so the 65th number discards the whole list instead of
      // cutting it short.
      if (out.size() == kMaxPeers) return {};
      out.push_back(n);
    }
  }
  return out;
}

std::string cleanDnsText(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  while (!text.empty()) {
    // Decoding whole characters matters: the byte 0x80 inside U+0100 is kept, while the character
    // U+0080 is a control and goes.
    model::DecodedRune r = model::DecodeRune(text);
    std::string_view bytes = text.substr(0, r.size);
    text.remove_prefix(r.size);
    if (!r.valid) continue;
    char32_t c = r.rune;
    if (c < 32 || (c >= 127 && c <= 159) || FormatCharacter(c) || c == '"' || c == '\\' ||
        c == '`') {
      continue;
    }
    out += bytes;
  }
  // Trimming comes last, because removing a quote or control character can leave a space at the
  // edge.
  return std::string(Trim(out));
}

// `label` counts the characters since the last dot, so a leading, doubled or trailing dot shows up
// as an empty label. A caller holding a fully qualified name must remove the final dot first.
bool validReverseName(std::string_view name) {
  if (name.empty() || name.size() > 253) return false;
  size_t label = 0;
  for (char c : name) {
    if (c == '.') {
      if (label == 0) return false;
      label = 0;
      continue;
    }
    bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-';
    if (!ok || ++label > 63) return false;
  }
  return label > 0;
}

}  // namespace tarnd::core
