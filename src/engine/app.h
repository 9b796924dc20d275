// The application description that the process frame turns into run modes.
//
// The frame knows nothing of tracing: everything specific enters through App
// (its Setup builds the engine on an RPC server; its Commands are the terminal
// commands). Spec describes the background service and derives its paths.
#pragma once

#include <functional>
#include <map>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/error.h"

namespace tarnd::rpc {
class Server;
}

namespace tarnd::engine {

// The service description; every service path is derived from Label.
struct Spec {
  std::string Name;         // short product identifier
  std::string Label;        // service label
  std::string DisplayName;
  std::string Description;
  std::vector<std::string> Args;  // how the service manager starts the installed engine
};

enum class Mode : int {
  kChild = 0,    // child of the app: standard input/output, trusted connection
  kService = 1,  // background service: Unix socket, clients must authenticate
};

// Cleanup returned by Setup; runs before the process exits. May be empty.
using Cleanup = std::function<void()>;
using SetupFunc = std::function<Expected<Cleanup>(const Context&, rpc::Server&, Mode)>;
using CommandFunc = std::function<int(const std::vector<std::string>& args)>;

struct App {
  Spec spec;
  std::string Program;  // the executable's name; the frame's usage lines begin with it
  std::string Name;   // display name, printed by version and usage
  std::string Usage;  // application usage text, printed after the frame's
  SetupFunc Setup;    // may be empty
  std::map<std::string, CommandFunc> Commands;
};

}  // namespace tarnd::engine
