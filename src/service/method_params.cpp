/*
 * Decodes the JSON parameters of an RPC call into variables the caller supplies, and converts
 * engine errors to RPC errors. Each ParamField pairs a key with a typed pointer. DecodeParams
 * checks that the text holds an object, ReadFields matches its keys, and ReadField picks the
 * reader by pointer type; a focus object goes back through ReadFields with its own fields. The
 * first failure ends the decoding, and fields read before it keep their new values.
 */
#include "service/method_params.h"

#include <charconv>
#include <cmath>
#include <limits>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "core/engine/errors.h"
#include "model/json_parse.h"
#include "model/json_text.h"
#include "model/json_time.h"

namespace tarnd::service {
namespace {

using Json = model::JsonValue;

// The record name that starts every field path in messages.
constexpr std::string_view kParamsName = "params";

// Unix milliseconds that a WallTime (nanoseconds in 64 bits) can hold.
constexpr int64_t kMaxUnixMillis = std::numeric_limits<int64_t>::max() / 1'000'000;

// RFC 3339 fractions longer than nanoseconds are refused.
constexpr size_t kMaxFractionDigits = 9;

// Numbers are shown with their value, other kinds by name only: 7 gives "number 7", while the text
// "fast" gives just "string".
std::string Describe(const Json& v) {
  switch (v.type()) {
    case Json::value_t::null: return "null";
    case Json::value_t::boolean: return "bool";
    case Json::value_t::string: return "string";
    case Json::value_t::array: return "array";
    case Json::value_t::object: return "object";
    case Json::value_t::number_integer: return "number " + std::to_string(v.get<int64_t>());
    case Json::value_t::number_unsigned: return "number " + std::to_string(v.get<uint64_t>());
    case Json::value_t::number_float: return "number " + model::JsonReal(v.get<double>());
    default: return "value";
  }
}

// The decoder's failures, before "invalid parameters: " is put in front.
Error TypeError(const Json& v, std::string_view path, std::string_view type) {
  return Error(
      fmt::format("json: cannot unmarshal {} into field {} of type {}", Describe(v), path, type));
}

Error FieldError(std::string_view path, std::string_view message) {
  return Error(fmt::format("json: field {}: {}", path, message));
}

// A sign is not a digit, so ReadTime does not take "-5" as milliseconds but passes it on to the
// RFC 3339 parser.
bool AllDigits(std::string_view s) {
  if (s.empty()) return false;
  for (char c : s) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

// The limit is 9223372036854 ms either way. Beyond it, the multiplication by 1,000,000 to get
// nanoseconds would overflow 64 bits.
Expected<WallTime> MillisTime(int64_t ms, std::string_view path) {
  if (ms > kMaxUnixMillis || ms < -kMaxUnixMillis) {
    return Fail(FieldError(path, fmt::format("the time {} ms is outside the supported range", ms)));
  }
  return FromUnixMillis(ms);
}

// The number of fraction digits of an RFC 3339 text (0 when it has none).
size_t FractionDigits(std::string_view text) {
  // The search for the dot starts at the "T", so only the time part counts: "T03:04:05.123Z" gives
  // 3.
  size_t t = text.find_first_of("Tt");
  if (t == std::string_view::npos) return 0;
  size_t dot = text.find('.', t);
  if (dot == std::string_view::npos) return 0;
  size_t n = 0;
  while (dot + 1 + n < text.size() && text[dot + 1 + n] >= '0' && text[dot + 1 + n] <= '9') ++n;
  return n;
}

// A null leaves `out` as the caller set it, so a preset value works as the default. The readers
// for strings, numbers and bools do the same; ReadList does not.
Expected<void> ReadTime(const Json& v, jtime& out, std::string_view path) {
  if (v.is_null()) return {};
  // is_number_integer is also true for unsigned values. They are kept out here because
  // get<int64_t> would wrap one that is above the int64 maximum.
  if (v.is_number_integer() && !v.is_number_unsigned()) {
    Expected<WallTime> t = MillisTime(v.get<int64_t>(), path);
    if (!t) return Fail(t.error());
    out.t = *t;
    return {};
  }
  if (v.is_number()) {
    // Unsigned beyond int64 and reals: whole milliseconds, checked for range
    // before the conversion.
    double d = std::trunc(v.get<double>());
    // Casting a double that int64_t cannot hold is undefined, so the check has to come first.
    // Whole numbers within the limit are far below 2^53 and pass through double exactly; 1500.9
    // becomes 1500.
    if (!std::isfinite(d) || std::fabs(d) > static_cast<double>(kMaxUnixMillis)) {
      return Fail(FieldError(path, fmt::format("the time {} ms is outside the supported range",
                                               model::JsonReal(v.get<double>()))));
    }
    out.t = FromUnixMillis(static_cast<int64_t>(d));
    return {};
  }
  if (!v.is_string()) return Fail(TypeError(v, path, "time"));
  const std::string& s = v.get_ref<const std::string&>();
  // Unlike null, an empty text resets the time to zero, which ToFocus turns into 0.
  if (s.empty()) {
    out.t = WallTime{};
    return {};
  }
  // Milliseconds may also come as text: "1500" means the same as 1500. Digits too many for int64
  // make from_chars fail and get the same range message as a number would.
  if (AllDigits(s)) {
    int64_t ms = 0;
    auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), ms);
    if (ec != std::errc() || end != s.data() + s.size()) {
      return Fail(FieldError(path, fmt::format("the time {} ms is outside the supported range", s)));
    }
    Expected<WallTime> t = MillisTime(ms, path);
    if (!t) return Fail(t.error());
    out.t = *t;
    return {};
  }
  if (FractionDigits(s) > kMaxFractionDigits) {
    return Fail(FieldError(
        path, fmt::format("cannot parse {} as an RFC 3339 time", model::JsonString(s))));
  }
  Expected<WallTime> t = model::ParseTime(s);
  if (!t) return Fail(FieldError(path, t.error().message()));
  out.t = *t;
  return {};
}

Expected<void> ReadString(const Json& v, std::string& out, std::string_view path) {
  if (v.is_null()) return {};
  if (!v.is_string()) return Fail(TypeError(v, path, "string"));
  out = v.get_ref<const std::string&>();
  return {};
}

Expected<void> ReadInt(const Json& v, int64_t& out, std::string_view path) {
  if (v.is_null()) return {};
  if (v.is_number_integer() && !v.is_number_unsigned()) {
    out = v.get<int64_t>();
    return {};
  }
  if (v.is_number_unsigned() &&
      v.get<uint64_t>() <= static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) {
    out = static_cast<int64_t>(v.get<uint64_t>());
    return {};
  }
  return Fail(TypeError(v, path, "integer"));
}

Expected<void> ReadReal(const Json& v, double& out, std::string_view path) {
  if (v.is_null()) return {};
  if (!v.is_number()) return Fail(TypeError(v, path, "number"));
  out = v.get<double>();
  return {};
}

Expected<void> ReadBool(const Json& v, bool& out, std::string_view path) {
  if (v.is_null()) return {};
  if (!v.is_boolean()) return Fail(TypeError(v, path, "bool"));
  out = v.get<bool>();
  return {};
}

// The items are collected aside and moved to `out` only when all were read, so a bad item leaves
// the old list in place. Its error names the list without a position. A null item becomes a
// default value, so [1, null] reads as 1 and 0.
template <typename T, typename ReadOne>
Expected<void> ReadList(const Json& v, std::vector<T>& out, std::string_view path,
                        ReadOne read_one) {
  if (v.is_null()) {
    // For a list, null means empty and does not keep the preset.
    out.clear();
    return {};
  }
  if (!v.is_array()) return Fail(TypeError(v, path, "list"));
  std::vector<T> items;
  items.reserve(v.size());
  for (const Json& e : v) {
    T item{};
    if (Expected<void> r = read_one(e, item, path); !r) return r;
    items.push_back(std::move(item));
  }
  out = std::move(items);
  return {};
}

// Declared ahead because ReadFocus and ReadFields reach each other through ReadField.
Expected<void> ReadFields(const Json& obj, std::span<const ParamField> fields,
                          const std::string& path);

Expected<void> ReadFocus(const Json& v, focusParam& out, const std::string& path) {
  if (v.is_null()) return {};
  if (!v.is_object()) return Fail(TypeError(v, path, "object"));
  const ParamField fields[] = {
      {"from", &out.from}, {"to", &out.to}, {"seconds", &out.seconds}, {"all", &out.all}};
  return ReadFields(v, fields, path);
}

// Each slot type needs its own overload here; std::visit does not compile while one is missing.
Expected<void> ReadField(const Json& v, const ParamField::Slot& slot, const std::string& path) {
  struct Visitor {
    const Json& v;
    const std::string& path;
    Expected<void> operator()(std::string* p) const { return ReadString(v, *p, path); }
    Expected<void> operator()(int64_t* p) const { return ReadInt(v, *p, path); }
    Expected<void> operator()(double* p) const { return ReadReal(v, *p, path); }
    Expected<void> operator()(bool* p) const { return ReadBool(v, *p, path); }
    Expected<void> operator()(jtime* p) const { return ReadTime(v, *p, path); }
    Expected<void> operator()(focusParam* p) const { return ReadFocus(v, *p, path); }
    Expected<void> operator()(std::vector<std::string>* p) const {
      return ReadList(v, *p, path, ReadString);
    }
    Expected<void> operator()(std::vector<int64_t>* p) const {
      return ReadList(v, *p, path, ReadInt);
    }
  };
  return std::visit(Visitor{v, path}, slot);
}

// Keys that match no field are ignored. If two spellings in the object match the same field, both
// are read in turn and the later non-null value stays. Error paths use the spelling from `fields`,
// not the sender's.
Expected<void> ReadFields(const Json& obj, std::span<const ParamField> fields,
                          const std::string& path) {
  for (const auto& [key, value] : obj.items()) {
    for (const ParamField& f : fields) {
      if (!model::KeyEqualFold(key, f.key)) continue;
      if (Expected<void> r = ReadField(value, f.slot, path + "." + std::string(f.key)); !r) {
        return r;
      }
      break;
    }
  }
  return {};
}

rpc::Error BadParams(const Error& err) {
  return rpc::Errorf(rpc::kCodeBadParams, "invalid parameters: {}", err.message());
}

}  // namespace

