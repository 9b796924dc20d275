// Internal to the model's codec: the generic writing and reading of record
// fields. A record describes its fields once, in order, by a VisitFields
// overload that calls `visit(Field{key, omit, zone}, member)` per field;
// FieldWriter and FieldReader give that list its two directions. Include
// only from .cpp files (it needs the full JSON library).
#pragma once

#include <charconv>
#include <cstdint>
#include <limits>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "base/error.h"
#include "base/wall_time.h"
#include "model/box.h"
#include "model/json_text.h"
#include "model/json_time.h"
#include "model/json_writer.h"

namespace tarnd::model::fields {

// Only writing looks at this: kOmitEmpty drops key and value together when IsEmpty holds. Reading
// treats both kinds alike.
enum Omit : bool { kAlways = false, kOmitEmpty = true };

// Passed down unchanged into list elements and optional values, so a zone set on a field reaches
// each time inside it.
struct Field {
  std::string_view key;
  Omit omit = kAlways;
  TimeZone zone = TimeZone::kLocal;
};

// The name of a record in messages; specialised beside each field list.
template <typename T>
inline constexpr std::string_view kRecordName = "";

// Records nest (a hop's direct pings are a hop); deeper input is refused
// rather than followed down the stack.
inline constexpr int kMaxRecordDepth = 64;

// ----------------------------------------------------------------- writing

// A record held by value is never empty.
template <typename T>
bool IsEmpty(const T&) {
  return false;
}
// These overloads win over the catch-all template above. A field type without one falls back to it
// and is written even under kOmitEmpty.
inline bool IsEmpty(const std::string& v) { return v.empty(); }
inline bool IsEmpty(int64_t v) { return v == 0; }
inline bool IsEmpty(double v) { return v == 0; }
inline bool IsEmpty(bool v) { return !v; }
inline bool IsEmpty(WallTime) { return false; }  // a time is never an empty value
template <typename T>
bool IsEmpty(const std::vector<T>& v) { return v.empty(); }
template <typename K, typename V>
bool IsEmpty(const std::map<K, V>& v) { return v.empty(); }
// More specialised than the plain optional overload below, so under kOmitEmpty an absent list and
// an empty one are both dropped. A field needs kAlways to keep null and [] apart.
template <typename T>
bool IsEmpty(const std::optional<std::vector<T>>& v) { return !v || v->empty(); }
template <typename K, typename V>
bool IsEmpty(const std::optional<std::map<K, V>>& v) { return !v || v->empty(); }
template <typename T>
bool IsEmpty(const std::optional<T>& v) { return !v.has_value(); }
template <typename T>
bool IsEmpty(const Box<T>& v) { return !v.has_value(); }

// Each WriteValue takes the Field even where it is unused, so that lists and optionals can forward
// to any element type with the same call.
inline void WriteValue(JsonWriter& w, const std::string& v, const Field&) { w.String(v); }
inline void WriteValue(JsonWriter& w, int64_t v, const Field&) { w.Int(v); }
inline void WriteValue(JsonWriter& w, double v, const Field&) { w.Real(v); }
inline void WriteValue(JsonWriter& w, bool v, const Field&) { w.Bool(v); }
inline void WriteValue(JsonWriter& w, WallTime v, const Field& f) { w.Time(v, f.zone); }

// Records: the public WriteJson overloads.
template <typename T>
  requires requires(JsonWriter& w, const T& v) { WriteJson(w, v); }
void WriteValue(JsonWriter& w, const T& v, const Field&) {
  WriteJson(w, v);
}

// Omission is decided per field in FieldWriter, not per element: an empty string inside a list is
// still written, which keeps positions intact.
template <typename T>
void WriteValue(JsonWriter& w, const std::vector<T>& v, const Field& f) {
  w.BeginArray();
  for (const T& e : v) WriteValue(w, e, f);
  w.EndArray();
}

inline void WriteValue(JsonWriter& w, const std::map<std::string, std::string>& v, const Field&) {
  w.BeginObject();
  for (const auto& [k, e] : v) {
    w.Key(k);
    w.String(e);
  }
  w.EndObject();
}

// Integer keys are written as decimal text and ordered as text ("10" before
// "2"), the order of keys in every map we write.
inline void WriteValue(JsonWriter& w, const std::map<int64_t, std::string>& v, const Field&) {
  // Holds pointers into `v`, which outlives this call, so the strings are not copied. Distinct
  // integers have distinct decimal text, so no entry is lost.
  std::map<std::string, const std::string*> by_text;
  for (const auto& [k, e] : v) by_text.emplace(std::to_string(k), &e);
  w.BeginObject();
  for (const auto& [k, e] : by_text) {
    w.Key(k);
    w.String(*e);
  }
  w.EndObject();
}

template <typename T>
void WriteValue(JsonWriter& w, const std::optional<T>& v, const Field& f) {
  // For a field this is reached only under kAlways, since FieldWriter has already skipped absent
  // values marked kOmitEmpty.
  if (!v) {
    w.Null();
    return;
  }
  WriteValue(w, *v, f);
}

template <typename T>
void WriteValue(JsonWriter& w, const Box<T>& v, const Field& f) {
  if (!v) {
    w.Null();
    return;
  }
  WriteValue(w, *v, f);
}

// The writing visitor. VisitFields calls it once per field, so the order of the field list becomes
// the order of keys in the output.
class FieldWriter {
 public:
  explicit FieldWriter(JsonWriter& w) : w_(w) {}

