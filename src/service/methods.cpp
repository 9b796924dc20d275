#include "service/methods.h"

namespace tarnd::service {

void Register(rpc::Server&, core::Engine&) {}

}  // namespace tarnd::service
