/*
 * Implements an append-only record file and the operations that read or split one whole. Opening
 * checks the header, walks the frames to the end of the intact ones, cuts the rest and hands that
 * length to recFile, whose appends go on from there. Appended frames gather in w_ and reach the
 * handle through WriteOut, which alone moves flushed_; while the file is open, size_ equals
 * flushed_ plus the bytes in w_. Sync and both closing calls go through Flush, and once f_ is null
 * further writes are refused.
 */
#include "core/history/rec_file.h"

#include <algorithm>
#include <atomic>
#include <cstring>

#include <fmt/format.h>

#include "core/history/frame_reader.h"
#include "core/history/varint.h"

namespace tarnd::core {
namespace {

FileEnv* EnvOr(FileEnv* env) { return env != nullptr ? env : DefaultFileEnv(); }

Error NotRecordFile(const std::string& path) {
  return Error(fmt::format("{}: {}", path, kErrNotRecordFile.message()), kErrNotRecordFile);
}

// Reads and checks the header; false for a foreign or short header.
Expected<bool> HeaderMatches(RecordFileHandle* f, RecordKind kind) {
  std::array<uint8_t, kHeaderSize> h{};
  auto n = f->ReadAt(0, h);
  if (!n) return Fail(n.error());
  auto want = RecordHeader(kind);
  // A short read also counts as no match. The comparison ends with the kind byte: in the 8-byte
  // header the kind sits at offset 5, so bytes 6 and 7 are not looked at.
  return *n == kHeaderSize &&
         std::equal(h.begin() + kHeaderMagicOffset, h.begin() + kHeaderKindOffset + 1,
                    want.begin() + kHeaderMagicOffset);
}

// Copies [from, to) of `f` into a new side file next to `path`; returns its path.
Expected<std::string> KeepCutBytes(FileEnv* env, RecordFileHandle* f, const std::string& path,
                                   uint64_t from, uint64_t to) {
  std::string base = fmt::format("{}{}{}", path, kCorruptSideMark, env->NowUnixSeconds());
  std::string side = base;
  Expected<std::unique_ptr<RecordFileHandle>> out = Fail("unreached");
  // Tries the plain name, then "-2", "-3" and so on, but only while creation fails because the
  // name is taken. Any other failure ends the loop at once, and the limit on i keeps it from
  // running on for ever.
  for (int i = 2;; ++i) {
    out = env->CreateNew(side);
    if (out || !env->Exists(side) || i > 1000) break;
    side = fmt::format("{}-{}", base, i);
  }
  if (!out) return Fail(out.error());
  std::vector<uint8_t> chunk(kReadBufferSize);
  Expected<void> copied;
  for (uint64_t at = from; at < to && copied;) {
    size_t want = static_cast<size_t>(std::min<uint64_t>(chunk.size(), to - at));
    auto n = f->ReadAt(at, {chunk.data(), want});
    if (!n) {
      copied = Fail(n.error());
    } else if (*n != want) {
      copied = Fail(fmt::format("read {}: file shrank while being recovered", path));
    } else {
      copied = (*out)->WriteAt(at - from, {chunk.data(), want});
      at += want;
    }
  }
  // The copy is synced before the caller truncates the original, because after that it is the only
  // one. If any step fails, the side file is closed and its removal tried, so that no partial copy
  // passes for the whole.
  if (copied) copied = (*out)->Sync();
  auto closed = (*out)->Close();
  if (copied && !closed) copied = Fail(closed.error());
  if (!copied) {
    (void)env->Remove(side);
    return Fail(copied.error());
  }
  return side;
}

// Finds the end of the intact frames and cuts the rest (keeping damaged
// bytes aside first when it can). Returns the valid length.
Expected<uint64_t> Recover(FileEnv* env, RecordFileHandle* f, const std::string& path,
                           uint64_t size, const LogFunc& log) {
  FrameReader reader(f, kHeaderSize);
  std::span<const uint8_t> payload;
  FrameStatus st;
  while ((st = reader.Next(&payload)) == FrameStatus::kOk) {
  }
  if (st == FrameStatus::kIoError) return Fail(*reader.error());
  // End of the last intact frame. With a header of 8 bytes, one intact frame of 10 and 3 stray
  // bytes, size is 21 and valid is 18, so 3 bytes go.
  uint64_t valid = reader.offset();
  if (valid >= size) return valid;
  bool damaged = st == FrameStatus::kCorrupt;
  // A frame that runs past the end may be an unfinished write or a damaged length with records
  // behind it. TailMayHoldRecords decides which, and only the second case is kept aside and
  // logged.
  if (st == FrameStatus::kTorn) {
    auto holds = TailMayHoldRecords(f, valid, size);
    if (!holds) return Fail(holds.error());
    damaged = *holds;
  }
  if (damaged) {
    // Refusing to cut would leave the file unopenable for appending and
    // lose every later record of it; the damaged bytes are lost instead.
    auto side = KeepCutBytes(env, f, path, valid, size);
    if (log) {
      log(LogLevel::kError,
          side ? fmt::format("{}: damaged records cut at offset {}; the {} bytes cut were kept in {}",
                             path, valid, size - valid, *side)
               : fmt::format("{}: damaged records cut at offset {}; the {} bytes cut could not be "
                             "kept and are lost: {}",
                             path, valid, size - valid, side.error().message()));
    }
  }
  if (auto r = f->Truncate(valid); !r) return Fail(r.error());
  return valid;
}

// Close syncs, so success means the records were forced out before the caller goes on. Opening
// keeps the records of an existing file, which is why splitRecords removes an old target before
// calling this.
Expected<void> WriteAll(const std::string& path, RecordKind kind,
                                            const std::vector<std::vector<uint8_t>>& records,
                                            const RecFileOptions& options) {
  auto f = openRecFile(path, kind, options);
  if (!f) return Fail(f.error());
  for (const auto& r : records) {
    if (auto a = (*f)->Append(r); !a) {
      (void)(*f)->closeNoSync();
      return Fail(a.error());
    }
  }
  return (*f)->Close();
}

}  // namespace

namespace {
std::atomic<uint64_t> gNextSerial{1};
}  // namespace

recFile::recFile(std::string path, std::unique_ptr<RecordFileHandle> f, uint64_t size)
    : path_(std::move(path)), f_(std::move(f)), flushed_(size), size_(size),
      serial_(gNextSerial.fetch_add(1, std::memory_order_relaxed)) {}

recFile::~recFile() {
  if (f_) (void)closeNoSync();
}

Expected<void> recFile::CheckOpen() const {
  if (!f_) return Fail(fmt::format("{}: record file is closed", path_));
  return {};
}

Expected<void> recFile::WriteOut(std::span<const uint8_t> bytes) {
  auto r = f_->WriteAt(flushed_, bytes);
  if (!r) {
    // Part of the bytes may have landed; cut them so no torn frame sits in
    // the file while it stays open. The bytes are still ours to retry.
    (void)f_->Truncate(flushed_);
    return r;
  }
  flushed_ += bytes.size();
  return {};
}

Expected<void> recFile::Append(std::span<const uint8_t> payload) {
  if (auto o = CheckOpen(); !o) return o;
  if (payload.size() > kMaxPayload) {
    return Fail(Error(fmt::format("{}: {} ({} bytes)", path_, kErrRecordTooLarge.message(),
                                  payload.size()),
                      kErrRecordTooLarge));
  }
  const size_t frame = UvarintLen(payload.size()) + payload.size() + kChecksumSize;
  // Making room first also keeps the order: a frame of 32 KiB or more on top of a non-empty buffer
  // is over the limit, so w_ is empty whenever the branch below writes straight to the file. A
  // 40000-byte payload gives 3 + 40000 + 4 = 40007 bytes and takes that branch.
  if (w_.size() + frame > kWriteBufferSize) {
    if (auto r = WriteBuffer(); !r) return r;
  }
  if (frame >= kWriteBufferSize) {
    std::vector<uint8_t> big;
    big.reserve(frame + kMaxVarintLen);
    AppendFrame(big, payload);
    if (auto r = WriteOut(big); !r) return r;
  } else {
    // Framed in place: no scratch per open file.
    AppendFrame(w_, payload);
  }
  // Reached only once the frame is buffered or written, so a refused append leaves size_ as it
  // was.
  size_ += frame;
  dirty_ = true;
  return {};
}

Expected<void> recFile::WriteBuffer() {
  if (w_.empty()) return {};
  if (auto r = WriteOut(w_); !r) return r;
  w_.clear();
  return {};
}

Expected<void> recFile::Flush() {
  if (auto o = CheckOpen(); !o) return o;
  if (auto r = WriteBuffer(); !r) return r;
  // A target holds several files open for months and appends to most of
  // them a few times a minute: between flushes no room is held.
  std::vector<uint8_t>().swap(w_);
  return {};
}

Expected<void> recFile::Sync() {
  if (auto o = CheckOpen(); !o) return o;
  // Flush leaves dirty_ set, so records flushed earlier still get their sync here.
  if (!dirty_) return {};
  if (auto r = Flush(); !r) return r;
  // dirty_ stays set when the sync fails, so the next Sync tries again.
  if (auto r = f_->Sync(); !r) return r;
  dirty_ = false;
  return {};
}

void recFile::markSynced(uint64_t flushedSize) {
  // Both sizes must match: a larger size_ means later appends, and a smaller flushed_ means bytes
  // still in w_, which the outside sync can't have covered.
  if (f_ && size_ == flushedSize && flushed_ == flushedSize) dirty_ = false;
}

Expected<void> recFile::CloseHandle() {
  // The handle is dropped even when closing fails, so CheckOpen refuses later calls and the
  // destructor doesn't close twice.
  auto r = f_->Close();
  f_.reset();
  return r;
}

Expected<void> recFile::closeNoSync() {
  if (auto o = CheckOpen(); !o) return o;
  // A failed flush doesn't stop the close; what was still in w_ is then not written.
  auto flushed = Flush();
  auto closed = CloseHandle();
  return flushed ? closed : flushed;
}

void recFile::Abandon() {
  if (!f_) return;
  w_.clear();
  (void)CloseHandle();
}

Expected<void> recFile::Close() {
  if (auto o = CheckOpen(); !o) return o;
  auto synced = Sync();
  auto closed = CloseHandle();
  return synced ? closed : synced;
}

Expected<std::unique_ptr<recFile>> openRecFile(const std::string& path, RecordKind kind,
                                               const RecFileOptions& options) {
  FileEnv* env = EnvOr(options.env);
  auto opened = env->OpenReadWrite(path);
  if (!opened) return Fail(opened.error());
  std::unique_ptr<RecordFileHandle> f = std::move(*opened);
  auto fail = [&f](const Error& e) -> Expected<std::unique_ptr<recFile>> {
    (void)f->Close();
    return Fail(e);
  };
  auto size = f->Size();
  if (!size) return fail(size.error());
  uint64_t valid = kHeaderSize;
  if (*size >= kHeaderSize) {
    // The header is checked before Recover may cut anything, so a foreign file is refused while
    // still whole.
    auto ok = HeaderMatches(f.get(), kind);
    if (!ok) return fail(ok.error());
    if (!*ok) return fail(NotRecordFile(path));
    if (options.knownSize != 0 && *size == options.knownSize) {
      valid = *size;
    } else {
      auto v = Recover(env, f.get(), path, *size, options.log);
      if (!v) return fail(v.error());
      valid = *v;
    }
  } else {
    // Nothing, or a header torn by a crash: start the file afresh.
    if (auto r = f->Truncate(0); !r) return fail(r.error());
    if (auto r = f->WriteAt(0, RecordHeader(kind)); !r) return fail(r.error());
  }
  return std::unique_ptr<recFile>(new recFile(path, std::move(f), valid));
}

Expected<void> readRecords(const std::string& path, RecordKind kind, const RecordVisitor& fn,
                           FileEnv* env) {
  auto opened = EnvOr(env)->OpenRead(path);
  if (!opened) {
    if (opened.error().Is(kErrNotExist)) return {};
    return Fail(opened.error());
  }
  std::unique_ptr<RecordFileHandle> f = std::move(*opened);
  auto size = f->Size();
  if (!size) return Fail(size.error());
  if (*size < kHeaderSize) return {};
  auto ok = HeaderMatches(f.get(), kind);
  if (!ok) return Fail(ok.error());
  if (!*ok) return Fail(NotRecordFile(path));
  FrameReader reader(f.get(), kHeaderSize);
  std::span<const uint8_t> payload;
  FrameStatus st;
  while ((st = reader.Next(&payload)) == FrameStatus::kOk) {
    if (!fn(payload)) break;
  }
  // When fn stops the reading, st is still kOk; torn and corrupt ends count as success too.
  if (st == FrameStatus::kIoError) return Fail(*reader.error());
  return {};
}

Expected<void> splitRecords(const std::string& src, const std::string& dst, RecordKind kind,
                            const RecordPredicate& keep, const RecFileOptions& options) {
  FileEnv* env = EnvOr(options.env);
  std::vector<std::vector<uint8_t>> kept, moved;
  auto read = readRecords(
      src, kind,
      [&](std::span<const uint8_t> p) {
        (keep(p) ? kept : moved).emplace_back(p.begin(), p.end());
        return true;
      },
      env);
  if (!read) return read;
  if (moved.empty()) return {};
  if (env->Exists(dst)) {
    if (auto r = env->Remove(dst); !r) return r;
  }
  // dst is complete and synced before src is replaced, so a stop in between leaves the moved
  // records in both files rather than in neither.
  if (auto r = WriteAll(dst, kind, moved, options); !r) return r;
  std::string tmp = src + ".tmp";
  if (env->Exists(tmp)) (void)env->Remove(tmp);
  if (auto r = WriteAll(tmp, kind, kept, options); !r) {
    (void)env->Remove(tmp);
    return r;
  }
  // src keeps its old content until this rename puts the finished rewrite in its place.
  if (auto r = env->Rename(tmp, src); !r) {
    (void)env->Remove(tmp);
    return r;
  }
  return {};
}

}  // namespace tarnd::core
