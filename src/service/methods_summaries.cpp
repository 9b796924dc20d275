// "summaries.list", "summaries.save", "summaries.delete", "summary.get".
#include <algorithm>

#include "core/config/overlay.h"
#include "core/engine/engine.h"
#include "service/methods_internal.h"

namespace tarnd::service {
namespace {

// Saving by overlay: the keys sent are laid over the stored summary with the
// same id. A summary that shows every target is never the starting point
// (its listed members are generated), so its edit starts from nothing.
rpc::Result SaveSummary(core::Engine& engine, std::string_view params) {
  std::string id;
  if (auto r = DecodeParams(params, {{"id", &id}}); !r) return rpc::Fail(r.error());
  model::Summary current;
  if (!id.empty()) {
    for (model::Summary& s : engine.Summaries()) {
      if (s.ID == id && !s.All) current = std::move(s);
    }
  }
  Expected<model::Summary> merged = core::overlayJSON(current, params);
  if (!merged) return rpc::Fail(ToRpcError(merged.error()));
  return RecordResult(engine.SaveSummary(std::move(*merged)));
}

rpc::Result GetSummary(core::Engine& engine, std::string_view params) {
  std::string id;
  focusParam focus;
  if (auto r = DecodeParams(params, {{"id", &id}, {"focus", &focus}}); !r) {
    return rpc::Fail(r.error());
  }
  return RecordResult(engine.SummaryGet(id, focus.ToFocus()));
}

}  // namespace

void RegisterSummaryMethods(rpc::Server& server, core::Engine& engine) {
  server.Handle("summaries.list", ParamsHandler([&engine](std::string_view) -> rpc::Result {
                  return RecordResult(engine.Summaries());
                }));
  server.Handle("summaries.save", ParamsHandler([&engine](std::string_view params) {
                  return SaveSummary(engine, params);
                }));
  server.Handle("summaries.delete", ParamsHandler([&engine](std::string_view params) -> rpc::Result {
                  std::string id;
                  if (auto r = DecodeParams(params, {{"id", &id}}); !r) return rpc::Fail(r.error());
                  return OkResult(engine.DeleteSummary(id));
                }));
  server.Handle("summary.get", ParamsHandler([&engine](std::string_view params) {
                  return GetSummary(engine, params);
                }));
}

}  // namespace tarnd::service
