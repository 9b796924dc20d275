/*
 * Checks record files from their exact bytes up to recovery and splitting, on real files in a
 * TempDir. A typical test writes a file through recFile or byte by byte, damages or shortens it,
 * reopens it and compares sizes, log lines, folder contents and the records read back.
 * FaultFileEnv comes in where a test needs failing calls, skipped syncs or a fixed clock, and
 * LogCapture collects what opening reports. SmallFile supplies the known frame offsets against
 * which recovery tests measure the cuts.
 */
#include "core/history/rec_file.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/history/crc32c.h"
#include "core/history/fault_file_env.h"
#include "core/history/frame_reader.h"
#include "core/history/history_testing.h"
#include "core/history/varint.h"

namespace tarnd::core {
namespace {

using testing::B;
using testing::Bytes;
using testing::ReadAll;
using testing::ReadBytes;
using testing::TempDir;
using testing::WriteBytes;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;

constexpr RecordKind kRaw = RecordKind::kRawSamples;

struct LogLine {
  LogLevel level;
  std::string text;
};

// Records every log line, for the options of openRecFile.
struct LogCapture {
  std::vector<LogLine> lines;
  // The function keeps a pointer to this object, so the LogCapture must stay in place until
  // openRecFile returns. The text is copied, as a view need not outlive the call.
  LogFunc func() {
    return [this](LogLevel l, std::string_view t) { lines.push_back({l, std::string(t)}); };
  }
};

// Fails the test without ending it and returns null, hence the ASSERT_TRUE that follows where the
// file is used further.
std::unique_ptr<recFile> MustOpen(const std::string& path, RecordKind kind = kRaw,
                                  const RecFileOptions& opt = {}) {
  auto f = openRecFile(path, kind, opt);
  EXPECT_TRUE(f.has_value()) << (f ? "" : f.error().message());
  return f ? std::move(*f) : nullptr;
}

// Syncs cost tens of milliseconds on a real disk and prove nothing here.
FileEnv* FastEnv() {
  // Built on first use and never deleted, so one environment serves every caller; a fault injected
  // into it would carry over to other tests.
  static FaultFileEnv* env = [] {
    auto* e = new FaultFileEnv();
    e->skip_sync = true;
    return e;
  }();
  return env;
}

// Appends when the file already exists, since opening keeps its intact records. A failed ASSERT
// leaves only this helper, and the calling test runs on.
void WriteRecords(const std::string& path, const std::vector<Bytes>& recs, RecordKind kind = kRaw) {
  auto f = MustOpen(path, kind, {.env = FastEnv(), .log = {}});
  ASSERT_TRUE(f);
  for (const auto& r : recs) ASSERT_TRUE(f->Append(r).has_value());
  ASSERT_TRUE(f->Close().has_value());
}

Bytes Header(RecordKind kind) {
  auto h = RecordHeader(kind);
  return Bytes(h.begin(), h.end());
}

// Uses the same AppendFrame as recFile::Append, so comparing against it can't reveal a change of
// the format; the literal bytes in HeaderAndFrameBytes do.
Bytes Frame(const Bytes& payload) {
  Bytes out;
  AppendFrame(out, payload);
  return out;
}

Bytes Concat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

TEST(RecordFormat, HeaderAndFrameBytes) {
  EXPECT_EQ(Header(RecordKind::kRawSamples), Bytes({'T', 'L', 'R', 'C', 1, 'R', 0, 0}));
  EXPECT_EQ(Header(RecordKind::kRoutes)[5], 'T');
  EXPECT_EQ(Header(RecordKind::kRouteChanges)[5], 'C');
  EXPECT_EQ(Header(RecordKind::kRollups)[5], 'A');
  // Length 3, the payload, CRC-32C("abc") = 0x364B3FB7 little-endian.
  EXPECT_EQ(Frame(B("abc")), Bytes({3, 'a', 'b', 'c', 0xB7, 0x3F, 0x4B, 0x36}));
  Bytes big(300, 'x');
  Bytes f = Frame(big);
  ASSERT_EQ(f.size(), 2 + 300 + 4u);
  // 300 is 2 * 128 + 44. The low seven bits, 44 or 0x2C, come first with the high bit set because
  // another byte follows, which gives 0xAC; then comes the 2.
  EXPECT_EQ(f[0], 0xAC);  // 300 as a two-byte uvarint
  EXPECT_EQ(f[1], 0x02);
}

TEST(RecFile, NewAndShortFilesStartWithABareHeader) {
  TempDir dir;
  // Length 0 leaves the file missing, so creation is covered too. Lengths 1 to 7 are shorter than
  // the 8-byte header, and such a file is started afresh whatever it holds.
  for (size_t len = 0; len <= 7; ++len) {
    SCOPED_TRACE(len);
    std::string path = dir.File("raw.bin");
    if (len > 0) WriteBytes(path, Bytes(len, 'T'));
    auto f = MustOpen(path);
    ASSERT_TRUE(f);
    EXPECT_EQ(f->size(), kHeaderSize);
    EXPECT_FALSE(f->dirty());
    ASSERT_TRUE(f->Close().has_value());
    EXPECT_EQ(ReadBytes(path), Header(kRaw));
    std::filesystem::remove(path);
  }
  std::string fresh = dir.File("fresh.bin");
  MustOpen(fresh, RecordKind::kRoutes).reset();
  EXPECT_EQ(std::filesystem::status(fresh).permissions(),
            std::filesystem::perms::owner_read | std::filesystem::perms::owner_write |
                std::filesystem::perms::group_read | std::filesystem::perms::others_read);
}

TEST(RecFile, FramesRoundTripAcrossBufferSizes) {
  TempDir dir;
  std::string path = dir.File("raw.bin");
  std::vector<Bytes> recs;
  // The sizes sit on edges: from 127 to 128 and from 16383 to 16384 the length field grows by a
  // byte. With a 32768-byte buffer, the payload of 10 less makes a frame of 32758 + 3 + 4 = 32765
  // bytes, which is buffered, while one of 32768 makes 32775, which is written directly. The small
  // last record shows that buffering resumes after the largest.
  for (size_t n : {size_t{0}, size_t{1}, size_t{127}, size_t{128}, size_t{16383}, size_t{16384},
                   kWriteBufferSize - 10, kWriteBufferSize, kWriteBufferSize + 1, size_t{100000},
                   kMaxPayload, size_t{5}}) {
    Bytes r(n);
    for (size_t i = 0; i < n; ++i) r[i] = static_cast<uint8_t>(i * 31 + n);
    recs.push_back(r);
  }
  WriteRecords(path, recs);
  EXPECT_EQ(ReadAll(path, kRaw), recs);
  uint64_t want = kHeaderSize;
  for (const auto& r : recs) want += UvarintLen(r.size()) + r.size() + kChecksumSize;
  EXPECT_EQ(ReadBytes(path).size(), want);

  // Reopening appends after what is there.
  auto f = MustOpen(path);
  ASSERT_TRUE(f);
  EXPECT_EQ(f->size(), want);
  ASSERT_TRUE(f->Append(B("more")).has_value());
  ASSERT_TRUE(f->Close().has_value());
  recs.push_back(B("more"));
  EXPECT_EQ(ReadAll(path, kRaw), recs);
}

TEST(RecFile, AppendRefusesPayloadAboveLimit) {
  TempDir dir;
  auto f = MustOpen(dir.File("raw.bin"));
  ASSERT_TRUE(f);
  // Append checks the limit before it touches the buffer, so the size and the dirty flag stay as
  // they were after opening.
  auto r = f->Append(Bytes(kMaxPayload + 1));
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(r.error().Is(kErrRecordTooLarge));
  EXPECT_EQ(f->size(), kHeaderSize);
  EXPECT_FALSE(f->dirty());
}

TEST(RecFile, DeclaredLengthAboveLimitIsCorrupt) {
  TempDir dir;
  // Both frames carry a correct checksum, so the declared length alone decides. They are built by
  // hand because Append would refuse the larger one.
  for (uint64_t declared : {uint64_t{kMaxPayload}, uint64_t{kMaxPayload + 1}}) {
    SCOPED_TRACE(declared);
    std::string path = dir.File(fmt::format("raw-{}.bin", declared));
    Bytes file = Concat({Header(kRaw), Frame(B("first"))});
    Bytes len;
    PutUvarint(len, declared);
    Bytes body(declared, 0x5A);
    Bytes crc(4);
    uint32_t c = Crc32c(body);
    for (int i = 0; i < 4; ++i) crc[i] = static_cast<uint8_t>(c >> (8 * i));
    WriteBytes(path, Concat({file, len, body, crc}));
    auto recs = ReadAll(path, kRaw);
    ASSERT_EQ(recs.size(), declared == kMaxPayload ? 2u : 1u);
    LogCapture log;
    auto f = MustOpen(path, kRaw, {.log = log.func()});
    ASSERT_TRUE(f);
    EXPECT_EQ(f->size(), declared == kMaxPayload ? file.size() + len.size() + declared + 4
                                                 : file.size());
    EXPECT_EQ(log.lines.size(), declared == kMaxPayload ? 0u : 1u);
  }
}

TEST(RecFile, ForeignOrOtherKindHeaderIsRefusedAndLeftAlone) {
  TempDir dir;
  std::string routes = dir.File("routes.bin");
  WriteRecords(routes, {B("r1")}, RecordKind::kRoutes);
  Bytes before = ReadBytes(routes);
  std::string foreign = dir.File("foreign.bin");
  // Longer than the 8-byte header on purpose: anything shorter would count as a torn header and be
  // overwritten instead of refused.
  WriteBytes(foreign, B("PK\3\4 this is some other file"));
  std::string version2 = dir.File("v2.bin");
  Bytes v2 = before;
  v2[kHeaderVersionOffset] = 2;
  WriteBytes(version2, v2);

  for (const auto& path : {routes, foreign, version2}) {
    SCOPED_TRACE(path);
    Bytes was = ReadBytes(path);
    auto f = openRecFile(path, kRaw);
    ASSERT_FALSE(f.has_value());
    EXPECT_EQ(f.error().message(), path + ": not a record file of the expected kind");
    EXPECT_TRUE(f.error().Is(kErrNotRecordFile));
    auto r = readRecords(path, kRaw, [](auto) { return true; });
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().message(), path + ": not a record file of the expected kind");
    // Holds after the refused open as well as the refused read.
    EXPECT_EQ(ReadBytes(path), was);
  }
  EXPECT_THAT(ReadAll(routes, RecordKind::kRoutes), ElementsAre(B("r1")));
}

TEST(RecFile, ReadingMissingOrShortFilesYieldsNothing) {
  TempDir dir;
  EXPECT_THAT(ReadAll(dir.File("missing.bin"), kRaw), IsEmpty());
  WriteBytes(dir.File("short.bin"), B("TLRC"));
  EXPECT_THAT(ReadAll(dir.File("short.bin"), kRaw), IsEmpty());
  EXPECT_THAT(dir.Names(), ElementsAre("short.bin"));  // reading creates nothing
}

TEST(RecFile, ReadStopsWhenVisitorSaysSo) {
  TempDir dir;
  std::string path = dir.File("raw.bin");
  WriteRecords(path, {B("a"), B("b"), B("c")});
  std::vector<Bytes> seen;
  ASSERT_TRUE(readRecords(path, kRaw, [&](std::span<const uint8_t> p) {
                seen.emplace_back(p.begin(), p.end());
                // The record is stored before the answer is given, so the one that stops the
                // reading is seen too: after "b" the size is 2 and the result is false.
                return seen.size() < 2;
              }).has_value());
  EXPECT_THAT(seen, ElementsAre(B("a"), B("b")));
}

TEST(RecFile, ReaderSeesFlushedFramesWhileWriterHasFileOpen) {
  TempDir dir;
  std::string path = dir.File("raw.bin");
  auto f = MustOpen(path);
  ASSERT_TRUE(f);
  ASSERT_TRUE(f->Append(B("one")).has_value());
  EXPECT_TRUE(f->dirty());
  EXPECT_THAT(ReadAll(path, kRaw), IsEmpty());  // still in the buffer
  ASSERT_TRUE(f->Flush().has_value());
  EXPECT_THAT(ReadAll(path, kRaw), ElementsAre(B("one")));
  // The frame is already in the file after the flush above, but only a sync clears dirty.
  ASSERT_TRUE(f->Sync().has_value());
  EXPECT_FALSE(f->dirty());
  ASSERT_TRUE(f->Append(B("two")).has_value());
  ASSERT_TRUE(f->closeNoSync().has_value());
  EXPECT_THAT(ReadAll(path, kRaw), ElementsAre(B("one"), B("two")));
  EXPECT_FALSE(f->Append(B("three")).has_value());  // closed
}

// A small file of a few frames, the offsets where its frames start, and its end.
struct SmallFile {
  // The frames take 10, 136, 6 and 16 bytes (length field, payload, 4 for the checksum), so starts
  // becomes 8, 18, 154, 160, 176. The 130-byte record is long enough to need a two-byte length.
  std::vector<Bytes> recs = {B("alpha"), Bytes(130, 0x42), B("c"), B("delta-delta")};
  Bytes bytes;
  std::vector<size_t> starts;  // start offset of each frame, then the file size
  SmallFile() {
    bytes = Header(kRaw);
    for (const auto& r : recs) {
      starts.push_back(bytes.size());
      Bytes f = Frame(r);
      bytes.insert(bytes.end(), f.begin(), f.end());
    }
    starts.push_back(bytes.size());
  }
  // Index of the frame holding byte `pos` (pos >= header).
  size_t FrameAt(size_t pos) const {
    // Needs pos below the file size, or the scan would run past the last entry. Position 18 gives
    // 1, since starts[1] is 18 and starts[2] is 154.
    size_t i = 0;
    while (starts[i + 1] <= pos) ++i;
    return i;
  }
};

TEST(RecFileRecovery, TornTailsAreCutSilently) {
  TempDir dir;
  SmallFile small;
  std::string path = dir.File("raw.bin");
  // Covers each cut from the bare header to one byte short of the full file, so the end may fall
  // inside a length, a payload or a checksum, or exactly between two frames.
  for (size_t len = kHeaderSize; len < small.bytes.size(); ++len) {
    SCOPED_TRACE(len);
    WriteBytes(path, Bytes(small.bytes.begin(), small.bytes.begin() + len));
    // A prefix of 100 bytes holds one whole frame, as 18 <= 100 < 154, so opening must cut it back
    // to 18.
    size_t whole = 0;
    while (small.starts[whole + 1] <= len) ++whole;  // complete frames in the prefix
    std::vector<Bytes> want(small.recs.begin(), small.recs.begin() + whole);
    EXPECT_EQ(ReadAll(path, kRaw), want);

    LogCapture log;
    auto f = MustOpen(path, kRaw, {.env = FastEnv(), .log = log.func()});
    ASSERT_TRUE(f);
    EXPECT_EQ(f->size(), small.starts[whole]);
    EXPECT_EQ(ReadBytes(path).size(), small.starts[whole]);
    ASSERT_TRUE(f->Append(B("next")).has_value());
    ASSERT_TRUE(f->Close().has_value());
    want.push_back(B("next"));
    EXPECT_EQ(ReadAll(path, kRaw), want);
    EXPECT_THAT(log.lines, IsEmpty());
    EXPECT_THAT(dir.Names(), ElementsAre("raw.bin"));
  }
}

// A file reopened at the size this process closed it is taken as it is;
// at any other size it is read and a torn tail is cut as usual.
TEST(RecFileRecovery, KnownSizeSkipsTheScanOnlyWhenItMatches) {
  TempDir dir;
  SmallFile small;
  std::string path = dir.File("m1-20260101.bin");
  const size_t torn = small.starts[1] + 3;  // one whole frame and a torn one
  // torn is 21. A known size of 21 matches, so the file is taken with its three torn bytes, which
  // shows that no scan ran. 20 doesn't match and 0 asks for a scan, so both end at 18.
  for (uint64_t known : {uint64_t{torn}, uint64_t{torn - 1}, uint64_t{0}}) {
    SCOPED_TRACE(known);
    WriteBytes(path, Bytes(small.bytes.begin(), small.bytes.begin() + torn));
    auto f = MustOpen(path, kRaw, {.env = FastEnv(), .knownSize = known});
    ASSERT_TRUE(f);
    EXPECT_EQ(f->size(), known == torn ? torn : small.starts[1]);
    ASSERT_TRUE(f->Close().has_value());
  }
}

TEST(RecFileRecovery, DamagedBytesAreDetectedAndKeptAside) {
  TempDir dir;
  SmallFile small;
  FaultFileEnv env;
  env.skip_sync = true;
  std::string path = dir.File("raw-20260101.bin");
  // Visits each byte after the header. A hit in a length can make the frame seem to run past the
  // end, just like a torn tail, and must still be handled as damage.
  for (size_t pos = kHeaderSize; pos < small.bytes.size(); ++pos) {
    // Lowest bit, highest bit and all bits; in a length byte the highest one says that another
    // byte follows.
    for (uint8_t mask : {0x01, 0x80, 0xFF}) {
      SCOPED_TRACE(fmt::format("pos {} mask {:#x}", pos, mask));
      Bytes damaged = small.bytes;
      damaged[pos] ^= mask;
      WriteBytes(path, damaged);
      size_t bad = small.FrameAt(pos);
      std::vector<Bytes> want(small.recs.begin(), small.recs.begin() + bad);
      // No damaged record is ever handed out; the intact prefix is.
      EXPECT_EQ(ReadAll(path, kRaw), want);

      LogCapture log;
      auto f = MustOpen(path, kRaw, {.env = &env, .log = log.func()});
      ASSERT_TRUE(f);
      // Everything from the start of the hit frame goes, later intact frames included, and the
      // side file must hold exactly those bytes.
      size_t cut = small.starts[bad];
      EXPECT_EQ(f->size(), cut);
      // FaultFileEnv reports a fixed time, so the side file's name is known beforehand.
      std::string side = path + ".corrupt-1700000000";
      EXPECT_EQ(ReadBytes(side), Bytes(damaged.begin() + cut, damaged.end()));
      ASSERT_EQ(log.lines.size(), 1u);
      EXPECT_EQ(log.lines[0].level, LogLevel::kError);
      EXPECT_THAT(log.lines[0].text, HasSubstr(path + ": "));
      EXPECT_THAT(log.lines[0].text, HasSubstr(side));
      ASSERT_TRUE(f->Append(B("next")).has_value());
      ASSERT_TRUE(f->Close().has_value());
      want.push_back(B("next"));
      EXPECT_EQ(ReadAll(path, kRaw), want);
      // Frees the name; otherwise the next case would get the suffix "-2".
      std::filesystem::remove(side);
    }
  }
}

TEST(RecFileRecovery, SideFileNamesDoNotCollide) {
  TempDir dir;
  FaultFileEnv env;
  std::string path = dir.File("routes.bin");
  // The clock stands still, so all three rounds ask for the same name and KeepCutBytes has to move
  // on to "-2" and "-3". From the second round on, WriteRecords adds to the file that the last
  // recovery cut back.
  for (int round = 0; round < 3; ++round) {
    WriteRecords(path, {B("keep")}, RecordKind::kRoutes);
    Bytes b = ReadBytes(path);
    b.push_back(0xFF);  // a length that never ends...
    b.insert(b.end(), 10, 0xFF);  // ...is damage, not a torn tail
    WriteBytes(path, b);
    ASSERT_TRUE(MustOpen(path, RecordKind::kRoutes, {.env = &env, .log = {}}));
  }
  EXPECT_THAT(dir.Names(), ElementsAre("routes.bin", "routes.bin.corrupt-1700000000",
                                       "routes.bin.corrupt-1700000000-2",
                                       "routes.bin.corrupt-1700000000-3"));
}

TEST(RecFileRecovery, UnsavableDamageIsCutAndReportedLoudly) {
  TempDir dir;
  SmallFile small;
  std::string path = dir.File("raw.bin");
  Bytes damaged = small.bytes;
  // The second frame starts at 18 with a two-byte length, so this hits offset 21, the second byte
  // of its payload.
  damaged[small.starts[1] + 3] ^= 0x10;
  WriteBytes(path, damaged);
  FaultFileEnv env;
  env.skip_sync = true;
  env.inject = [](FileOp op, const std::string& p) -> std::optional<int> {
    // Only writing into the side file fails, not creating it, so KeepCutBytes has a file to
    // remove; the folder check at the end sees that it did.
    if (op == FileOp::kWrite && p.find(".corrupt-") != std::string::npos) return ENOSPC;
    return std::nullopt;
  };
  LogCapture log;
  auto f = MustOpen(path, kRaw, {.env = &env, .log = log.func()});
  ASSERT_TRUE(f);
  EXPECT_EQ(f->size(), small.starts[1]);
  ASSERT_EQ(log.lines.size(), 1u);
  EXPECT_EQ(log.lines[0].level, LogLevel::kError);
  EXPECT_THAT(log.lines[0].text, HasSubstr("could not be kept"));
  EXPECT_THAT(log.lines[0].text, HasSubstr("No space left on device"));
  ASSERT_TRUE(f->Append(B("next")).has_value());
  ASSERT_TRUE(f->Close().has_value());
  EXPECT_EQ(ReadAll(path, kRaw), (std::vector<Bytes>{small.recs[0], B("next")}));
  EXPECT_THAT(dir.Names(), ElementsAre("raw.bin"));
}

TEST(RecFileFaults, FailedWritesLeaveEarlierRecordsIntact) {
  TempDir dir;
  std::string path = dir.File("raw.bin");
  const std::vector<Bytes> old = {B("old-1"), B("old-2")};
  // Records large enough that some appends flush the buffer on their own.
  std::vector<Bytes> fresh;
  // Frames of 13006 and 14006 bytes (i = 4 and 5) fill the buffer to 27012. The 15006 of i = 6
  // would exceed 32768, so that Append writes the buffer first and can itself meet the fault.
  for (int i = 0; i < 12; ++i) fresh.push_back(Bytes(9000 + i * 1000, static_cast<uint8_t>(i)));
  for (int fail_at = 1; fail_at <= 8; ++fail_at) {
    for (bool fail_rest : {false, true}) {
      SCOPED_TRACE(fmt::format("write {} fails{}", fail_at, fail_rest ? " and all after" : ""));
      std::filesystem::remove(path);
      WriteRecords(path, old);
      FaultFileEnv env;
      int writes = 0;
      env.inject = [&](FileOp op, const std::string&) -> std::optional<int> {
        if (op != FileOp::kWrite) return std::nullopt;
        ++writes;
        // A single failure lets a later call retry; with fail_rest the disk stays full to the end.
        if (writes == fail_at || (fail_rest && writes > fail_at)) return ENOSPC;
        return std::nullopt;
      };
      auto f = MustOpen(path, kRaw, {.env = &env, .log = {}});
      ASSERT_TRUE(f);
      std::vector<Bytes> accepted;
      for (size_t i = 0; i < fresh.size(); ++i) {
        uint64_t size = f->size();
        // Each fourth step syncs in place of an append, so fresh[3], fresh[7] and fresh[11] are
        // never written. A sync may fail here: the bytes it could not write stay buffered for a
        // later try.
        auto r = (i % 4 == 3) ? f->Sync() : f->Append(fresh[i]);
        if (i % 4 != 3) {
          if (r) {
            accepted.push_back(fresh[i]);
          } else {
            EXPECT_THAT(r.error().message(), HasSubstr("No space left on device"));
            EXPECT_EQ(f->size(), size);  // a failed append changes nothing
          }
        }
      }
      // Close is the last try for what is still buffered; records it can't write are lost, which
      // the prefix check below allows for.
      bool closed = f->Close().has_value();
      f.reset();
      std::vector<Bytes> got = ReadAll(path, kRaw);
      ASSERT_GE(got.size(), old.size());
      EXPECT_EQ(std::vector<Bytes>(got.begin(), got.begin() + 2), old);
      std::vector<Bytes> rest(got.begin() + 2, got.end());
      if (closed) {
        EXPECT_EQ(rest, accepted);  // retried flushes wrote every accepted record once
      } else {
        // Whatever landed is an in-order prefix of what was accepted.
        ASSERT_LE(rest.size(), accepted.size());
        EXPECT_EQ(rest, std::vector<Bytes>(accepted.begin(), accepted.begin() + rest.size()));
      }
      // Nothing torn is left behind: reopening needs no cut.
      LogCapture log;
      auto again = MustOpen(path, kRaw, {.log = log.func()});
      ASSERT_TRUE(again);
      EXPECT_EQ(again->size(), ReadBytes(path).size());
      EXPECT_THAT(log.lines, IsEmpty());
    }
  }
}

TEST(RecFileFaults, FailedSyncStaysDirtyAndIsRetried) {
  TempDir dir;
  FaultFileEnv env;
  int syncs = 0;
  env.inject = [&](FileOp op, const std::string&) -> std::optional<int> {
    return op == FileOp::kSync && ++syncs == 1 ? std::optional<int>(EIO) : std::nullopt;
  };
  auto f = MustOpen(dir.File("raw.bin"), kRaw, {.env = &env, .log = {}});
  ASSERT_TRUE(f);
  ASSERT_TRUE(f->Append(B("x")).has_value());
  auto r = f->Sync();
  ASSERT_FALSE(r.has_value());
  EXPECT_THAT(r.error().message(), HasSubstr("sync "));
  EXPECT_TRUE(f->dirty());
  // The first attempt already wrote the frame, so the retry repeats just the sync.
  EXPECT_TRUE(f->Sync().has_value());
  EXPECT_FALSE(f->dirty());
  EXPECT_EQ(syncs, 2);
  EXPECT_TRUE(f->Sync().has_value());  // nothing new: no second sync
  EXPECT_EQ(syncs, 2);
}

TEST(RecFileFaults, SystemErrorsComeBackWithPath) {
  TempDir dir;
  std::string path = dir.File("no-such-folder/raw.bin");
  auto f = openRecFile(path, kRaw);
  ASSERT_FALSE(f.has_value());
  EXPECT_EQ(f.error().message(), "open " + path + ": No such file or directory");
  EXPECT_TRUE(f.error().Is(kErrNotExist));

  std::string good = dir.File("raw.bin");
  WriteRecords(good, {B("a")});
  FaultFileEnv env;
  // Opening the file and asking its size still work, so the error comes from reading the header,
  // before anything could be cut.
  env.inject = [](FileOp op, const std::string&) -> std::optional<int> {
    return op == FileOp::kRead ? std::optional<int>(EIO) : std::nullopt;
  };
  auto r = readRecords(good, kRaw, [](auto) { return true; }, &env);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().message(), "read " + good + ": Input/output error");
  Bytes before = ReadBytes(good);
  EXPECT_FALSE(openRecFile(good, kRaw, {.env = &env, .log = {}}).has_value());
  EXPECT_EQ(ReadBytes(good), before);  // an unreadable file is never cut
}