core::Focus focusParam::ToFocus() const {
  core::Focus f;
  // The zero time is mapped to 0 explicitly and not run through UnixMillis.
  f.From = IsZero(from.t) ? 0 : UnixMillis(from.t);
  f.To = IsZero(to.t) ? 0 : UnixMillis(to.t);
  f.Seconds = seconds;
  f.All = all;
  return f;
}

std::expected<void, rpc::Error> DecodeParams(std::string_view params,
                                             std::span<const ParamField> fields) {
  // Blank parameters, like a JSON null below, succeed and leave every field at its preset.
  if (params.find_first_not_of(" \t\r\n") == std::string_view::npos) return {};
  Expected<model::ParsedJson> parsed = model::ParseJson(params);
  if (!parsed) return std::unexpected(BadParams(parsed.error()));
  // Refers into `parsed`, which therefore has to live until the fields are read.
  const Json& v = parsed->value();
  if (v.is_null()) return {};
  if (!v.is_object()) {
    return std::unexpected(BadParams(Error(
        fmt::format("json: cannot unmarshal {} into a value of type {}", Describe(v), kParamsName))));
  }
  if (Expected<void> r = ReadFields(v, fields, std::string(kParamsName)); !r) {
    return std::unexpected(BadParams(r.error()));
  }
  return {};
}

