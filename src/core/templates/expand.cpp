// Template expansion and its escapers.
#include "core/templates/expand.h"

#include <cctype>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

namespace tarnd::core {
namespace {

bool EqualFold(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i]))) {
      return false;
    }
  }
  return true;
}

std::string_view TrimBlanks(std::string_view s) {
  auto blank = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; };
  while (!s.empty() && blank(s.front())) s.remove_prefix(1);
  while (!s.empty() && blank(s.back())) s.remove_suffix(1);
  return s;
}

// One pass over the input, so the "&" of an inserted reference is not escaped again. Both quote
// characters are covered, which lets a value stand inside a quoted attribute.
std::string HTML(std::string_view v) {
  std::string out;
  out.reserve(v.size());
  for (char c : v) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '"': out += "&#34;"; break;
      case '\'': out += "&#39;"; break;
      default: out += c;
    }
  }
  return out;
}

std::string JSONInside(std::string_view v) {
  // Invalid UTF-8 is replaced rather than refused, so a value never breaks
  // the document it is placed in.
  std::string s = nlohmann::json(std::string(v)).dump(-1, ' ', false,
                                                     nlohmann::json::error_handler_t::replace);
  // dump() wraps the string in quotes, so there are at least two characters to strip, even for an
  // empty value.
  return s.substr(1, s.size() - 2);
}

// Works byte by byte, so "ü" (C3 BC) becomes "%C3%BC". The bytes are read as unsigned because
// std::isalnum must not be given negative values.
std::string URLQuery(std::string_view v) {
  std::string out;
  out.reserve(v.size());
  for (unsigned char c : v) {
    if (std::isalnum(c) || c == '-' || c == '.' || c == '_' || c == '~') {
      out += static_cast<char>(c);
    } else if (c == ' ') {
      out += '+';
    } else {
      out += fmt::format("%{:02X}", c);
    }
  }
  return out;
}

}  // namespace

std::string EscapeText(std::string_view value, Escape how) {
  switch (how) {
    case Escape::kHTML: return HTML(value);
    case Escape::kJSON: return JSONInside(value);
    case Escape::kURLQuery: return URLQuery(value);
    case Escape::kPlain: break;
  }
  return std::string(value);
}

// The fallback scans in map order, where capitals sort before small letters: with both "State" and
// "state" present, "STATE" finds "State".
std::string lookupVar(const TemplateVars& vars, std::string_view name) {
  if (auto it = vars.find(std::string(name)); it != vars.end()) return it->second;
  for (const auto& [k, v] : vars) {
    if (EqualFold(k, name)) return v;
  }
  return "";
}

// Scans left to right and appends to `out`, which is never read again, so braces inside an
// inserted value stay text. `i` is the position in the template of the next unread byte.
std::string Expand(std::string_view tmpl, const TemplateVars& vars, Escape how) {
  std::string out;
  out.reserve(tmpl.size());
  size_t i = 0;
  while (i < tmpl.size()) {
    std::string_view rest = tmpl.substr(i);
    // Only the opening braces are consumed. The name and its closing braces then pass through the
    // plain-text branch one byte at a time.
    if (rest.starts_with("\\{{")) {
      out += "{{";
      i += 3;
      continue;
    }
    if (!rest.starts_with("{{")) {
      out += tmpl[i++];
      continue;
    }
    // Three braces also start with two, so the longer form has to be tested first.
    const bool raw = rest.starts_with("{{{");
    const std::string_view open = raw ? "{{{" : "{{";
    const std::string_view close = raw ? "}}}" : "}}";
    size_t end = rest.find(close, open.size());
    if (end == std::string_view::npos) {
      out += rest;
      break;
    }
    std::string value = lookupVar(vars, TrimBlanks(rest.substr(open.size(), end - open.size())));
    out += raw ? value : EscapeText(value, how);
    // `end` counts from the opening braces: in "{{Name}}" it is 6, and adding the 2 closing braces
    // moves past all 8 bytes.
    i += end + close.size();
  }
  return out;
}

}  // namespace tarnd::core
