/*
 * Turns the state into indented JSON and back, and brings a decoded state into the shape the
 * program expects. DecodeState works on a copy and replaces the caller's state only once the whole
 * document has decoded, so an error changes nothing and fields missing from the text keep their
 * earlier values. NormalizeState is a separate step to run after decoding, as DecodeState itself
 * neither adds the default entries nor caps alert windows.
 */
#include "core/state/persisted.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <limits>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "base/quote.h"
#include "core/state/json_indent.h"
#include "core/text/number_text.h"
#include "model/codec.h"
#include "model/json_parse.h"

namespace tarnd::core {
namespace {

using model::JsonValue;

std::string_view TypeWord(const JsonValue& v) {
  switch (v.type()) {
    case JsonValue::value_t::object: return "object";
    case JsonValue::value_t::array: return "array";
    case JsonValue::value_t::string: return "string";
    case JsonValue::value_t::boolean: return "bool";
    case JsonValue::value_t::null: return "null";
    // Signed, unsigned and real numbers are separate kinds in the library but share one word in
    // messages.
    default: return "number";
  }
}

Error ShapeError(const JsonValue& v, std::string_view field, std::string_view want) {
  return Error(fmt::format("json: cannot unmarshal {} into field persisted.{} of type {}",
                           TypeWord(v), field, want));
}

// Collects the items in a list of its own and moves it to out at the end, so a bad item leaves out
// as it was. The new list replaces the old one and is not appended to it; null empties it.
template <typename T>
Expected<void> DecodeList(const JsonValue& v, std::string_view field, std::vector<T>& out) {
  if (v.is_null()) {
    out.clear();
    return {};
  }
  if (!v.is_array()) return Fail(ShapeError(v, field, "array"));
  std::vector<T> list;
  list.reserve(v.size());
  for (const JsonValue& item : v) {
    T rec{};
    if (auto r = model::DecodeJson(item, rec); !r) return Fail(r.error());
    list.push_back(std::move(rec));
  }
  out = std::move(list);
  return {};
}

Expected<void> DecodeAliases(const JsonValue& v,
                             std::map<std::string, std::map<std::string, std::string>>& out) {
  if (v.is_null()) {
    out.clear();
    return {};
  }
  if (!v.is_object()) return Fail(ShapeError(v, "aliases", "object"));
  std::map<std::string, std::map<std::string, std::string>> result;
  for (const auto& [target, per_ip] : v.items()) {
    // A null target is left out, while an empty object still creates an entry with no aliases. A
    // null alias is an error, since it is not a string.
    if (per_ip.is_null()) continue;
    if (!per_ip.is_object()) return Fail(ShapeError(per_ip, "aliases", "object"));
    auto& m = result[target];
    for (const auto& [ip, alias] : per_ip.items()) {
      if (!alias.is_string()) return Fail(ShapeError(alias, "aliases", "string"));
      m[ip] = alias.get<std::string>();
    }
  }
  out = std::move(result);
  return {};
}

Expected<void> DecodeInt(const JsonValue& v, std::string_view field, int64_t& out) {
  // Unlike the lists, a number keeps its earlier value on null.
  if (v.is_null()) return {};
  // is_number_integer is also true for unsigned values, so the second test leaves those to the
  // range check below.
  if (v.is_number_integer() && !v.is_number_unsigned()) {
    out = v.get<int64_t>();
    return {};
  }
  if (v.is_number_unsigned()) {
    const uint64_t u = v.get<uint64_t>();
    if (u <= static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) {
      out = static_cast<int64_t>(u);
      return {};
    }
  }
  if (v.is_number_float()) {
    // A whole real is taken as the integer it names, but only inside int64's
    // range: converting anything beyond it is undefined.
    const double d = v.get<double>();
    constexpr double kLimit = 9223372036854775808.0;  // 2^63
    // The upper bound is strict because 2^63 itself does not fit, while -2^63 does. So 3.0 becomes
    // 3, and 2.5 or 1e19 falls through to the error.
    if (d >= -kLimit && d < kLimit && d == std::trunc(d)) {
      out = static_cast<int64_t>(d);
      return {};
    }
  }
  return Fail(ShapeError(v, field, "integer"));
}

// Only key is lowered, so want must be given in lower case: "Settings" matches "settings".
bool KeyIs(std::string_view key, std::string_view want) {
  return key.size() == want.size() &&
         std::equal(key.begin(), key.end(), want.begin(), [](char a, char b) {
           return std::tolower(static_cast<unsigned char>(a)) == b;
         });
}

// Lists the conditions whose Seconds NormalizeState caps. A condition missing here keeps its
// Seconds, however large.
bool IsWindowCondition(std::string_view c) {
  return c == model::kCondMOS || c == model::kCondJitter || c == model::kCondQuality ||
         c == model::kCondLatencyTime;
}

}  // namespace

Persisted BuiltinState() {
  Persisted st;
  st.Settings = model::DefaultSettings();
  st.Configs.push_back(model::DefaultConfig());
  st.Summaries.push_back(model::AllSummary());
  return st;
}

std::string EncodeState(const Persisted& st) {
  model::JsonWriter w;
  w.BeginObject();
  w.Key("version");
  w.Int(st.Version);
  w.Key("settings");
  model::WriteJson(w, st.Settings);
  w.Key("configs");
  model::WriteJson(w, st.Configs);
  w.Key("targets");
  model::WriteJson(w, st.Targets);
  w.Key("alerts");
  model::WriteJson(w, st.Alerts);
  w.Key("summaries");
  model::WriteJson(w, st.Summaries);
  // With no aliases the key is left out, and DecodeState then leaves the aliases of the state it
  // is given untouched.
  if (!st.Aliases.empty()) {
    w.Key("aliases");
    w.BeginObject();
    for (const auto& [target, per_ip] : st.Aliases) {
      w.Key(target);
      w.BeginObject();
      for (const auto& [ip, alias] : per_ip) {
        w.Key(ip);
        w.String(alias);
      }
      w.EndObject();
    }
    w.EndObject();
  }
  w.Key("phase");
  w.Int(st.Phase);
  w.EndObject();
  // IndentJson needs compact input, so the indenting comes last, over the finished text.
  return IndentJson(w.str());
}

Expected<void> DecodeState(std::string_view text, Persisted& st) {
  Expected<model::ParsedJson> parsed = model::ParseJson(text);
  if (!parsed) return Fail(parsed.error());
  const JsonValue& doc = parsed->value();
  // A bare null counts as success and changes nothing; other values that are not objects are
  // refused.
  if (doc.is_null()) return {};
  if (!doc.is_object()) {
    return Fail(Error(fmt::format("json: cannot unmarshal {} into the state", TypeWord(doc))));
  }
  Persisted next = st;
  for (const auto& [key, v] : doc.items()) {
    // A key that matches no branch leaves r a success, so unknown fields are skipped rather than
    // failing the load.
    Expected<void> r;
    if (KeyIs(key, "version")) {
      r = DecodeInt(v, "version", next.Version);
    } else if (KeyIs(key, "settings")) {
      r = model::DecodeJson(v, next.Settings);
    } else if (KeyIs(key, "configs")) {
      r = DecodeList(v, "configs", next.Configs);
    } else if (KeyIs(key, "targets")) {
      r = DecodeList(v, "targets", next.Targets);
    } else if (KeyIs(key, "alerts")) {
      r = DecodeList(v, "alerts", next.Alerts);
    } else if (KeyIs(key, "summaries")) {
      r = DecodeList(v, "summaries", next.Summaries);
    } else if (KeyIs(key, "aliases")) {
      r = DecodeAliases(v, next.Aliases);
    } else if (KeyIs(key, "phase")) {
      r = DecodeInt(v, "phase", next.Phase);
    }
    if (!r) return r;
  }
  st = std::move(next);
  return {};
}

void NormalizeState(Persisted& st, const LogFunc& log) {
  // Overwrites whatever version was decoded, so code that needs the stored number must read it
  // before this call.
  st.Version = kStateVersion;
  model::NormalizeSettings(st.Settings);
  bool has_default = false;
  for (model::Config& c : st.Configs) {
    model::NormalizeConfig(c);
    if (c.ID == model::kDefaultConfigID) has_default = true;
  }
  // Inserted only after the loop, because growing the vector inside it would invalidate the
  // iteration.
  if (!has_default) st.Configs.insert(st.Configs.begin(), model::DefaultConfig());
  bool has_all = std::any_of(st.Summaries.begin(), st.Summaries.end(),
                             [](const model::Summary& s) { return s.ID == model::kAllSummaryID; });
  if (!has_all) st.Summaries.insert(st.Summaries.begin(), model::AllSummary());
  for (model::Target& t : st.Targets) model::ApplyTargetDefaults(t);
  for (model::Alert& a : st.Alerts) {
    if (IsWindowCondition(a.Condition) && a.Seconds > kMaxAlertWindowSec) {
      if (log) {
        log(LogLevel::kWarn,
            fmt::format("alert {}: window shortened from {} to {} (the most an alert can measure)",
                        Quote(a.Name), humanDuration(std::chrono::seconds(a.Seconds)),
                        humanDuration(std::chrono::seconds(kMaxAlertWindowSec))));
      }
      // The cap applies with or without a log, and comes after the message because that prints the
      // old length.
      a.Seconds = kMaxAlertWindowSec;
    }
    // Validation of the alert definition itself belongs to the alert unit;
    // it plugs in here and disables (never drops) an invalid alert.
  }
}

}  // namespace tarnd::core