  template <typename V>
  void operator()(const Field& f, const V& v) {
    // Must come before Key: once a key is out, a value has to follow it.
    if (f.omit == kOmitEmpty && IsEmpty(v)) return;
    w_.Key(f.key);
    WriteValue(w_, v, f);
  }

 private:
  JsonWriter& w_;
};

template <typename T>
void WriteRecord(JsonWriter& w, const T& record) {
  w.BeginObject();
  FieldWriter fw(w);
  VisitFields(record, fw);
  w.EndObject();
}

// ----------------------------------------------------------------- reading

// Where the reader is, for messages: "Config.port", "Alert.actions.type".
struct ReadContext {
  // Grows by one ".key" for each field entered and is cut back when that field has been read. List
  // elements and map entries add nothing, so a message names the field but not the index.
  std::string path;
  // Counts open ReadRecord calls only; lists and maps do not add to it.
  int depth = 0;
};

// Numbers are quoted with their value, so that a range error shows what was out of range; strings
// are named by type only.
template <typename Json>
std::string Describe(const Json& v) {
  switch (v.type()) {
    case nlohmann::json::value_t::null: return "null";
    case nlohmann::json::value_t::boolean: return "bool";
    case nlohmann::json::value_t::string: return "string";
    case nlohmann::json::value_t::array: return "array";
    case nlohmann::json::value_t::object: return "object";
    case nlohmann::json::value_t::number_integer:
      return "number " + std::to_string(v.template get<int64_t>());
    case nlohmann::json::value_t::number_unsigned:
      return "number " + std::to_string(v.template get<uint64_t>());
    case nlohmann::json::value_t::number_float:
      return "number " + JsonReal(v.template get<double>());
    default: return "value";
  }
}

template <typename Json>
Error TypeError(const Json& v, const ReadContext& ctx, std::string_view type) {
  return Error(fmt::format("json: cannot unmarshal {} into field {} of type {}", Describe(v),
                           ctx.path, type));
}

template <typename Json>
Expected<void> ReadValue(const Json& v, std::string& out, ReadContext& ctx, const Field&) {
  // For scalars null means "leave as it is", so the member keeps its earlier value. Lists, maps,
  // optionals and boxes are emptied by null instead.
  if (v.is_null()) return {};
  if (!v.is_string()) return Fail(TypeError(v, ctx, "string"));
  out = v.template get_ref<const std::string&>();
  return {};
}

template <typename Json>
Expected<void> ReadValue(const Json& v, int64_t& out, ReadContext& ctx, const Field&) {
  if (v.is_null()) return {};
  // The JSON library's is_number_integer is also true for unsigned values, so those are excluded
  // here and range-checked below. 9223372036854775807 is accepted, one more is an error, and so is
  // a number parsed as floating point, such as 1.0.
  if (v.is_number_integer() && !v.is_number_unsigned()) {
    out = v.template get<int64_t>();
    return {};
  }
  if (v.is_number_unsigned()) {
    const auto u = v.template get<uint64_t>();
    if (u <= static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) {
      out = static_cast<int64_t>(u);
      return {};
    }
  }
  return Fail(TypeError(v, ctx, "integer"));
}

template <typename Json>
Expected<void> ReadValue(const Json& v, double& out, ReadContext& ctx, const Field&) {
  if (v.is_null()) return {};
  // Integers pass too: 5 is read as 5.0.
  if (!v.is_number()) return Fail(TypeError(v, ctx, "number"));
  out = v.template get<double>();
  return {};
}

template <typename Json>
Expected<void> ReadValue(const Json& v, bool& out, ReadContext& ctx, const Field&) {
  if (v.is_null()) return {};
  if (!v.is_boolean()) return Fail(TypeError(v, ctx, "bool"));
  out = v.template get<bool>();
  return {};
}

template <typename Json>
Expected<void> ReadValue(const Json& v, WallTime& out, ReadContext& ctx, const Field&) {
  if (v.is_null()) return {};
  if (!v.is_string()) return Fail(TypeError(v, ctx, "time"));
  Expected<WallTime> t = ParseTime(v.template get_ref<const std::string&>());
  if (!t) return Fail(Error::Wrap(fmt::format("json: field {}", ctx.path), t.error()));
  out = *t;
  return {};
}

template <typename Json, typename T>
Expected<void> ReadValue(const Json& v, std::vector<T>& out, ReadContext& ctx, const Field& f) {
  if (v.is_null()) {
    out.clear();
    return {};
  }
  if (!v.is_array()) return Fail(TypeError(v, ctx, "list"));
  // Built aside and moved in at the end, so the new list replaces the old one whole and a bad
  // element leaves `out` untouched.
  std::vector<T> items;
  items.reserve(v.size());
  for (const auto& e : v) {
    // A null element leaves this fresh value alone, so [null, "a"] read into strings gives "" and
    // "a".
    T item{};
    // The ReadContext argument brings this namespace into the lookup at instantiation, so
    // overloads declared further down, such as the one for records, are found as well.
    if (Expected<void> r = ReadValue(e, item, ctx, f); !r) return r;
    items.push_back(std::move(item));
  }
  out = std::move(items);
  return {};
}

template <typename Json>
Expected<void> ReadValue(const Json& v, std::map<std::string, std::string>& out, ReadContext& ctx,
                         const Field& f) {
  if (v.is_null()) {
    out.clear();
    return {};
  }
  if (!v.is_object()) return Fail(TypeError(v, ctx, "map"));
  // Merges rather than replaces: {"a":"1"} read over a map holding "b" leaves both keys.
  for (const auto& [key, e] : v.items()) {
    std::string& slot = out[key];
    // Reading null does not touch a string, so without this a null entry would keep the old text
    // instead of becoming "".
    slot.clear();
    if (Expected<void> r = ReadValue(e, slot, ctx, f); !r) return r;
  }
  return {};
}

// A decimal integer key, with an optional sign.
inline bool ParseIntKey(std::string_view key, int64_t& out) {
  // std::from_chars accepts a leading minus but no plus, so the plus is removed first.
  if (!key.empty() && key.front() == '+') key.remove_prefix(1);
  if (key.empty() || key.front() == '+') return false;
  auto res = std::from_chars(key.data(), key.data() + key.size(), out);
  // The whole key must be consumed, which refuses "12a"; a number beyond 64 bits fails through
  // `ec`.
  return res.ec == std::errc() && res.ptr == key.data() + key.size();
}

template <typename Json>
Expected<void> ReadValue(const Json& v, std::map<int64_t, std::string>& out, ReadContext& ctx,
                         const Field& f) {
  if (v.is_null()) {
    out.clear();
    return {};
  }
  if (!v.is_object()) return Fail(TypeError(v, ctx, "map"));
  for (const auto& [key, e] : v.items()) {
    int64_t k = 0;
    if (!ParseIntKey(key, k)) {
      return Fail(fmt::format("json: cannot unmarshal key {} of field {} into an integer",
                              JsonString(key), ctx.path));
    }
    // Different spellings can meet in one slot: "7" and "+7" are both 7, and the one visited later
    // stands.
    std::string& slot = out[k];
    slot.clear();
    if (Expected<void> r = ReadValue(e, slot, ctx, f); !r) return r;
  }
  return {};
}

template <typename Json, typename T>
Expected<void> ReadValue(const Json& v, std::optional<T>& out, ReadContext& ctx, const Field& f) {
  if (v.is_null()) {
    out.reset();
    return {};
  }
  // A value already present is kept and read over, so an optional map merges with its old entries
  // just as a plain map does.
  if (!out) out.emplace();
  return ReadValue(v, *out, ctx, f);
}

template <typename Json, typename T>
Expected<void> ReadValue(const Json& v, Box<T>& out, ReadContext& ctx, const Field& f) {
  if (v.is_null()) {
    out.reset();
    return {};
  }
  // Unlike the optional overload, this calls emplace even when the box already holds a value.
  return ReadValue(v, out.emplace(), ctx, f);
}

// The reading visitor, made anew for each member of a JSON object. VisitFields offers it the
// record's fields and it fills the first whose key matches. If none does, the result stays a
// success, so unknown keys are ignored. It holds references and must not outlive the value or the
// context.
template <typename Json>
class FieldReader {
 public:
  FieldReader(std::string_view key, const Json& value, ReadContext& ctx)
      : key_(key), value_(value), ctx_(ctx) {}

