// FaultFileEnv: a FileEnv for tests that passes every call to a real one
// unless its `inject` hook names an errno for that call. A failed write
// first lets half of its bytes land, as a full disk or a crash would.
// The clock is fixed and settable; syncs can be skipped. Not thread-safe: one test thread.
#pragma once

#include <cerrno>
#include <cstring>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include <fmt/format.h>

#include "core/history/file_env.h"

namespace tarnd::core {

enum class FileOp { kOpen, kRead, kWrite, kTruncate, kSync, kClose, kRename, kRemove };

class FaultFileEnv final : public FileEnv {
 public:
  using Inject = std::function<std::optional<int>(FileOp op, const std::string& path)>;

  explicit FaultFileEnv(FileEnv* base = DefaultFileEnv()) : base_(base) {}

  Inject inject;             // nullptr: no faults
  int64_t now = 1700000000;  // NowUnixSeconds()
  bool skip_sync = false;    // Sync() succeeds without forcing data out (fast tests)

  Expected<std::unique_ptr<RecordFileHandle>> OpenRead(const std::string& path) override {
    if (auto e = Check(FileOp::kOpen, path)) return Fail(Err("open", path, *e));
    return Wrap(path, base_->OpenRead(path));
  }
  Expected<std::unique_ptr<RecordFileHandle>> OpenReadWrite(const std::string& path) override {
    if (auto e = Check(FileOp::kOpen, path)) return Fail(Err("open", path, *e));
    return Wrap(path, base_->OpenReadWrite(path));
  }
  Expected<std::unique_ptr<RecordFileHandle>> CreateNew(const std::string& path) override {
    if (auto e = Check(FileOp::kOpen, path)) return Fail(Err("open", path, *e));
    return Wrap(path, base_->CreateNew(path));
  }
  Expected<void> Rename(const std::string& from, const std::string& to) override {
    if (auto e = Check(FileOp::kRename, from)) return Fail(Err("rename", from, *e));
    return base_->Rename(from, to);
  }
  Expected<void> Remove(const std::string& path) override {
    if (auto e = Check(FileOp::kRemove, path)) return Fail(Err("remove", path, *e));
    return base_->Remove(path);
  }
  bool Exists(const std::string& path) override { return base_->Exists(path); }
  int64_t NowUnixSeconds() override { return now; }
  Expected<uint64_t> FileSystemOf(const std::string& path) override { return base_->FileSystemOf(path); }
  // A sync of the whole file system is a kSync on the folder named.
  Expected<void> SyncFileSystem(const std::string& path) override {
    ++fs_syncs;
    if (on_fs_sync) on_fs_sync(path);
    if (auto e = Check(FileOp::kSync, path)) return Fail(Err("sync", path, *e));
    if (skip_sync) return {};
    return base_->SyncFileSystem(path);
  }
  int fs_syncs = 0;                                      // SyncFileSystem calls
  std::function<void(const std::string&)> on_fs_sync;  // called first by SyncFileSystem

 private:
  class Handle final : public RecordFileHandle {
   public:
    Handle(FaultFileEnv* env, std::string path, std::unique_ptr<RecordFileHandle> f)
        : env_(env), path_(std::move(path)), f_(std::move(f)) {}
    Expected<uint64_t> Size() override { return f_->Size(); }
    Expected<size_t> ReadAt(uint64_t offset, std::span<uint8_t> dst) override {
      if (auto e = env_->Check(FileOp::kRead, path_)) return Fail(Err("read", path_, *e));
      return f_->ReadAt(offset, dst);
    }
    Expected<void> WriteAt(uint64_t offset, std::span<const uint8_t> data) override {
      if (auto e = env_->Check(FileOp::kWrite, path_)) {
        if (data.size() > 1) (void)f_->WriteAt(offset, data.first(data.size() / 2));
        return Fail(Err("write", path_, *e));
      }
      return f_->WriteAt(offset, data);
    }
    Expected<void> Truncate(uint64_t size) override {
      if (auto e = env_->Check(FileOp::kTruncate, path_)) return Fail(Err("truncate", path_, *e));
      return f_->Truncate(size);
    }
    Expected<void> Sync() override {
      if (auto e = env_->Check(FileOp::kSync, path_)) return Fail(Err("sync", path_, *e));
      if (env_->skip_sync) return {};
      return f_->Sync();
    }
    Expected<void> Close() override {
      auto r = f_->Close();
      if (auto e = env_->Check(FileOp::kClose, path_)) return Fail(Err("close", path_, *e));
      return r;
    }

   private:
    FaultFileEnv* env_;
    std::string path_;
    std::unique_ptr<RecordFileHandle> f_;
  };

  static Error Err(std::string_view op, const std::string& path, int err) {
    return Error(fmt::format("{} {}: {}", op, path, std::strerror(err)));
  }

  std::optional<int> Check(FileOp op, const std::string& path) {
    return inject ? inject(op, path) : std::nullopt;
  }

  Expected<std::unique_ptr<RecordFileHandle>> Wrap(
      const std::string& path, Expected<std::unique_ptr<RecordFileHandle>> f) {
    if (!f) return Fail(f.error());
    return std::make_unique<Handle>(this, path, std::move(*f));
  }

  FileEnv* base_;
};

}  // namespace tarnd::core
