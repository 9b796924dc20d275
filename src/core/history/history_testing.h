// Helpers shared by the history tests: a temporary folder removed at the end
// of the test, whole-file byte access and record collection.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "core/history/rec_file.h"

namespace tarnd::core::testing {

using Bytes = std::vector<uint8_t>;

class TempDir {
 public:
  TempDir() {
    std::string tmpl = (std::filesystem::temp_directory_path() / "tarnd-history-XXXXXX").string();
    char* made = ::mkdtemp(tmpl.data());
    EXPECT_NE(made, nullptr);
    path_ = tmpl;
  }
  ~TempDir() { std::filesystem::remove_all(path_); }
  std::string File(const std::string& name) const { return (path_ / name).string(); }
  // Names of the files in the folder, sorted.
  std::vector<std::string> Names() const {
    std::vector<std::string> out;
    for (const auto& e : std::filesystem::directory_iterator(path_)) {
      out.push_back(e.path().filename().string());
    }
    std::sort(out.begin(), out.end());
    return out;
  }

 private:
  std::filesystem::path path_;
};

inline Bytes ReadBytes(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return Bytes(std::istreambuf_iterator<char>(in), {});
}

inline void WriteBytes(const std::string& path, const Bytes& b) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(b.data()), static_cast<std::streamsize>(b.size()));
}

inline Bytes B(std::string_view s) { return Bytes(s.begin(), s.end()); }

// Every intact record of the file; fails the test on an error.
inline std::vector<Bytes> ReadAll(const std::string& path, RecordKind kind,
                                  FileEnv* env = nullptr) {
  std::vector<Bytes> out;
  auto r = readRecords(
      path, kind,
      [&](std::span<const uint8_t> p) {
        out.emplace_back(p.begin(), p.end());
        return true;
      },
      env);
  EXPECT_TRUE(r.has_value()) << (r ? "" : r.error().message());
  return out;
}

}  // namespace tarnd::core::testing
