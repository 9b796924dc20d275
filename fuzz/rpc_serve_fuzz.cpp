// Arbitrary bytes as the whole input of one connection: the first byte picks
// a trusted (app) or an untrusted (socket) connection. The server must never
// crash, leak or hang, whatever the lines, limits and methods.
#include <fcntl.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <stdexcept>

#include <nlohmann/json.hpp>

#include "rpc/server.h"

namespace {

tarnd::rpc::Server& TheServer() {
  static auto* srv = [] {
    auto* s = new tarnd::rpc::Server();
    s->Token = [] { return std::string(64, 'a'); };
    s->Info = [] { return nlohmann::ordered_json{{"name", "fuzz"}}; };
    s->Handle("echo", [](const tarnd::Context&, tarnd::rpc::Conn&, std::string_view p)
                          -> tarnd::rpc::Result { return nlohmann::ordered_json::parse(p); });
    s->Handle("throw", [](const tarnd::Context&, tarnd::rpc::Conn&, std::string_view)
                           -> tarnd::rpc::Result { throw std::logic_error("fuzz"); });
    return s;
  }();
  return *srv;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  bool trusted = data[0] & 1;
  int p[2];
  if (::pipe2(p, O_CLOEXEC) != 0) std::abort();
  int out = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
  // The input fits the pipe's buffer (inputs are at most a few KiB).
  size_t off = 1;
  while (off < size) {
    ssize_t n = ::write(p[1], data + off, size - off);
    if (n <= 0) std::abort();
    off += static_cast<size_t>(n);
  }
  ::close(p[1]);
  TheServer().ServeConn(p[0], out, [&] {
    ::close(p[0]);
    ::close(out);
  }, trusted);
  return 0;
}
