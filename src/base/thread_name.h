// NameThread: gives the calling thread a short name that ps, top, perf and
// /proc/<pid>/task/*/comm show, so a profile tells the threads apart.
//
// Linux keeps at most 15 bytes; longer names are cut. Best effort: nothing
// happens where the system cannot name threads.
#pragma once

#include <string_view>

namespace tarnd {

void NameThread(std::string_view name);

}  // namespace tarnd
