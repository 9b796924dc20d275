// "configs.list", "configs.save", "configs.delete".
#include <algorithm>

#include "core/config/overlay.h"
#include "core/engine/engine.h"
#include "service/methods_internal.h"

namespace tarnd::service {
namespace {

// Saving by overlay: the client sends only the keys it changes, laid over
// the stored configuration with the same id (none: a new one).
rpc::Result SaveConfig(core::Engine& engine, std::string_view params) {
  std::string id;
  if (auto r = DecodeParams(params, {{"id", &id}}); !r) return rpc::Fail(r.error());
  model::Config current;
  // An empty id means a new configuration, so the stored list is not searched and the overlay
  // starts from a default record.
  if (!id.empty()) {
    std::vector<model::Config> configs = engine.Configs();
    auto it = std::find_if(configs.begin(), configs.end(),
                           [&](const model::Config& c) { return c.ID == id; });
    // An id that is not stored is no error here: `current` stays a default record, and the id
    // still reaches the engine because the overlay gets the whole parameter text.
    if (it != configs.end()) current = *it;
  }
  Expected<model::Config> merged = core::overlayJSON(current, params);
  if (!merged) return rpc::Fail(ToRpcError(merged.error()));
  return RecordResult(engine.SaveConfig(std::move(*merged)));
}

}  // namespace

// The handlers hold the engine by reference, so it must outlive every request the server can still
// pass to them.
void RegisterConfigMethods(rpc::Server& server, core::Engine& engine) {
  server.Handle("configs.list", ParamsHandler([&engine](std::string_view) -> rpc::Result {
                  return RecordResult(engine.Configs());
                }));
  server.Handle("configs.save", ParamsHandler([&engine](std::string_view params) {
                  return SaveConfig(engine, params);
                }));
  server.Handle("configs.delete", ParamsHandler([&engine](std::string_view params) -> rpc::Result {
                  std::string id;
                  // Parameters that do not decode end here, before the engine is asked to delete
                  // anything.
                  if (auto r = DecodeParams(params, {{"id", &id}}); !r) return rpc::Fail(r.error());
                  return OkResult(engine.DeleteConfig(id));
                }));
}

}  // namespace tarnd::service
