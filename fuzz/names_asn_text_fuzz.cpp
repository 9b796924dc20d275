// The IP-to-ASN answers and reverse names are outside bytes: the parsers
// must not crash, and what they keep must be clean and within the bounds.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "core/names/asn_text.h"
#include "model/utf8.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string text(reinterpret_cast<const char*>(data), size);
  // Records are split at newlines, as several TXT records of one answer.
  std::vector<std::string> records;
  size_t start = 0;
  while (start <= text.size()) {
    size_t nl = text.find('\n', start);
    records.push_back(text.substr(start, nl == std::string::npos ? std::string::npos : nl - start));
    if (nl == std::string::npos) break;
    start = nl + 1;
  }
  using namespace tarnd::core;
  // No control character, quote, backslash, backquote or formatting
  // character (as UTF-8: U+200E/F, U+202A..E, U+2066..9, U+FEFF, U+061C).
  auto clean = [](std::string_view s) {
    if (!tarnd::model::IsValidUTF8(s)) return false;
    for (char c : s) {
      if (c == '"' || c == '\\' || c == '`' || static_cast<unsigned char>(c) < 32) return false;
    }
    for (std::string_view bad : {"\u200E", "\u200F", "\u202A", "\u202B", "\u202C", "\u202D",
                                 "\u202E", "\u2066", "\u2067", "\u2068", "\u2069", "\uFEFF",
                                 "\u061C", "\u0085"}) {
      if (s.find(bad) != std::string_view::npos) return false;
    }
    return true;
  };
  if (auto o = parseOrigin(records)) {
    if (o->prefix.size() > kMaxPrefixText || !clean(o->prefix)) abort();
    if (!o->country.empty() && o->country.size() != 2) abort();
    for (char c : o->country) {
      if (!((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'))) abort();
    }
  }
  if (parsePeers(records).size() > kMaxPeers) abort();
  std::string name = parseASName(records);
  if (name.size() > kMaxASNameBytes || !clean(name)) abort();
  if (validReverseName(text) && text.size() > 253) abort();
  return 0;
}
