// Reading the text output of system tools: lines, key-value lines and the
// property-list dictionaries that the configuration tools print.
#pragma once

#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "base/error.h"
#include "base/text.h"

namespace tarnd::sysnet {

// Splits at line feeds (CR LF counts as one line end); trailing blank lines
// are dropped.
std::vector<std::string> SplitLines(std::string_view text);

// A "Key: value" line: trimmed, it begins with a letter; the key ends at the
// first colon followed by a blank, a tab or the end of the line ("::" means
// not a key-value line). False when the line is not one.
bool KeyValue(std::string_view line, std::string* key, std::string* value);

// A property-list value: text, a dictionary or a list.
struct PlistValue;
using PlistDict = std::map<std::string, PlistValue>;
using PlistList = std::vector<PlistValue>;
struct PlistValue {
  std::variant<std::string, std::shared_ptr<PlistDict>, std::shared_ptr<PlistList>> v;
};

// The first outermost dictionary of `text`, or an error.
Expected<PlistDict> ParseSCDict(std::string_view text);

}  // namespace tarnd::sysnet
