#include "core/history/store_sync.h"

#include <algorithm>
#include <string>
#include <utility>
#include <vector>

namespace tarnd::core {

void syncStores(std::span<const std::shared_ptr<tstore>> stores) {
  struct fileSystemGroup {
    FileEnv* env;
    uint64_t fs;
    std::vector<std::pair<tstore*, tstore::syncMark>> marks;
  };
  std::vector<fileSystemGroup> groups;  // usually one: every folder under the data folder
  for (const std::shared_ptr<tstore>& st : stores) {
    if (!st || !st->persistent()) continue;
    std::optional<uint64_t> fs = st->fileSystem();
    if (!fs) {
      st->sync();
      continue;
    }
    tstore::syncMark mark = st->flushForSync();
    if (!mark.any) continue;
    auto g = std::find_if(groups.begin(), groups.end(),
                          [&](const fileSystemGroup& x) { return x.env == st->env() && x.fs == *fs; });
    if (g == groups.end()) {
      g = groups.insert(groups.end(), {st->env(), *fs, {}});
      g->marks.reserve(stores.size());  // thousands of marks: no regrowth
    }
    g->marks.emplace_back(st.get(), mark);
  }
  for (fileSystemGroup& g : groups) {
    // Any member's folder names the file system; the first that still
    // exists does (a target removed meanwhile takes its folder along).
    bool synced = false;
    for (auto& [st, mark] : g.marks) {
      if (!g.env->Exists(st->dir())) continue;
      synced = g.env->SyncFileSystem(st->dir()).has_value();
      break;
    }
    for (auto& [st, mark] : g.marks) {
      if (synced)
        st->markSynced(mark);
      else
        st->sync();
    }
  }
}

}  // namespace tarnd::core
