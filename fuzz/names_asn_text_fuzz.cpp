// The IP-to-ASN answers and reverse names are outside bytes: the parsers
// must not crash, and what they keep must be clean.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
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
  (void)tarnd::core::parseOrigin(records);
  (void)tarnd::core::parsePeers(records);
  std::string name = tarnd::core::parseASName(records);
  if (!name.empty() && !tarnd::model::IsValidUTF8(name) && tarnd::model::IsValidUTF8(text)) abort();
  for (char c : name) {
    if (c == '"' || c == '\\' || c == '`' || static_cast<unsigned char>(c) < 32) abort();
  }
  if (tarnd::core::validReverseName(text) && text.size() > 253) abort();
  return 0;
}
