// A writer process killed at arbitrary points while appending: every record
// it had synced must read back whole, the torn tail must be cut quietly, and
// appending must go on after the last intact record.
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <thread>

#include "core/history/history_testing.h"
#include "core/history/rec_file.h"

namespace tarnd::core {
namespace {

using testing::Bytes;
using testing::ReadAll;
using testing::ReadBytes;
using testing::TempDir;

// Record i: its index, then a filler of 1 to ~6000 bytes, and every tenth
// one of up to 80 KB, written past the buffer in one long write that a
// kill can cut short.
Bytes MakeRecord(uint64_t i) {
  size_t filler = 1 + (i * 2654435761u) % (i % 10 == 9 ? 80000 : 6000);
  Bytes b(8 + filler);
  for (int k = 0; k < 8; ++k) b[k] = static_cast<uint8_t>(i >> (8 * k));
  for (size_t j = 0; j < filler; ++j) b[8 + j] = static_cast<uint8_t>(i * 7 + j);
  return b;
}

constexpr uint64_t kSyncEvery = 10;

// Runs in the child: appends records forever (bounded), syncing every few
// and reporting the synced count on `fd`. Never returns.
[[noreturn]] void Writer(const std::string& path, uint64_t first, int fd) {
  auto f = openRecFile(path, RecordKind::kRawSamples);
  if (!f) _exit(2);
  for (uint64_t i = first; i < first + 200000; ++i) {
    if (!(*f)->Append(MakeRecord(i))) _exit(3);
    if ((i + 1) % kSyncEvery == 0) {
      if (!(*f)->Sync()) _exit(4);
      uint64_t synced = i + 1;
      if (write(fd, &synced, sizeof synced) != sizeof synced) _exit(5);
    }
  }
  _exit(0);
}

TEST(RecFileCrash, KilledWriterLosesNothingSynced) {
  TempDir dir;
  std::mt19937 rng(20260101);
  for (int run = 0; run < 20; ++run) {
    SCOPED_TRACE(run);
    // Each run starts from the previous run's file, already reopened once.
    std::string path = dir.File("raw.bin");
    uint64_t have = ReadAll(path, RecordKind::kRawSamples).size();
    if (run % 4 == 0) {
      std::filesystem::remove(path);  // keep the file small
      have = 0;
    }
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      close(fds[0]);
      Writer(path, have, fds[1]);
    }
    close(fds[1]);
    // Let the writer sync a random number of times, then kill it at once,
    // wherever it is.
    int reports = 1 + static_cast<int>(rng() % 6);
    uint64_t synced = have;
    for (int k = 0; k < reports; ++k) {
      pollfd p{.fd = fds[0], .events = POLLIN, .revents = 0};
      ASSERT_EQ(poll(&p, 1, 30000), 1) << "writer went silent";
      uint64_t v = 0;
      ASSERT_EQ(read(fds[0], &v, sizeof v), static_cast<ssize_t>(sizeof v));
      synced = v;
    }
    // A random pause moves the kill off the sync point into the appends
    // that follow; it only spreads the kill points, nothing waits on it.
    std::this_thread::sleep_for(std::chrono::microseconds(rng() % 3000));
    kill(pid, SIGKILL);
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    close(fds[0]);
    ASSERT_TRUE(WIFSIGNALED(status)) << "writer ended on its own: " << status;

    // Readers see an intact prefix that holds at least every synced record.
    std::vector<Bytes> recs = ReadAll(path, RecordKind::kRawSamples);
    ASSERT_GE(recs.size(), synced);
    for (size_t i = 0; i < recs.size(); ++i) ASSERT_EQ(recs[i], MakeRecord(i)) << i;

    // Reopening cuts only a torn tail, quietly, and appending goes on.
    std::vector<std::string> log;
    auto f = openRecFile(path, RecordKind::kRawSamples,
                         {.env = nullptr, .log = [&](LogLevel, std::string_view t) {
                            log.emplace_back(t);
                          }});
    ASSERT_TRUE(f.has_value()) << f.error().message();
    EXPECT_THAT(log, ::testing::IsEmpty());
    EXPECT_EQ((*f)->size(), ReadBytes(path).size());
    ASSERT_TRUE((*f)->Append(MakeRecord(recs.size())).has_value());
    ASSERT_TRUE((*f)->Close().has_value());
    ASSERT_EQ(ReadAll(path, RecordKind::kRawSamples).size(), recs.size() + 1);
  }
  EXPECT_THAT(dir.Names(), ::testing::ElementsAre("raw.bin"));
}

}  // namespace
}  // namespace tarnd::core
