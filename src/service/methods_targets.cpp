// "targets.list", "targets.get", "targets.add", "targets.update",
// "targets.remove", "targets.pause", "targets.reset", "targets.import",
// "targets.export".
#include "core/config/overlay.h"
#include "core/engine/engine.h"
#include "core/engine/errors.h"
#include "model/json_writer.h"
#include "service/methods_internal.h"

namespace tarnd::service {
namespace {

// Searches the engine's target states rather than calling GetTarget, so the answer has the same
// form as an entry of "targets.list". An empty id takes the same path and ends as not found unless
// a target matches it.
rpc::Result GetTarget(core::Engine& engine, std::string_view params) {
  std::string id;
  if (auto r = DecodeParams(params, {{"id", &id}}); !r) return rpc::Fail(r.error());
  for (const model::TargetState& t : engine.Targets()) {
    if (t.ID == id) return RecordResult(t);
  }
  return rpc::Fail(rpc::Errorf(rpc::kCodeNotFound, "no target {}", id));
}

// The field list points into `p`, so decoding fills the engine's parameter struct directly; keys
// not sent keep the struct's defaults.
rpc::Result AddTarget(core::Engine& engine, std::string_view params) {
  core::AddParams p;
  if (auto r = DecodeParams(params, AddParamFields(p)); !r) return rpc::Fail(r.error());
  return RecordResult(engine.AddTarget(p));
}

// Saving by overlay over the target's current record; an unknown id ends in
// the engine's "no target <id>".
rpc::Result UpdateTarget(core::Engine& engine, std::string_view params) {
  std::string id;
  if (auto r = DecodeParams(params, {{"id", &id}}); !r) return rpc::Fail(r.error());
  model::Target current;
  if (!id.empty()) {
    // A failed lookup is passed over on purpose: `current` stays a default record, the overlay
    // adds the id from the parameters, and the engine's update then reports it.
    if (Expected<model::Target> t = engine.GetTarget(id)) current = std::move(*t);
  }
  // Laid over the stored record, {"id": X, "label": "Lab"} changes the label and keeps the rest.
  Expected<model::Target> merged = core::overlayJSON(current, params);
  if (!merged) return rpc::Fail(ToRpcError(merged.error()));
  return RecordResult(engine.UpdateTarget(*merged));
}

// "ids" with "id" appended when it is given.
struct IdsParams {
  std::vector<std::string> ids;
  std::string id;

  // Appends without looking for duplicates: ids [a, b] with id c gives [a, b, c], and with id a
  // gives [a, b, a]. An empty id adds nothing, so a request with neither key yields an empty list.
  std::vector<std::string> all() const {
    std::vector<std::string> out = ids;
    if (!id.empty()) out.push_back(id);
    return out;
  }
};

rpc::Result RemoveTargets(core::Engine& engine, std::string_view params) {
  IdsParams p;
  // Purging has to be asked for; without the key, false goes to the engine.
  bool purge = false;
  if (auto r = DecodeParams(params, {{"ids", &p.ids}, {"id", &p.id}, {"purge", &purge}}); !r) {
    return rpc::Fail(r.error());
  }
  // The answer carries the engine's count, not the number of ids sent.
  return CountResult("removed", engine.RemoveTargets(p.all(), purge));
}

rpc::Result PauseTargets(core::Engine& engine, std::string_view params) {
  IdsParams p;
  // The same method pauses and resumes: "paused" false or absent passes false.
  bool paused = false;
  if (auto r = DecodeParams(params, {{"ids", &p.ids}, {"id", &p.id}, {"paused", &paused}}); !r) {
    return rpc::Fail(r.error());
  }
  return CountResult("changed", engine.PauseTargets(p.all(), paused));
}

// Both keys are written even when their lists are empty, so a client can read them without
// checking. Each error gives the line number, the line's text and the reason.
void WriteImportResult(model::JsonWriter& w, const core::ImportResult& r) {
  w.BeginObject();
  w.Key("added");
  model::WriteJson(w, r.Added);
  w.Key("errors");
  w.BeginArray();
  for (const core::ImportError& e : r.Errors) {
    w.BeginObject();
    w.Key("line");
    w.Int(e.Line);
    w.Key("text");
    w.String(e.Text);
    w.Key("error");
    w.String(e.Error);
    w.EndObject();
  }
  w.EndArray();
  w.EndObject();
}

// The text's lines are added with the other keys as the defaults of every
// line.
rpc::Result ImportTargets(core::Engine& engine, std::string_view params) {
  core::AddParams defaults;
  std::string text;
  // The fields hold pointers into `defaults`, which must therefore stay in place until decoding is
  // done.
  std::vector<ParamField> fields = AddParamFields(defaults);
  // "text" joins the fields of "targets.add", so one decoding reads both the lines and their
  // defaults.
  fields.push_back({"text", &text});
  if (auto r = DecodeParams(params, fields); !r) return rpc::Fail(r.error());
  // Lines that cannot be added do not fail the request; they come back under "errors" beside the
  // targets that were added. Only parameters that do not decode fail it as a whole, before any
  // line is read.
  core::ImportResult result = engine.ImportTargets(text, defaults);
  model::JsonWriter w;
  WriteImportResult(w, result);
  return rpc::RawJson(w.str());
}

// The exported text is wrapped as a JSON string under "text", the same key that ImportTargets
// reads, and the writer escapes its line breaks.
rpc::Result ExportTargets(core::Engine& engine) {
  model::JsonWriter w;
  w.BeginObject();
  w.Key("text");
  w.String(engine.ExportTargets());
  w.EndObject();
  return rpc::RawJson(w.str());
}

}  // namespace

// As the handlers capture the engine by reference, it must outlive them. "targets.list" and
// "targets.export" ignore their parameters.
void RegisterTargetMethods(rpc::Server& server, core::Engine& engine) {
  server.Handle("targets.list", ParamsHandler([&engine](std::string_view) -> rpc::Result {
                  return RecordResult(engine.Targets());
                }));
  server.Handle("targets.get", ParamsHandler([&engine](std::string_view params) {
                  return GetTarget(engine, params);
                }));
  server.Handle("targets.add", ParamsHandler([&engine](std::string_view params) {
                  return AddTarget(engine, params);
                }));
  server.Handle("targets.update", ParamsHandler([&engine](std::string_view params) {
                  return UpdateTarget(engine, params);
                }));
  server.Handle("targets.remove", ParamsHandler([&engine](std::string_view params) {
                  return RemoveTargets(engine, params);
                }));
  server.Handle("targets.pause", ParamsHandler([&engine](std::string_view params) {
                  return PauseTargets(engine, params);
                }));
  server.Handle("targets.reset", ParamsHandler([&engine](std::string_view params) -> rpc::Result {
                  std::string id;
                  if (auto r = DecodeParams(params, {{"id", &id}}); !r) return rpc::Fail(r.error());
                  // Gives {"ok": true} or the engine's error, since a reset has no record to
                  // return.
                  return OkResult(engine.ResetTarget(id));
                }));
  server.Handle("targets.import", ParamsHandler([&engine](std::string_view params) {
                  return ImportTargets(engine, params);
                }));
  server.Handle("targets.export", ParamsHandler([&engine](std::string_view) {
                  return ExportTargets(engine);
                }));
}

}  // namespace tarnd::service
