// Plain TCP connections to this machine's own servers, for tests that need
// a raw socket rather than an HTTP or RPC client.
#pragma once

namespace tarnd::test {

// A blocking TCP connection to 127.0.0.1:`port` in the calling thread's
// network namespace; -1 when it is refused. The caller closes it.
int ConnectLoopbackTcp(int port);

}  // namespace tarnd::test