TEST(SplitRecords, MovesTheRejectedFramesOut) {
  TempDir dir;
  std::string src = dir.File("raw-20260101.bin");
  std::string dst = dir.File("skew-raw-20260101-1700000000.bin");
  WriteRecords(src, {B("k1"), B("m1"), B("k2"), B("m2")});
  // An old destination must be replaced, not appended to.
  WriteRecords(dst, {B("stale")});
  auto keep = [](std::span<const uint8_t> p) { return p[0] == 'k'; };
  ASSERT_TRUE(splitRecords(src, dst, kRaw, keep).has_value());
  EXPECT_THAT(ReadAll(src, kRaw), ElementsAre(B("k1"), B("k2")));
  EXPECT_THAT(ReadAll(dst, kRaw), ElementsAre(B("m1"), B("m2")));
  EXPECT_THAT(dir.Names(), ElementsAre("raw-20260101.bin", "skew-raw-20260101-1700000000.bin"));

  // Nothing to move: nothing changes, no destination appears.
  std::filesystem::remove(dst);
  // src now holds nothing but "k" records, so splitRecords returns before it touches either path.
  Bytes before = ReadBytes(src);
  ASSERT_TRUE(splitRecords(src, dst, kRaw, keep).has_value());
  EXPECT_EQ(ReadBytes(src), before);
  EXPECT_THAT(dir.Names(), ElementsAre("raw-20260101.bin"));

  // Splitting a missing file does nothing; one of another kind fails.
  ASSERT_TRUE(splitRecords(dir.File("none.bin"), dst, kRaw, keep).has_value());
  EXPECT_FALSE(splitRecords(src, dst, RecordKind::kRoutes, keep).has_value());
}

TEST(SplitRecords, FailedRewriteKeepsTheSource) {
  TempDir dir;
  std::string src = dir.File("raw.bin");
  std::string dst = dir.File("moved.bin");
  WriteRecords(src, {B("k1"), B("m1")});
  Bytes before = ReadBytes(src);
  FaultFileEnv env;
  env.inject = [&](FileOp op, const std::string& p) -> std::optional<int> {
    // Hits the first write to the temporary file, its header, at a point where dst is already
    // complete.
    return op == FileOp::kWrite && p == src + ".tmp" ? std::optional<int>(ENOSPC) : std::nullopt;
  };
  auto r = splitRecords(src, dst, kRaw, [](auto p) { return p[0] == 'k'; }, {.env = &env, .log = {}});
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(ReadBytes(src), before);
  // dst stays, so the moved record is in both files for now, and a repeated split would replace
  // dst. The temporary file has been removed.
  EXPECT_THAT(dir.Names(), ElementsAre("moved.bin", "raw.bin"));
}

}  // namespace
}  // namespace tarnd::core
