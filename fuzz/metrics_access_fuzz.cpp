// The metrics endpoint's access rules over any Host header and remote
// address: never a crash, a reply only of the known statuses, the text only
// for a loopback host; and a label value escaped so that no raw line feed
// or unescaped quote survives.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "core/metrics/access.h"
#include "core/metrics/prom_text.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view in(reinterpret_cast<const char*>(data), size);
  size_t cut = in.find('\0');
  std::string host(in.substr(0, cut));
  std::string remote(cut == std::string_view::npos ? "" : in.substr(cut + 1));
  tarnd::core::MetricsRequest req{"GET", remote, host, false};
  auto reply = tarnd::core::ServeMetrics(req, [] { return std::string("ok"); });
  if (reply.status != 200 && reply.status != 403 && reply.status != 421) std::abort();
  if (reply.status == 200 && !tarnd::core::isLoopbackHost(tarnd::core::hostOnly(host))) {
    std::abort();
  }
  std::string label = tarnd::core::promLabel(in);
  if (label.find('\n') != std::string::npos) std::abort();
  for (size_t i = 0; i < label.size(); ++i) {
    if (label[i] == '\\') {
      ++i;  // an escape pair
    } else if (label[i] == '"') {
      std::abort();
    }
  }
  return 0;
}
