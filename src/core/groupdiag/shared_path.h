// Which parts of two targets' paths are the same routers. Pure functions
// over the routes of `groupMember`.
//
// Two hops are the same router when they have the same address at the same
// or a neighbouring TTL (an extra or a missing hop shifts the rest). Inside
// a run of shared hops, hops of the same AS and address class at such TTLs
// count as shared too: load-balanced routers of one network answer from
// different addresses, and there the address does not decide.
#pragma once

#include <optional>

#include "core/groupdiag/group_input.h"

namespace tarnd::core {

// The hop of `m`'s routes that is the same router as `h` by address, or,
// with `byAs`, by AS and address class; nullopt when none is.
[[nodiscard]] std::optional<groupHop> findSharedHop(const groupMember& m, const groupHop& h,
                                                    bool byAs);

// The deepest TTL up to which every answering hop of `a`'s main route is
// shared with some route of `b`, going out from the computer; 0 when even
// the first answering hop is not.
[[nodiscard]] int sharedDepth(const groupMember& a, const groupMember& b);

// The hop of `m`'s main route at `ttl`, or nullopt.
[[nodiscard]] std::optional<groupHop> hopAt(const groupMember& m, int ttl);

}  // namespace tarnd::core
