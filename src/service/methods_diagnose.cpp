// "diagnose": the diagnosis of one target's window. The analysis runs
// without the engine lock, in the request's own task.
#include "core/engine/engine.h"
#include "service/methods_internal.h"

namespace tarnd::service {
namespace {

rpc::Result Diagnose(core::Engine& engine, std::string_view params) {
  core::DiagnoseParams p;
  jtime from, to;
  if (auto r = DecodeParams(params, {{"target", &p.Target},
                                     {"from", &from},
                                     {"to", &to},
                                     {"profile", &p.Profile}});
      !r) {
    return rpc::Fail(r.error());
  }
  p.From = from.t;
  p.To = to.t;
  return RecordResult(engine.Diagnose(p));
}

}  // namespace

void RegisterDiagnoseMethods(rpc::Server& server, core::Engine& engine) {
  server.Handle("diagnose", ParamsHandler([&engine](std::string_view params) {
                  return Diagnose(engine, params);
                }));
}

}  // namespace tarnd::service
