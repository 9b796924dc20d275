/*
 * Turns tool output into lines, key-value pairs and nested property lists. ParseSCDict walks the
 * lines with a stack of open blocks: Store puts an entry into the innermost block, and Close turns
 * a finished block into a value for its parent. Closing an outermost dictionary ends the parse, so
 * text after it is not read.
 */
#include "sysnet/text.h"

#include <fmt/format.h>

#include <algorithm>
#include <cctype>
#include <cstdlib>

#include "base/quote.h"
#include "base/text.h"

namespace tarnd::sysnet {

std::vector<std::string> SplitLines(std::string_view text) {
  std::vector<std::string> lines;
  size_t start = 0;
  // With `<=`, text that ends in a line feed yields one last empty line, which the loop at the end
  // removes.
  while (start <= text.size()) {
    size_t nl = text.find('\n', start);
    if (nl == std::string_view::npos) {
      lines.emplace_back(text.substr(start));
      break;
    }
    std::string_view line = text.substr(start, nl - start);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    lines.emplace_back(line);
    start = nl + 1;
  }
  while (!lines.empty() && Trim(lines.back()).empty()) lines.pop_back();
  return lines;
}

bool KeyValue(std::string_view line, std::string* key, std::string* value) {
  std::string_view t = Trim(line);
  if (t.empty() || !std::isalpha(static_cast<unsigned char>(t[0]))) return false;
  for (size_t i = 0; i < t.size(); ++i) {
    if (t[i] != ':') continue;
    // "fe80::1: x" is refused at its "::" although a later colon would fit; "time:12:30: x" passes
    // over two colons and ends its key at the third.
    if (i + 1 < t.size() && t[i + 1] == ':') return false;
    if (i + 1 == t.size() || t[i + 1] == ' ' || t[i + 1] == '\t') {
      *key = std::string(Trim(t.substr(0, i)));
      *value = std::string(Trim(t.substr(i + 1)));
      return true;
    }
  }
  return false;
}

namespace {

struct Open {
  std::string name;
  bool is_list;
  PlistDict dict;                              // for dictionaries
  std::vector<std::pair<long, PlistValue>> items;  // for lists, by numeric key
};

PlistValue Close(Open& o) {
  if (!o.is_list) return PlistValue{std::make_shared<PlistDict>(std::move(o.dict))};
  // Keys give the order, not the position: items keyed 5 and 2 become elements 1 and 0. Equal keys
  // keep the order they had in the text.
  std::stable_sort(o.items.begin(), o.items.end(),
                   [](const auto& a, const auto& b) { return a.first < b.first; });
  auto list = std::make_shared<PlistList>();
  for (auto& [k, v] : o.items) list->push_back(std::move(v));
  return PlistValue{list};
}

void Store(Open& parent, const std::string& name, PlistValue v) {
  if (!parent.is_list) {
    // A repeated name replaces the earlier value.
    parent.dict[name] = std::move(v);
    return;
  }
  char* end = nullptr;
  long idx = std::strtol(name.c_str(), &end, 10);
  // For an empty name strtol also leaves `end` at the terminator, so that case needs its own
  // check.
  if (name.empty() || *end != '\0') return;  // non-numeric keys are dropped from lists
  parent.items.emplace_back(idx, std::move(v));
}

std::string OneLine(std::string_view text) {
  std::string joined;
  auto lines = SplitLines(text);
  for (size_t i = 0; i < lines.size(); ++i) {
    if (i) joined += " | ";
    joined += lines[i];
  }
  std::string out;
  bool space = false;
  for (char c : joined) {
    if (std::isspace(static_cast<unsigned char>(c))) {
      space = true;
      continue;
    }
    if (space && !out.empty()) out += ' ';
    space = false;
    out += c;
  }
  if (out.size() > 120) {
    out.resize(120);
    out += "…";
  }
  return out;
}

}  // namespace

Expected<PlistDict> ParseSCDict(std::string_view text) {
  std::vector<Open> stack;
  for (const std::string& raw : SplitLines(text)) {
    std::string_view line = Trim(raw);
    if (line.empty()) continue;
    if (line.back() == '{') {
      std::string_view head = Trim(line.substr(0, line.size() - 1));
      std::string name;
      bool is_list = false;
      // "L : <array> {" gives the name "L" and a list. "<dictionary> {" has no separator, so its
      // whole head becomes the name, which goes unused at the outermost level.
      if (auto sep = head.find(" : "); sep != std::string_view::npos) {
        name = std::string(Trim(head.substr(0, sep)));
        is_list = Trim(head.substr(sep + 3)).starts_with("<array>");
      } else if (head.ends_with(" :")) {
        name = std::string(Trim(head.substr(0, head.size() - 2)));
      } else {
        name = std::string(head);
      }
      stack.push_back(Open{name, is_list, {}, {}});
      continue;
    }
    if (line == "}") {
      if (stack.empty()) return Fail("sysnet: unbalanced } in property list");
      // Moved out before pop_back destroys the element. Close takes only the contents, so `name`
      // and `is_list` can still be read below.
      Open top = std::move(stack.back());
      stack.pop_back();
      PlistValue v = Close(top);
      if (stack.empty()) {
        if (top.is_list) continue;  // only a dictionary can be the result
        return std::move(*std::get<std::shared_ptr<PlistDict>>(v.v));
      }
      Store(stack.back(), top.name, std::move(v));
      continue;
    }
    if (stack.empty()) continue;
    if (auto sep = line.find(" : "); sep != std::string_view::npos) {
      Store(stack.back(), std::string(Trim(line.substr(0, sep))),
            PlistValue{std::string(Trim(line.substr(sep + 3)))});
    }
  }
  // Also reached when the text ends with a block still open.
  return Fail(fmt::format("sysnet: no property list in {}", Quote(OneLine(text))));
}

}  // namespace tarnd::sysnet
