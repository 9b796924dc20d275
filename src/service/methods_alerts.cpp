// "alerts.list", "alerts.save", "alerts.delete", "alerts.attach",
// "alerts.events", "alerts.state".
#include <algorithm>

#include "core/alerts/definition.h"
#include "core/config/overlay.h"
#include "core/engine/engine.h"
#include "service/methods_internal.h"

namespace tarnd::service {
namespace {

// Saving by overlay: the keys sent are laid over the stored alert with the
// same id (none: a new alert); masked secrets come back from the stored
// alert, or for a copy from the one named by "copyOf".
rpc::Result SaveAlert(core::Engine& engine, std::string_view params) {
  std::string id, copyOf;
  if (auto r = DecodeParams(params, {{"id", &id}, {"copyOf", &copyOf}}); !r) {
    return rpc::Fail(r.error());
  }
  model::Alert current;
  if (!id.empty()) {
    if (Expected<model::Alert> stored = engine.AlertByID(id)) current = std::move(*stored);
  }
  Expected<model::Alert> merged = core::overlayJSON(current, params);
  if (!merged) return rpc::Fail(ToRpcError(merged.error()));
  model::Alert restored = engine.UnmaskAlertFrom(merged->ID.empty() ? copyOf : merged->ID, *merged);
  Expected<model::Alert> saved = engine.SaveAlert(std::move(restored));
  if (!saved) return rpc::Fail(ToRpcError(saved.error()));
  return RecordResult(core::maskAlert(*saved));
}

rpc::Result AttachAlert(core::Engine& engine, std::string_view params) {
  std::string alert;
  std::vector<std::string> targets;
  bool attach = true;
  if (auto r = DecodeParams(params, {{"alert", &alert}, {"targets", &targets}, {"attach", &attach}});
      !r) {
    return rpc::Fail(r.error());
  }
  Expected<int> n = engine.AttachAlert(alert, targets, attach);
  if (!n) return rpc::Fail(ToRpcError(n.error()));
  return CountResult("changed", *n);
}

}  // namespace

void RegisterAlertMethods(rpc::Server& server, core::Engine& engine) {
  server.Handle("alerts.list", ParamsHandler([&engine](std::string_view) -> rpc::Result {
                  return RecordResult(engine.Alerts());
                }));
  server.Handle("alerts.save", ParamsHandler([&engine](std::string_view params) {
                  return SaveAlert(engine, params);
                }));
  server.Handle("alerts.delete", ParamsHandler([&engine](std::string_view params) -> rpc::Result {
                  std::string id;
                  if (auto r = DecodeParams(params, {{"id", &id}}); !r) return rpc::Fail(r.error());
                  return OkResult(engine.DeleteAlert(id));
                }));
  server.Handle("alerts.attach", ParamsHandler([&engine](std::string_view params) {
                  return AttachAlert(engine, params);
                }));
  server.Handle("alerts.events", ParamsHandler([&engine](std::string_view params) -> rpc::Result {
                  jtime after;
                  int64_t limit = 0;
                  if (auto r = DecodeParams(params, {{"after", &after}, {"limit", &limit}}); !r) {
                    return rpc::Fail(r.error());
                  }
                  return RecordResult(engine.AlertEvents(after.t, limit));
                }));
  server.Handle("alerts.state", ParamsHandler([&engine](std::string_view) -> rpc::Result {
                  return rpc::RawJson(core::ToJson(engine.AlertStates()));
                }));
}

}  // namespace tarnd::service
