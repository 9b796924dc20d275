// The export entry: the window loaded like a diagnosis' (without the
// analysis), then written in the chosen format without the lock.
#include "core/engine/engine.h"

namespace tarnd::core {

Expected<core::exportFile> Engine::Export(const std::string& id, int64_t from, int64_t to,
                                          std::string_view format, std::string_view lost,
                                          bool redact) {
  Expected<core::exportData> data = exportData(id, from, to, false);
  if (!data) return Fail(data.error());
  exportSource src;
  {
    std::lock_guard lock(mu_);
    src.network = network_;
  }
  src.data = &*data;
  src.version = opt_.Version;
  src.lost = std::string(lost);
  // Route hops carry names and AS data so that a recording read back
  // attributes the hops to their owners as the live target does.
  src.info = [this](const IpAddr& ip) { return diagInfoOf(ip); };
  return makeExport(src, format, redact);
}

}  // namespace tarnd::core
