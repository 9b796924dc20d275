// "diagnose", "export" and "report.make": the diagnosis of one target's
// window, and the window as a file or a connection report. All run without
// the engine lock, in the request's own task.
#include <nlohmann/json.hpp>

#include "core/engine/engine.h"
#include "service/methods_internal.h"

namespace tarnd::service {
namespace {

// The time bounds are decoded into jtime, the type that accepts both milliseconds and RFC 3339
// text, and then copied into the engine's parameters. An absent bound arrives there as the zero
// time.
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

// Works like Diagnose, but for several targets, given by a summary or as a list. Which of these
// and of the time fields are filled is not checked here; the engine gets them as decoded.
rpc::Result DiagnoseGroup(core::Engine& engine, std::string_view params) {
  core::GroupDiagnoseParams p;
  jtime from, to;
  if (auto r = DecodeParams(params, {{"summary", &p.Summary},
                                     {"targets", &p.Targets},
                                     {"from", &from},
                                     {"to", &to},
                                     {"minutes", &p.Minutes},
                                     {"profile", &p.Profile}});
      !r) {
    return rpc::Fail(r.error());
  }
  p.From = from.t;
  p.To = to.t;
  return RecordResult(engine.DiagnoseGroup(p));
}

// FileResult: {"data", "filename", "mime"}.
rpc::Result FileResult(const Expected<core::exportFile>& file) {
  // A failed export or report leaves here as an RPC error with the engine's own text, so `file` is
  // dereferenced only when it holds a value.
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

// Export and Report take their bounds as Unix milliseconds, with 0 for none. The zero time is
// tested first, so an absent bound becomes exactly 0 whatever UnixMillis would make of it.
int64_t MsOrZero(WallTime t) { return IsZero(t) ? int64_t{0} : UnixMillis(t); }

// Here a missing "redact" simply means false, unlike in Report, where it leaves the choice to the
// setting.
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
  return FileResult(engine.Export(target, MsOrZero(from.t), MsOrZero(to.t), format, lost, redact));
}

// "redact" absent or null: the setting decides.
rpc::Result Report(core::Engine& engine, std::string_view params) {
  core::ReportParams p;
  jtime from, to;
  bool redact = false;
  if (auto r = DecodeParams(params, {{"target", &p.Target},
                                     {"from", &from},
                                     {"to", &to},
                                     {"format", &p.Format},
                                     {"redact", &redact},
                                     {"profile", &p.Profile},
                                     {"notes", &p.Notes}});
      !r) {
    return rpc::Fail(r.error());
  }
  // After decoding, `redact` is false both for {} and for {"redact":false}, so the parameters are
  // parsed again to tell the two apart: the first leaves p.Redact unset, the second sets it to
  // false. The parse is told not to throw, because empty parameters pass DecodeParams but are not
  // JSON; they give a discarded value, which is no object.
  nlohmann::json j = nlohmann::json::parse(params, nullptr, false);
  if (j.is_object() && j.contains("redact") && !j["redact"].is_null()) p.Redact = redact;
  p.From = MsOrZero(from.t);
  p.To = MsOrZero(to.t);
  return FileResult(engine.Report(p));
}

}  // namespace

// The handlers capture the engine by reference and own nothing, so each call works on the live
// engine and none of them keeps it alive.
void RegisterDiagnoseMethods(rpc::Server& server, core::Engine& engine) {
  server.Handle("diagnose", ParamsHandler([&engine](std::string_view params) {
                  return Diagnose(engine, params);
                }));
  server.Handle("diagnose.group", ParamsHandler([&engine](std::string_view params) {
                  return DiagnoseGroup(engine, params);
                }));
  server.Handle("export", ParamsHandler([&engine](std::string_view params) {
                  return Export(engine, params);
                }));
  server.Handle("report.make", ParamsHandler([&engine](std::string_view params) {
                  return Report(engine, params);
                }));
}

}  // namespace tarnd::service
