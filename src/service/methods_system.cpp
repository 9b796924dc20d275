// "interfaces.list" and "quality.profiles".
#include "core/engine/engine.h"
#include "core/stats/quality.h"
#include "model/json_writer.h"
#include "service/methods_internal.h"

namespace tarnd::service {

// The list is asked of the engine on each request, unlike the fixed profiles below.
void RegisterInterfaceMethods(rpc::Server& server, core::Engine& engine) {
  server.Handle("interfaces.list", ParamsHandler([&engine](std::string_view) -> rpc::Result {
                  return RecordResult(engine.InterfacesList());
                }));
}

// Needs no engine, as the profiles come from a free function.
void RegisterQualityMethods(rpc::Server& server) {
  // The list is fixed, so its text is made once.
  model::JsonWriter w;
  w.BeginArray();
  for (const core::QualityProfile& p : core::QualityProfiles()) core::WriteJson(w, p);
  w.EndArray();
  server.Handle("quality.profiles",
                ParamsHandler([text = w.Take()](std::string_view) -> rpc::Result {
                  return rpc::RawJson(text);
                }));
}

}  // namespace tarnd::service
