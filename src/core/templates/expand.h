// Message templates: "{{Name}}" in an action text is replaced by the value
// of the variable Name, passed through the escaper the caller chose for
// where the text goes; "{{{Name}}}" inserts the value unchanged and "\{{"
// writes the braces themselves. Pure functions, safe from any thread.
#pragma once

#include <map>
#include <string>
#include <string_view>

namespace tarnd::core {

// Variable name -> value, computed once per action run.
using TemplateVars = std::map<std::string, std::string>;

// How an escaped ("{{...}}") value is written into the text around it.
enum class Escape {
  kPlain,     // unchanged
  kHTML,      // & < > " ' as character references
  kJSON,      // the inside of a JSON string (no surrounding quotes)
  kURLQuery,  // percent-encoded for a URL query component, blank as "+"
};

std::string EscapeText(std::string_view value, Escape how);

// The value of `name`: the exact name, else the first name equal to it
// ignoring ASCII letter case, else empty.
std::string lookupVar(const TemplateVars& vars, std::string_view name);

// `tmpl` with every variable replaced. An opening "{{" (or "{{{") without
// its closing braces leaves the rest of the template as written.
std::string Expand(std::string_view tmpl, const TemplateVars& vars, Escape how = Escape::kPlain);

}  // namespace tarnd::core
