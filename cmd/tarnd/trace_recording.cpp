/*
 * Turns the bytes of a recording into a core::Recording. Bytes that do not read as an export are
 * tried as trace rounds, rewritten in memory as a header and sample lines, and given to the same
 * reader again. The rewriting has three outcomes that callers must tell apart: the new text,
 * nullopt for bytes of another kind, and an error for rounds that cannot be used.
 */
#include "trace_recording.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <nlohmann/json.hpp>
#include <optional>

#include "base/quote.h"
#include "model/json_time.h"

namespace tarnd::cli {
namespace {

using json = nlohmann::ordered_json;

// The keys every trace line starts with; an export's lines have "type".
bool isTraceLine(const json& j) {
  // Text that failed to parse is not an object and stops at the first test. "hops" may be null and
  // "t" of any type; the time is checked later.
  return j.is_object() && !j.contains("type") && j.contains("target") && j["target"].is_string() &&
         j.contains("address") && j["address"].is_string() && j.contains("t") && j.contains("hops");
}

// Returns a view into the caller's bytes and moves them past the line: "a\r\nb" gives "a" and
// leaves "b". Without a newline the rest is the line and nothing is left, which ends the caller's
// loop.
std::string_view nextLine(std::string_view& bytes) {
  size_t nl = bytes.find('\n');
  std::string_view line = bytes.substr(0, nl);
  bytes.remove_prefix(nl == std::string_view::npos ? bytes.size() : nl + 1);
  if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
  return line;
}

}  // namespace

Expected<std::string> readRecordingFile(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return Fail(fmt::format("open {}: {}", path, std::strerror(errno)));
  struct stat st {};
  // Opening a folder for reading succeeds, and only read() would fail, so it is caught here.
  if (::fstat(fd, &st) == 0 && S_ISDIR(st.st_mode)) {
    ::close(fd);
    return Fail(fmt::format("{} is a folder, not a recording", path));
  }
  std::string bytes;
  char buf[1 << 16];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      // close() may overwrite errno, so the reason is kept first.
      int err = errno;
      ::close(fd);
      return Fail(fmt::format("read {}: {}", path, std::strerror(err)));
    }
    if (n == 0) break;
    bytes.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  return bytes;
}

Expected<std::optional<std::string>> traceLinesAsExport(std::string_view bytes) {
  std::string target, address, dst, samples;
  WallTime first{}, last{};
  size_t n = 0, rounds = 0;
  while (!bytes.empty()) {
    std::string_view line = nextLine(bytes);
    ++n;
    // Blank lines are skipped but counted, so the line numbers in errors match the file.
    if (line.empty()) continue;
    json j = json::parse(line, nullptr, /*allow_exceptions=*/false);
    if (!isTraceLine(j)) {
      // Before the first round this means another kind of file; after it, a damaged recording,
      // which must not be cut short silently.
      if (rounds == 0) return std::optional<std::string>();
      return Fail(fmt::format("line {}: not a round of `tarnd trace --ndjson`", n));
    }
    if (rounds == 0) {
      target = j["target"].get<std::string>();
      address = j["address"].get<std::string>();
    } else if (j["target"] != target) {
      return Fail(fmt::format(
          "line {}: the rounds are of several targets ({} and {}); record one target per file", n,
          Quote(address), Quote(j["address"].get<std::string>())));
    }
    Expected<WallTime> t = j["t"].is_string() ? model::ParseTime(j["t"].get<std::string>())
                                              : Expected<WallTime>(Fail(std::string("no time")));
    if (!t) return Fail(fmt::format("line {}: the round's time: {}", n, t.error().message()));
    // Smallest and largest time, not first and last line, so the window holds even when rounds are
    // out of order.
    if (rounds == 0 || *t < first) first = *t;
    if (rounds == 0 || *t > last) last = *t;

    if (j["hops"].is_array()) {
      for (const json& h : j["hops"]) {
        // value() would throw on a "dst" that is not a boolean.
        const bool isDst = h.is_object() && h.contains("dst") && h["dst"].is_boolean() && h["dst"].get<bool>();
        if (isDst && h.contains("ip") && h["ip"].is_string()) {
          dst = h["ip"].get<std::string>();
        }
      }
    }
    json sample = json::object();
    sample["type"] = "sample";
    for (auto& [k, v] : j.items()) {
      if (k != "target" && k != "address") sample[k] = v;
    }
    samples += sample.dump() + "\n";
    ++rounds;
  }
  if (rounds == 0) return std::optional<std::string>();
  json header = json::object();
  header["type"] = "header";
  header["target"] = json{{"id", target}, {"address", address}, {"ip", dst}};
  // One round has no gap, and the division below would be by zero. Four rounds over 10 s give
  // 10000 / 3 = 3333 ms.
  if (rounds > 1) {
    // The lines do not name their interval: the mean gap between rounds.
    auto span = std::chrono::duration_cast<std::chrono::milliseconds>(last - first);
    header["target"]["intervalMs"] = span.count() / static_cast<int64_t>(rounds - 1);
  }
  // The window holds every round: its end is exclusive.
  header["from"] = model::FormatTime(first, model::TimeZone::kUTC);
  header["to"] = model::FormatTime(last + std::chrono::milliseconds(1), model::TimeZone::kUTC);
  return std::optional<std::string>(header.dump() + "\n" + samples);
}

Expected<core::Recording> readAnyRecording(std::string_view bytes) {
  Expected<core::Recording> rec = core::ReadRecording(bytes);
  if (rec) return rec;
  Expected<std::optional<std::string>> lines = traceLinesAsExport(bytes);
  if (!lines) return Fail(lines.error());
  // Not trace rounds either, so the export reader's own error is the one to report.
  if (!*lines) {
    std::string why = rec.error().message();
    // The hint hangs on the wording of that error: if the message changes there, the hint
    // disappears.
    if (why.find("no header line") != std::string::npos) {
      why +=
          "; a recording is what Tarnlight's Export → NDJSON or `tarnd trace <target> --ndjson` "
          "writes";
    }
    return Fail(std::move(why));
  }
  return core::ReadRecording(**lines);
}

}  // namespace tarnd::cli
