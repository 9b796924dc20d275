// "trace.get", "timeline.get", "samples.get", "routes.changes", "routes.at":
// the history queries. Each reads the ring and the files without the engine
// lock, so a long query does not hold up recording or other requests.
#include "core/engine/engine.h"
#include "service/methods_internal.h"

namespace tarnd::service {
namespace {

// "focus" is decoded in its wire form and turned into the engine's form by ToFocus; when the key
// is missing, the default focusParam is converted instead.
rpc::Result Trace(core::Engine& engine, std::string_view params) {
  std::string target;
  focusParam focus;
  if (auto r = DecodeParams(params, {{"target", &target}, {"focus", &focus}}); !r) {
    return rpc::Fail(r.error());
  }
  return RecordResult(engine.Trace(target, focus.ToFocus()));
}

rpc::Result Timeline(core::Engine& engine, std::string_view params) {
  std::string target;
  // Both numbers are decoded as 64-bit and go through ClampInt before the engine sees them; absent
  // keys leave 0.
  int64_t ttl = 0, points = 0;
  jtime from, to;
  if (auto r = DecodeParams(params, {{"target", &target},
                                     {"ttl", &ttl},
                                     {"from", &from},
                                     {"to", &to},
                                     {"points", &points}});
      !r) {
    return rpc::Fail(r.error());
  }
  // Mind the order: the point count stands between the two times, so "to" comes last, unlike in
  // the field list above.
  return RecordResult(engine.Timeline(target, ClampInt(ttl), from.t, ClampInt(points), to.t));
}

// The parameters "target", "from" and "to" of the window queries.
struct WindowParams {
  std::string target;
  jtime from, to;
};

// Shared by Samples and RouteChanges, so both take the same keys and report decoding errors alike.
// Absent times stay at jtime's default, and nothing here compares "from" with "to"; an empty range
// is the engine's to refuse.
std::expected<WindowParams, rpc::Error> DecodeWindow(std::string_view params) {
  WindowParams p;
  if (auto r = DecodeParams(params, {{"target", &p.target}, {"from", &p.from}, {"to", &p.to}});
      !r) {
    return std::unexpected(r.error());
  }
  return p;
}

// The error check has to precede the use of `p`, which holds either the decoded window or the RPC
// error. The engine's own failure, such as an unknown target, is turned into an RPC error by
// RecordResult.
rpc::Result Samples(core::Engine& engine, std::string_view params) {
  auto p = DecodeWindow(params);
  if (!p) return rpc::Fail(p.error());
  return RecordResult(engine.Samples(p->target, p->from.t, p->to.t));
}

// Same path as Samples, with the route changes of the window as the result.
rpc::Result RouteChanges(core::Engine& engine, std::string_view params) {
  auto p = DecodeWindow(params);
  if (!p) return rpc::Fail(p.error());
  return RecordResult(engine.RouteChanges(p->target, p->from.t, p->to.t));
}

// Takes one moment "t" instead of a window, hence its own decoding. A moment with no known route
// is a success with an empty list, not an error.
rpc::Result RouteAt(core::Engine& engine, std::string_view params) {
  std::string target;
  jtime t;
  if (auto r = DecodeParams(params, {{"target", &target}, {"t", &t}}); !r) {
    return rpc::Fail(r.error());
  }
  return RecordResult(engine.RouteAt(target, t.t));
}

}  // namespace

// Each handler captures the engine by reference and only forwards the text, so the engine must
// outlive the server's use of them.
void RegisterHistoryMethods(rpc::Server& server, core::Engine& engine) {
  server.Handle("trace.get", ParamsHandler([&engine](std::string_view params) {
                  return Trace(engine, params);
                }));
  server.Handle("timeline.get", ParamsHandler([&engine](std::string_view params) {
                  return Timeline(engine, params);
                }));
  server.Handle("samples.get", ParamsHandler([&engine](std::string_view params) {
                  return Samples(engine, params);
                }));
  server.Handle("routes.changes", ParamsHandler([&engine](std::string_view params) {
                  return RouteChanges(engine, params);
                }));
  server.Handle("routes.at", ParamsHandler([&engine](std::string_view params) {
                  return RouteAt(engine, params);
                }));
}

}  // namespace tarnd::service
