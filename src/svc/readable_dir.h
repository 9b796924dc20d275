// A folder inside the service's data folder that every local user can read
// (the service's alert outputs, so that the person using the app can open
// them). The name is checked; the folder is made root-owned with mode 0755
// without following a link at its place.
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"

namespace tarnd::svc {

// The path of folder `name` inside `data_dir`, created when missing, or an
// error: a bad name, a non-folder there, or a failure to protect it.
[[nodiscard]] Expected<std::string> ReadableDirIn(const std::string& data_dir,
                                                  std::string_view name);

}  // namespace tarnd::svc
