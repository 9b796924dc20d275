// Whole-file writes that a crash cannot tear: the data goes to a temporary
// file beside the target ("<path>.tmp"), is synced, and is renamed over the
// target; the folder is synced afterwards so the rename itself survives a
// power cut. A reader therefore sees either the old file or the new one,
// never a mix. writeFileAtomic is not safe for two writers of the same path
// at once; writeFileAtomicUnique is, the last rename winning.
#pragma once

#include <sys/types.h>

#include <functional>
#include <string>
#include <string_view>

#include "base/error.h"

namespace tarnd::core {

// Test seam: called after the temporary file is synced and closed, just
// before the rename. Empty in production.
using BeforeRenameHook = std::function<void(const std::string& tmp_path)>;

// Writes `data` to `path` with permission bits `mode`, creating missing
// parent folders (0755). On a failed write, sync or close the temporary file
// is removed and the error returned; the old file is untouched.
[[nodiscard]] Expected<void> writeFileAtomic(const std::string& path, std::string_view data,
                                             mode_t mode, const BeforeRenameHook& hook = {});

// The same through a temporary file of a name no other writer uses
// ("<path>.tmp-XXXXXX"), so concurrent writers never write into one file.
[[nodiscard]] Expected<void> writeFileAtomicUnique(const std::string& path, std::string_view data,
                                                   mode_t mode);

// Creates `dir` and its missing parents with `mode` (like mkdir -p).
[[nodiscard]] Expected<void> MakeDirs(const std::string& dir, mode_t mode);

}  // namespace tarnd::core
