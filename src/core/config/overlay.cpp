/*
 * Merges a partial JSON object into the JSON text of a stored record. The patch is parsed first,
 * so a blank or null patch hands back the current text unparsed and unchanged. Otherwise both
 * texts become value trees, the patch keys are applied in turn, and the merged tree is written out
 * again.
 */
#include "core/config/overlay.h"

#include <algorithm>
#include <cctype>

#include <nlohmann/json.hpp>

#include "model/json_parse.h"

namespace tarnd::core {
namespace {

bool EqualFold(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           // std::tolower is undefined for negative values, which a plain char can hold for
           // non-ASCII bytes, hence the casts.
           return std::tolower(static_cast<unsigned char>(x)) ==
                  std::tolower(static_cast<unsigned char>(y));
         });
}

}  // namespace

Expected<std::string> OverlayJsonText(std::string_view current, std::string_view patch) {
  if (patch.find_first_not_of(" \t\r\n") == std::string_view::npos) return std::string(current);
  Expected<model::ParsedJson> p = model::ParseJson(patch);
  if (!p) return Fail(Errorf(kErrBadParams, "invalid parameters: {}", p.error().message()));
  const model::JsonValue& pv = p->value();
  if (pv.is_null()) return std::string(current);
  if (!pv.is_object()) {
    return Fail(Errorf(kErrBadParams, "invalid parameters: json: cannot unmarshal {} into an object",
                       pv.type_name()));
  }
  Expected<model::ParsedJson> c = model::ParseJson(current);
  if (!c) return Fail(Errorf(kErrBadParams, "invalid parameters: {}", c.error().message()));
  // A current text that parses but is not an object, such as null, counts as an empty object.
  model::JsonValue merged = c->value().is_object() ? c->value() : model::JsonValue::object();
  for (const auto& [key, value] : pv.items()) {
    // operator[] matches keys exactly, so other spellings must go first: {"Name":1} patched with
    // {"name":2} gives {"name":2}, not both keys.
    for (auto it = merged.begin(); it != merged.end();) {
      if (EqualFold(it.key(), key)) {
        it = merged.erase(it);
      } else {
        ++it;
      }
    }
    merged[key] = value;
  }
  return merged.dump();
}

}  // namespace tarnd::core
