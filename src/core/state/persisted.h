// The engine's persisted state ("state.json"): settings, configurations,
// targets, alerts, summaries, aliases and the phase counter, with its file
// form (an indented JSON object, keys in a fixed order), its reading (keys
// without regard to case, as every record of the model) and the rules that
// make a loaded or edited state whole again.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/log.h"
#include "model/records.h"

namespace tarnd::core {

inline constexpr int64_t kStateVersion = 1;
inline constexpr std::string_view kStateFileName = "state.json";

// The longest window the statistical alert conditions can measure.
inline constexpr int64_t kMaxAlertWindowSec = 7200;

struct Persisted {
  int64_t Version = kStateVersion;
  model::Settings Settings;
  std::vector<model::Config> Configs;
  std::vector<model::Target> Targets;  // in the order they were added
  std::vector<model::Alert> Alerts;
  std::vector<model::Summary> Summaries;
  // target id -> (IP text -> alias); omitted from the file when empty.
  std::map<std::string, std::map<std::string, std::string>> Aliases;
  int64_t Phase = 0;  // phase sequence counter; grows by one per assignment

  bool operator==(const Persisted&) const = default;
};

// A new engine's state: default settings, the "default" configuration and
// the "all" summary.
Persisted BuiltinState();

// The file form: two-space indentation, keys "version", "settings",
// "configs", "targets", "alerts", "summaries", ["aliases",] "phase".
std::string EncodeState(const Persisted& st);

// Reads the file form over `st`. Keys present replace, absent keys keep; on
// failure (not JSON, truncated, wrong shape) `st` is unchanged and the error
// carries the decoder's message.
[[nodiscard]] Expected<void> DecodeState(std::string_view text, Persisted& st);

// Makes the state whole: version 1, settings defaults, normalised
// configurations with "default" present, the "all" summary present, target
// defaults, and alert windows no longer than the engine can measure (each
// shortening is logged at "warn").
void NormalizeState(Persisted& st, const LogFunc& log);

}  // namespace tarnd::core
