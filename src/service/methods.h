// The engine's RPC method table: every engine operation as a named method
// on an RPC server. Handlers decode their parameters, call one engine
// operation and return its result; failures become the response's error.
//
// The engine must outlive the server's handlers (Setup's cleanup stops the
// server's use of it before the engine goes).
#pragma once

namespace tarnd::rpc {
class Server;
}
namespace tarnd::core {
class Engine;
}

namespace tarnd::service {

// Registers every method of the table on `server`, in the table's order.
void Register(rpc::Server& server, core::Engine& engine);

}  // namespace tarnd::service
