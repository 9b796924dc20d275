// "diagnose" and "export": the diagnosis of one target's window, and the
// window as a file. Both run without the engine lock, in the request's own
// task.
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

// FileResult: {"data", "filename", "mime"}.
rpc::Result Export(core::Engine& engine, std::string_view params) {
  std::string target, format, lost;
  jtime from, to;
  bool redact = false;
  if (auto r = DecodeParams(params, {{"target", &target},
                                     {"from", &from},
                                     {"to", &to},
                                     {"format", &format},
                                     {"lost", &lost},
                                     {"redact", &redact}});
      !r) {
    return rpc::Fail(r.error());
  }
  auto ms = [](WallTime t) { return IsZero(t) ? int64_t{0} : UnixMillis(t); };
  Expected<core::exportFile> file = engine.Export(target, ms(from.t), ms(to.t), format, lost, redact);
  if (!file) return rpc::Fail(ToRpcError(file.error()));
  model::JsonWriter w;
  w.BeginObject();
  w.Key("data");
  w.String(file->data);
  w.Key("filename");
  w.String(file->filename);
  w.Key("mime");
  w.String(file->mime);
  w.EndObject();
  return rpc::RawJson(w.Take());
}

}  // namespace

void RegisterDiagnoseMethods(rpc::Server& server, core::Engine& engine) {
  server.Handle("diagnose", ParamsHandler([&engine](std::string_view params) {
                  return Diagnose(engine, params);
                }));
  server.Handle("export", ParamsHandler([&engine](std::string_view params) {
                  return Export(engine, params);
                }));
}

}  // namespace tarnd::service
