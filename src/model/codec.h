// The JSON form of every record.
//
// Writing: keys in field order, fields marked "omit when empty" left out at
// their zero value, absent lists not so marked written as null, times as
// RFC 3339 (local time with offset, except the creation time of a target and
// the times of comments and alert events, which are UTC).
//
// Reading: an object's keys are matched to fields without regard to case,
// unknown keys are ignored and missing keys leave the field as it was, so a
// record can be read over another (keys present replace, keys absent keep).
// A null value leaves a field as it was, except lists, maps and optional
// records, which it empties. A value of the wrong type is an error naming the
// field ("json: cannot unmarshal string into field Config.port of type
// integer"); on any error the record given is left unchanged.
#pragma once

#include <string>
#include <string_view>
#include <optional>
#include <type_traits>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "base/error.h"
#include "model/json_parse.h"
#include "model/json_writer.h"
#include "model/records.h"

namespace tarnd::model {

#define TARND_MODEL_JSON_CODEC(Record)                                                   \
  void WriteJson(JsonWriter& w, const Record& v);                                       \
  [[nodiscard]] Expected<void> DecodeJson(const nlohmann::ordered_json& j, Record& out); \
  [[nodiscard]] Expected<void> DecodeJson(const nlohmann::json& j, Record& out);

TARND_MODEL_JSON_CODEC(Target)
TARND_MODEL_JSON_CODEC(TargetState)
TARND_MODEL_JSON_CODEC(Config)
TARND_MODEL_JSON_CODEC(Settings)
TARND_MODEL_JSON_CODEC(SMTP)
TARND_MODEL_JSON_CODEC(Alert)
TARND_MODEL_JSON_CODEC(Action)
TARND_MODEL_JSON_CODEC(AlertEvent)
TARND_MODEL_JSON_CODEC(Summary)
TARND_MODEL_JSON_CODEC(SummaryMember)
TARND_MODEL_JSON_CODEC(SummaryRow)
TARND_MODEL_JSON_CODEC(Hop)
TARND_MODEL_JSON_CODEC(Responder)
TARND_MODEL_JSON_CODEC(HopSample)
TARND_MODEL_JSON_CODEC(Sample)
TARND_MODEL_JSON_CODEC(RouteChange)
TARND_MODEL_JSON_CODEC(Comment)
TARND_MODEL_JSON_CODEC(Point)
TARND_MODEL_JSON_CODEC(Trace)
TARND_MODEL_JSON_CODEC(Incident)
TARND_MODEL_JSON_CODEC(Segment)
TARND_MODEL_JSON_CODEC(SummaryPart)
TARND_MODEL_JSON_CODEC(Diagnosis)
TARND_MODEL_JSON_CODEC(GroupMember)
TARND_MODEL_JSON_CODEC(GroupDiagnosis)
TARND_MODEL_JSON_CODEC(Caps)
TARND_MODEL_JSON_CODEC(Interface)

#undef TARND_MODEL_JSON_CODEC

// A list of records as a JSON array ([] when empty).
template <typename T>
  requires requires(JsonWriter& w, const T& v) { WriteJson(w, v); }
void WriteJson(JsonWriter& w, const std::vector<T>& list) {
  w.BeginArray();
  for (const T& v : list) WriteJson(w, v);
  w.EndArray();
}

// An optional list: null when absent, else an array.
template <typename T>
  requires requires(JsonWriter& w, const T& v) { WriteJson(w, v); }
void WriteJson(JsonWriter& w, const std::optional<std::vector<T>>& list) {
  if (!list) {
    w.Null();
    return;
  }
  WriteJson(w, *list);
}

// The compact JSON text of a record or a list of records.
template <typename T>
std::string ToJson(const T& value) {
  JsonWriter w;
  WriteJson(w, value);
  return w.Take();
}

// Reads the JSON text over `out`; `out` is unchanged on failure.
template <typename T>
[[nodiscard]] Expected<void> DecodeJsonText(std::string_view text, T& out) {
  Expected<ParsedJson> parsed = ParseJson(text);
  if (!parsed) return Fail(parsed.error());
  return DecodeJson(parsed->value(), out);
}

// A record read from JSON text over the zero record.
template <typename T>
[[nodiscard]] Expected<T> FromJson(std::string_view text) {
  T out{};
  if (Expected<void> r = DecodeJsonText(text, out); !r) return Fail(r.error());
  return out;
}

}  // namespace tarnd::model
