// Reading and writing "state.json" in a data folder.
//
// A file that is missing is a fresh start. A file that is truncated, not
// JSON or of the wrong shape never stops the engine and is never silently
// overwritten: it is moved aside as "state.corrupt-<unix seconds>.json" and
// the engine starts from the built-in state, with a line at "error". When a
// bad file cannot even be moved aside (or cannot be read at all), the engine
// still starts but must not write over it: `writable` is then false.
#pragma once

#include <string>

#include "base/error.h"
#include "base/log.h"
#include "base/wall_time.h"
#include "core/state/atomic_write.h"
#include "core/state/persisted.h"

namespace tarnd::core {

struct LoadedState {
  Persisted st;           // the file's state over the built-in one (not yet normalised)
  bool writable = true;   // false: an unreadable file must be kept as it is
  std::string corrupt;    // path the bad file was moved to, if any
  std::string error;      // when not writable: why, as logged
};

// Loads `dir`/state.json; `now` names the corrupt copy.
LoadedState LoadStateFile(const std::string& dir, WallTime now, const LogFunc& log);

// Writes `st` to `dir`/state.json atomically with mode 0600.
[[nodiscard]] Expected<void> SaveStateFile(const std::string& dir, const Persisted& st,
                                           const BeforeRenameHook& hook = {});
// The same with the state already encoded (EncodeState).
[[nodiscard]] Expected<void> SaveStateText(const std::string& dir, std::string_view text);

}  // namespace tarnd::core
