// Arbitrary bytes as the whole input of the app's connection to a server
// that carries the engine's method table and the data methods of the
// service (so "data.import" reads bundles), over a fresh memory-only engine
// (no data folder, no prober, host names never looked up). Every method
// must answer or fail cleanly, whatever its parameters: never crash, leak or
// hang.
#include <fcntl.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>

#include "core/engine/engine.h"
#include "core/engine/engine_test_util.h"
#include "rpc/server.h"
#include "service/data_bundle.h"
#include "service/methods.h"

namespace {

const tarnd::WallTime kT0 = tarnd::WallTime(std::chrono::seconds(1'750'000'000));

std::unique_ptr<tarnd::core::Engine> NewEngine() {
  tarnd::core::Options o;
  o.Clock = std::make_shared<tarnd::core::FakeClock>(kT0);
  o.Resolver = std::make_shared<tarnd::core::FakeResolver>();
  o.Async = [](std::function<void()>) {};  // resolution jobs are dropped
  o.Interfaces = [] {
    return tarnd::Expected<std::vector<tarnd::model::Interface>>(
        std::vector<tarnd::model::Interface>{});
  };
  auto e = tarnd::core::Engine::New(std::move(o));
  if (!e) std::abort();
  return std::move(*e);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto engine = NewEngine();
  {
    tarnd::rpc::Server srv;
    tarnd::service::Register(srv, *engine);
    // The engine outlives the server; the methods only borrow it.
    std::shared_ptr<tarnd::core::Engine> borrowed(engine.get(), [](tarnd::core::Engine*) {});
    tarnd::service::RegisterData(srv, borrowed, tarnd::engine::Mode::kService, "", "");
    int p[2];
    if (::pipe2(p, O_CLOEXEC) != 0) std::abort();
    int out = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
    // The input fits the pipe's buffer (inputs are at most a few KiB).
    size_t off = 0;
    while (off < size) {
      ssize_t n = ::write(p[1], data + off, size - off);
      if (n <= 0) std::abort();
      off += static_cast<size_t>(n);
    }
    ::close(p[1]);
    srv.ServeConn(p[0], out, [&] {
      ::close(p[0]);
      ::close(out);
    }, true);
  }  // the server (and every request task) ends before the engine
  return 0;
}
