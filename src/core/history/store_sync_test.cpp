#include "core/history/store_sync.h"

#include <gtest/gtest.h>

#include <cerrno>

#include "core/history/fault_file_env.h"
#include "core/history/history_testing.h"
#include "core/history/store_testing.h"

namespace tarnd::core {
namespace {

using namespace testing;

// Stores over one FaultFileEnv that counts the syncs of single files.
struct Stores {
  TempDir tmp;
  FaultFileEnv env;
  int fileSyncs = 0;
  std::vector<std::shared_ptr<tstore>> all;

  explicit Stores(int n) {
    env.inject = [this](FileOp op, const std::string& path) -> std::optional<int> {
      if (op != FileOp::kSync) return std::nullopt;
      if (path.ends_with(".bin")) {
        ++fileSyncs;
        return fileFails;
      }
      return fsFails;
    };
    for (int i = 0; i < n; ++i) {
      TStoreOptions o;
      o.env = &env;
      auto st = openTStore(tmp.File("targets/t" + std::to_string(i)), o);
      EXPECT_TRUE(st.has_value());
      all.push_back(std::shared_ptr<tstore>(std::move(*st)));
    }
  }
  // The rounds of store i as a fresh reader finds them in its file.
  size_t onFile(int i) {
    size_t n = 0;
    auto r = readRecords(all[i]->dir() + "/" + rawName(kJan1), RecordKind::kRawSamples,
                         [&](std::span<const uint8_t>) { return ++n, true; });
    EXPECT_TRUE(r.has_value());
    return n;
  }

  std::optional<int> fileFails, fsFails;
};

TEST(SyncStores, OneFileSystemSyncCoversEveryRoundAppendedBefore) {
  Stores s(3);
  for (int i = 0; i < 3; ++i) {
    s.all[i]->appendSample(Round(kJan1 + 1000));
    s.all[i]->appendSample(Round(kJan1 + 3500));
  }
  // At the moment of the file system sync every round is in its file.
  std::vector<size_t> seen;
  s.env.on_fs_sync = [&](const std::string&) {
    seen.clear();
    for (int i = 0; i < 3; ++i) seen.push_back(s.onFile(i));
  };
  syncStores(s.all);
  EXPECT_EQ(s.env.fs_syncs, 1);
  EXPECT_EQ(s.fileSyncs, 0);
  EXPECT_EQ(seen, (std::vector<size_t>{2, 2, 2}));

  // Nothing appended since: nothing to sync. One store appended to: one
  // more sync of the file system, which finds its new round in the file.
  syncStores(s.all);
  EXPECT_EQ(s.env.fs_syncs, 1);
  s.all[1]->appendSample(Round(kJan1 + 6000));
  syncStores(s.all);
  EXPECT_EQ(s.env.fs_syncs, 2);
  EXPECT_EQ(seen, (std::vector<size_t>{2, 3, 2}));
  EXPECT_EQ(s.fileSyncs, 0);
}

TEST(SyncStores, RoundAppendedDuringTheSyncWaitsForTheNext) {
  Stores s(1);
  tstore& st = *s.all[0];
  st.appendSample(Round(kJan1 + 1000));
  tstore::syncMark mark = st.flushForSync();
  ASSERT_TRUE(mark.any);
  st.appendSample(Round(kJan1 + 3500));  // after the flush, before the marking
  st.markSynced(mark);
  size_t seen = 0;
  s.env.on_fs_sync = [&](const std::string&) { seen = s.onFile(0); };
  syncStores(s.all);
  EXPECT_EQ(s.env.fs_syncs, 1);
  EXPECT_EQ(seen, 2u);
}

TEST(SyncStores, FailedFileSystemSyncFallsBackToEveryFile) {
  struct Case {
    const char* name;
    std::optional<int> fileFails;
    const char* failure;  // part of every store's failure text
  };
  for (const Case& c : {Case{"files sync", std::nullopt, ""}, Case{"files fail too", ENOSPC, "sync"}}) {
    SCOPED_TRACE(c.name);
    Stores s(2);
    s.fsFails = EIO;
    s.fileFails = c.fileFails;
    for (auto& st : s.all) st->appendSample(Round(kJan1 + 1000));
    syncStores(s.all);
    EXPECT_EQ(s.env.fs_syncs, 1);
    EXPECT_EQ(s.fileSyncs, 2);  // the raw file of each store
    for (int i = 0; i < 2; ++i) {
      EXPECT_EQ(s.onFile(i), 1u);
      std::string f = s.all[i]->failure();
      if (*c.failure == '\0')
        EXPECT_EQ(f, "");
      else
        EXPECT_NE(f.find(c.failure), std::string::npos) << f;
    }
  }
}

}  // namespace
}  // namespace tarnd::core
