// The diagnosis of several targets at once: each target's own verdict,
// lined up on the part of the path the targets share, so that a problem in
// a shared segment is blamed once and a problem of one destination is told
// apart from the shared path that stayed clean.
//
// Pure computation over its input; no lock, no I/O.
#pragma once

#include "core/groupdiag/group_input.h"
#include "model/group_diagnosis.h"

namespace tarnd::core {

// The verdict over the members of `in`:
//   "insufficient"  fewer than two members have a verdict of their own;
//   "clean"         no member shows a path problem;
//   "shared"        two or more members show a problem that starts at the
//                   same router, at overlapping times;
//   "separate"      the members' problems do not share a router or a time.
[[nodiscard]] model::GroupDiagnosis diagnoseGroup(const groupInput& in);

}  // namespace tarnd::core
