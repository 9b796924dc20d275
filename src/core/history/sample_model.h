// toModel: a recorded round in the form the queries, exports and the RPC
// layer hand out (model::Sample), with hop addresses filled in from the
// round's own addresses or, failing those, from its route.
#pragma once

#include "core/history/sample.h"
#include "core/stats/trace_stats.h"
#include "model/sample.h"

namespace tarnd::core {

// `routes` may be empty (no route table): addresses then come from the
// round alone. A hop's IP is the round's own address for its TTL; else, for
// an answered or late hop with a known route, the route's destination (a
// final-only round's destination hop) or the route's address at that TTL;
// else, for such a destination hop, the route's destination.
model::Sample toModel(const csample& cs, const RouteLookup& routes);

}  // namespace tarnd::core
