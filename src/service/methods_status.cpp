// "status.get", "settings.get", "settings.set", "metrics.get".
#include "core/config/settings_patch.h"
#include "core/engine/engine.h"
#include "core/engine/status.h"
#include "service/methods_internal.h"

namespace tarnd::service {

void RegisterStatusMethods(rpc::Server& server, core::Engine& engine) {
  server.Handle("status.get", ParamsHandler([&engine](std::string_view) -> rpc::Result {
                  return rpc::RawJson(core::ToJson(engine.GetStatus()));
                }));
  // The mail password never leaves the engine: a stored one is handed out
  // as the mask, which means "unchanged" when it comes back.
  server.Handle("settings.get", ParamsHandler([&engine](std::string_view) -> rpc::Result {
                  return RecordResult(core::MaskedSettings(engine.Settings()));
                }));
  server.Handle("settings.set", ParamsHandler([&engine](std::string_view params) -> rpc::Result {
                  // Blank parameters change nothing, like an empty object.
                  bool blank = params.find_first_not_of(" \t\r\n") == std::string_view::npos;
                  Expected<model::Settings> s = engine.SetSettings(blank ? "{}" : params);
                  if (!s) return rpc::Fail(ToRpcError(s.error()));
                  return RecordResult(core::MaskedSettings(*s));
                }));
  server.Handle("metrics.get", ParamsHandler([&engine](std::string_view) -> rpc::Result {
                  nlohmann::ordered_json r;
                  r["text"] = engine.Metrics();
                  return r;
                }));
}

}  // namespace tarnd::service