// The entries point into `p`, so it must outlive the returned list, and values already in it stay
// for keys the call leaves out.
std::vector<ParamField> AddParamFields(core::AddParams& p) {
  return {{"address", &p.Address},       {"label", &p.Label},
          {"intervalMs", &p.IntervalMs}, {"configId", &p.ConfigID},
          {"finalHopOnly", &p.FinalHopOnly}, {"followIp", &p.FollowIP},
          {"keep", &p.Keep},             {"paused", &p.Paused},
          {"notes", &p.Notes},           {"alerts", &p.Alerts},
          {"directHops", &p.DirectHops}};
}

// An error that neither ErrorCode nor the check below recognises goes out with an empty code and
// its message unchanged.
rpc::Error ToRpcError(const tarnd::Error& err) {
  std::string_view code = core::ErrorCode(err);
  // A chart window whose end is not after its start is a bad request.
  if (code.empty() && err.Is(core::kErrEmptyRange)) code = rpc::kCodeBadParams;
  return rpc::Error(std::string(code), err.message());
}

// Values outside int stop at the nearest limit instead of wrapping: with a 32-bit int, 5000000000
// becomes 2147483647.
int ClampInt(int64_t v) {
  if (v > std::numeric_limits<int>::max()) return std::numeric_limits<int>::max();
  if (v < std::numeric_limits<int>::min()) return std::numeric_limits<int>::min();
  return static_cast<int>(v);
}

}  // namespace tarnd::service
