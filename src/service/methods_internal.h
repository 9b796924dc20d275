// Internal to the method table: the per-concern registration functions
// (one source file each) and the helpers every handler uses to turn an
// engine result into an RPC result.
// Included only by the method sources, hence the full JSON header.
#pragma once

#include <nlohmann/json.hpp>

#include <string_view>
#include <utility>

#include "base/error.h"
#include "model/codec.h"
#include "rpc/message.h"
#include "rpc/server.h"
#include "service/method_params.h"

namespace tarnd::core {
class Engine;
}

namespace tarnd::service {

// In the order of the method table.
void RegisterStatusMethods(rpc::Server& server, core::Engine& engine);    // methods_status.cpp
void RegisterConfigMethods(rpc::Server& server, core::Engine& engine);    // methods_configs.cpp
void RegisterTargetMethods(rpc::Server& server, core::Engine& engine);    // methods_targets.cpp
void RegisterHistoryMethods(rpc::Server& server, core::Engine& engine);   // methods_history.cpp
void RegisterCommentMethods(rpc::Server& server, core::Engine& engine);   // methods_comments.cpp
void RegisterSummaryMethods(rpc::Server& server, core::Engine& engine);   // methods_summaries.cpp
void RegisterAlertMethods(rpc::Server& server, core::Engine& engine);     // methods_alerts.cpp
void RegisterDiagnoseMethods(rpc::Server& server, core::Engine& engine);  // methods_diagnose.cpp
void RegisterNameMethods(rpc::Server& server, core::Engine& engine);      // methods_names.cpp
void RegisterInterfaceMethods(rpc::Server& server, core::Engine& engine); // methods_system.cpp
void RegisterQualityMethods(rpc::Server& server);                         // methods_system.cpp

// A handler that needs only the parameters' text.
template <typename F>
rpc::Handler ParamsHandler(F f) {
  return [f = std::move(f)](const Context&, rpc::Conn&, std::string_view params) {
    return f(params);
  };
}

// The result for a record or a list of records: its JSON text, sent as it is.
template <typename T>
rpc::Result RecordResult(const T& value) {
  return rpc::RawJson(model::ToJson(value));
}

// The result of an engine operation that returns a record.
template <typename T>
rpc::Result RecordResult(const Expected<T>& value) {
  if (!value) return rpc::Fail(ToRpcError(value.error()));
  return RecordResult(*value);
}

// {"ok": true}, or the operation's failure.
rpc::Result OkResult(const Expected<void>& r);

// {"<key>": n}.
rpc::Result CountResult(std::string_view key, int64_t n);

}  // namespace tarnd::service