  template <typename V>
  void operator()(const Field& f, V& member) {
    if (matched_ || !KeyEqualFold(key_, f.key)) return;
    matched_ = true;
    const size_t mark = ctx_.path.size();
    ctx_.path.push_back('.');
    ctx_.path.append(f.key);
    result_ = ReadValue(value_, member, ctx_, f);
    // On an error the whole read is abandoned, so the path needs no restoring then.
    if (result_) ctx_.path.resize(mark);
  }

  Expected<void>& result() { return result_; }

 private:
  std::string_view key_;
  const Json& value_;
  ReadContext& ctx_;
  bool matched_ = false;
  Expected<void> result_;
};

// Reads the members of an object over `record`, in document order.
template <typename Json, typename T>
Expected<void> ReadRecord(const Json& v, T& record, ReadContext& ctx) {
  if (v.is_null()) return {};
  if (!v.is_object()) {
    // An empty path means the outermost value, where there is no field to name.
    if (ctx.path.empty()) {
      return Fail(fmt::format("json: cannot unmarshal {} into a value of type {}", Describe(v),
                              kRecordName<T>));
    }
    return Fail(TypeError(v, ctx, kRecordName<T>));
  }
  // The outermost record counts as 1, so 64 levels are read and the 65th fails. An error leaves
  // the count raised, which does no harm because the context is dropped with the failed read.
  if (++ctx.depth > kMaxRecordDepth) return Fail("json: records nested too deeply");
  const bool top = ctx.path.empty();
  // The record's name becomes the root of each path below it; nested records extend the path they
  // are given.
  if (top) ctx.path = kRecordName<T>;
  for (const auto& [key, value] : v.items()) {
    // If two keys match the same field, both are applied in turn, so for a plain value the later
    // one wins.
    FieldReader<Json> reader(key, value, ctx);
    VisitFields(record, reader);
    // Stops at the first error with earlier members already stored in `record`; DecodeRecord
    // shields its caller from that by reading into a copy.
    if (!reader.result()) return std::move(reader.result());
  }
  if (top) ctx.path.clear();
  --ctx.depth;
  return {};
}

// Records nested in records.
template <typename Json, typename T>
  requires(!kRecordName<T>.empty())
Expected<void> ReadValue(const Json& v, T& out, ReadContext& ctx, const Field&) {
  return ReadRecord(v, out, ctx);
}

// The public entry: reads over a copy and commits it only on success.
template <typename Json, typename T>
Expected<void> DecodeRecord(const Json& v, T& out) {
  // Starts from the current contents rather than a blank record, so fields the document does not
  // mention keep their values.
  T copy = out;
  ReadContext ctx;
  if (Expected<void> r = ReadRecord(v, copy, ctx); !r) return r;
  out = std::move(copy);
  return {};
}

}  // namespace tarnd::model::fields
