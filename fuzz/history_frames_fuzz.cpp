// Record-file recovery over arbitrary bytes after a valid header: readers
// and recovery must agree on the intact prefix, every record handed out
// must carry a matching checksum, and damaged bytes that get cut must land
// unchanged in the side file that the log line names.
#include <stdlib.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "core/history/fault_file_env.h"
#include "core/history/rec_file.h"
#include "core/history/record_format.h"

namespace {

using tarnd::core::RecordKind;
using Bytes = std::vector<uint8_t>;

Bytes ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return Bytes(std::istreambuf_iterator<char>(in), {});
}

std::vector<Bytes> ReadRecords(const std::string& path, tarnd::core::FileEnv* env) {
  std::vector<Bytes> out;
  auto r = tarnd::core::readRecords(
      path, RecordKind::kRoutes,
      [&](std::span<const uint8_t> p) {
        out.emplace_back(p.begin(), p.end());
        return true;
      },
      env);
  if (!r) std::abort();
  return out;
}

// A scratch folder, removed at exit. Never destroyed itself, so the exit
// handler can still read the path.
const std::string& Dir() {
  static const std::string* dir = [] {
    auto* tmpl = new std::string(std::filesystem::exists("/dev/shm") ? "/dev/shm/tarnd-fuzz-XXXXXX"
                                                                     : "/tmp/tarnd-fuzz-XXXXXX");
    if (mkdtemp(tmpl->data()) == nullptr) std::abort();
    std::atexit([] { std::filesystem::remove_all(Dir()); });
    return tmpl;
  }();
  return *dir;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static tarnd::core::FaultFileEnv env;
  env.skip_sync = true;
  std::string path = Dir() + "/routes.bin";
  auto header = tarnd::core::RecordHeader(RecordKind::kRoutes);
  Bytes file(header.begin(), header.end());
  file.insert(file.end(), data, data + size);
  {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(file.data()), static_cast<std::streamsize>(file.size()));
  }
  std::vector<Bytes> before = ReadRecords(path, &env);

  std::vector<std::string> log;
  auto f = tarnd::core::openRecFile(
      path, RecordKind::kRoutes,
      {.env = &env, .log = [&](tarnd::LogLevel, std::string_view t) { log.emplace_back(t); }});
  if (!f) std::abort();
  uint64_t valid = (*f)->size();
  if (valid < tarnd::core::kHeaderSize || valid > file.size()) std::abort();
  if (!(*f)->Append(Bytes{'x'})) std::abort();
  if (!(*f)->Close()) std::abort();

  std::vector<Bytes> after = ReadRecords(path, &env);
  before.push_back(Bytes{'x'});
  if (after != before) std::abort();  // recovery kept exactly what readers saw

  std::string side = path + ".corrupt-" + std::to_string(env.now);
  bool kept = std::filesystem::exists(side);
  if (kept != !log.empty()) std::abort();
  if (kept) {
    if (ReadFile(side) != Bytes(file.begin() + static_cast<ptrdiff_t>(valid), file.end())) {
      std::abort();
    }
    std::filesystem::remove(side);
  }
  std::filesystem::remove(path);
  return 0;
}
