// Partial updates over stored records: a client sends only the keys it
// changes, and the merge lays them over the record's JSON form.
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"
#include "core/engine/errors.h"
#include "model/codec.h"

namespace tarnd::core {

// Lays the top-level keys of the JSON object `patch` over the JSON object
// `current`: each patch key first removes every key of `current` equal to
// it without regard to case. A nested object replaces the whole value. An
// empty patch or null leaves `current` as it is. Errors (kErrBadParams):
// "invalid parameters: %v" when the patch is not an object.
[[nodiscard]] Expected<std::string> OverlayJsonText(std::string_view current, std::string_view patch);

// `current` with `patch` laid over it (see OverlayJsonText), decoded into a
// fresh record; "invalid parameters: %v" when that fails.
template <typename T>
[[nodiscard]] Expected<T> overlayJSON(const T& current, std::string_view patch) {
  Expected<std::string> merged = OverlayJsonText(model::ToJson(current), patch);
  if (!merged) return Fail(merged.error());
  Expected<T> out = model::FromJson<T>(*merged);
  if (!out) return Fail(Errorf(kErrBadParams, "invalid parameters: {}", out.error().message()));
  return out;
}

// Decodes `json` over `out`; empty input leaves `out` unchanged.
template <typename T>
[[nodiscard]] Expected<void> jsonUnmarshalStrict(std::string_view json, T& out) {
  if (json.find_first_not_of(" \t\r\n") == std::string_view::npos) return {};
  return model::DecodeJsonText(json, out);
}

}  // namespace tarnd::core
