// "comments.list", "comments.add", "comments.remove".
#include "core/engine/engine.h"
#include "service/methods_internal.h"

namespace tarnd::service {
namespace {

// Absent parameters are not refused here: the engine gets an empty target and zero times, which
// stand for no bound given. {"from":1000} thus sets a start and leaves the end at zero.
rpc::Result ListComments(core::Engine& engine, std::string_view params) {
  std::string target;
  jtime from, to;
  if (auto r = DecodeParams(params, {{"target", &target}, {"from", &from}, {"to", &to}}); !r) {
    return rpc::Fail(r.error());
  }
  return RecordResult(engine.Comments(target, from.t, to.t));
}

// Without "t" the engine receives the zero time; the current time isn't filled in here. Nor are an
// empty target or text checked before the call.
rpc::Result AddComment(core::Engine& engine, std::string_view params) {
  std::string target, text;
  jtime t;
  if (auto r = DecodeParams(params, {{"target", &target}, {"t", &t}, {"text", &text}}); !r) {
    return rpc::Fail(r.error());
  }
  return RecordResult(engine.AddComment(target, t.t, text));
}

}  // namespace

void RegisterCommentMethods(rpc::Server& server, core::Engine& engine) {
  server.Handle("comments.list", ParamsHandler([&engine](std::string_view params) {
                  return ListComments(engine, params);
                }));
  server.Handle("comments.add", ParamsHandler([&engine](std::string_view params) {
                  return AddComment(engine, params);
                }));
  server.Handle("comments.remove", ParamsHandler([&engine](std::string_view params) -> rpc::Result {
                  std::string id;
                  if (auto r = DecodeParams(params, {{"id", &id}}); !r) return rpc::Fail(r.error());
                  // The reply is {"ok":true}, or the engine's failure with its class and text; an
                  // absent id is passed on as "".
                  return OkResult(engine.RemoveComment(id));
                }));
}

}  // namespace tarnd::service
