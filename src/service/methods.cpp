#include "service/methods.h"

#include <string>

#include "model/json_writer.h"
#include "service/methods_internal.h"

namespace tarnd::service {

void Register(rpc::Server& server, core::Engine& engine) {
  // The table's order. Methods of subsystems this engine does not have
  // (hop names, alert tests, exports, reports, look-ups,
  // message templates, metrics) are not registered: calling them is
  // "UNKNOWN_METHOD", which the app tells apart from a failure.
  RegisterStatusMethods(server, engine);     // status.get, settings.get, settings.set, metrics.get
  RegisterConfigMethods(server, engine);     // configs.*
  RegisterTargetMethods(server, engine);     // targets.*
  RegisterHistoryMethods(server, engine);    // trace.get, timeline.get, samples.get, routes.*
  RegisterCommentMethods(server, engine);    // comments.*
  RegisterSummaryMethods(server, engine);    // summaries.*, summary.get
  RegisterAlertMethods(server, engine);      // alerts.list, save, delete, attach, events, state, test; templates.variables
  RegisterDiagnoseMethods(server, engine);   // diagnose, export
  RegisterNameMethods(server, engine);       // hops.alias, hops.resolve, lookup
  RegisterInterfaceMethods(server, engine);  // interfaces.list
  RegisterQualityMethods(server);            // quality.profiles
}

rpc::Result OkResult(const Expected<void>& r) {
  if (!r) return rpc::Fail(ToRpcError(r.error()));
  return rpc::RawJson(R"({"ok":true})");
}

rpc::Result CountResult(std::string_view key, int64_t n) {
  model::JsonWriter w;
  w.BeginObject();
  w.Key(key);
  w.Int(n);
  w.EndObject();
  return rpc::RawJson(w.str());
}

}  // namespace tarnd::service
