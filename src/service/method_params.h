// Parameter decoding shared by the engine's methods, and the mapping of
// engine failures to RPC errors.
//
// Parameters that are absent, empty or the JSON null leave every field at
// its zero value; otherwise they must be a JSON object, whose keys are
// matched to the fields without regard to case (unknown keys are ignored, a
// null value leaves a field alone, a repeated key: the last one counts). Any
// failure is the error "BAD_PARAMS" "invalid parameters: <decoder message>",
// and then the fields are left partly filled: callers use them only on
// success. All functions are pure and thread-safe.
#pragma once

#include <cstdint>
#include <expected>
#include <initializer_list>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "base/error.h"
#include "base/wall_time.h"
#include "core/engine/engine.h"
#include "core/history/history_query.h"
#include "rpc/error.h"

namespace tarnd::service {

// A time in parameters: null, "", 0 or absent mean none (the zero WallTime);
// a number or a string of decimal digits is Unix milliseconds (fractions of
// a millisecond dropped); any other string is RFC 3339 with at most nine
// fraction digits.
struct jtime {
  WallTime t{};
};

// The window of a history query: "from", "to", "seconds", "all".
struct focusParam {
  jtime from;
  jtime to;
  double seconds = 0;
  bool all = false;

  // As the engine's queries take it (zero times stay 0: absent).
  core::Focus ToFocus() const;
};

// One parameter: its JSON key and where its value goes.
struct ParamField {
  using Slot = std::variant<std::string*, int64_t*, double*, bool*, jtime*, focusParam*,
                            std::vector<std::string>*, std::vector<int64_t>*>;
  std::string_view key;
  Slot slot;
};

// Decodes `params` into the fields (see the file comment).
[[nodiscard]] std::expected<void, rpc::Error> DecodeParams(std::string_view params,
                                                           std::span<const ParamField> fields);
[[nodiscard]] inline std::expected<void, rpc::Error> DecodeParams(
    std::string_view params, std::initializer_list<ParamField> fields) {
  return DecodeParams(params, std::span<const ParamField>(fields.begin(), fields.size()));
}

// The fields of core::AddParams under their JSON keys ("address", "label",
// "intervalMs", "configId", "finalHopOnly", "followIp", "keep", "paused",
// "notes", "alerts", "directHops"), to be decoded beside other fields.
std::vector<ParamField> AddParamFields(core::AddParams& p);

// The RPC error for an engine failure: its class ("NOT_FOUND", ...; none
// for an unclassed failure) and its own text as the message.
rpc::Error ToRpcError(const tarnd::Error& err);

// An int parameter narrowed to int, saturating: the engine's chart and
// hop arguments are plain ints.
int ClampInt(int64_t v);

}  // namespace tarnd::service
