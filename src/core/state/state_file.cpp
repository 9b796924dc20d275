/*
 * Every load starts from the built-in state and lays the file over it, so each way out returns a
 * state to run with. The errno of the read, and after it the decoder's result, choose the outcome:
 * no file, file taken over, bad file renamed, or file left in place with `writable` off. Saving
 * encodes the state and hands it to the atomic writer. The save functions do not look at
 * `writable`, so a caller has to check it before saving.
 */
#include "core/state/state_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>

#include <fmt/format.h>

namespace tarnd::core {
namespace {

constexpr mode_t kStateFileMode = 0600;

std::string StatePath(const std::string& dir) { return dir + "/" + std::string(kStateFileName); }

// Reads a whole file; errno-style failure code in `err` (0 on success).
std::string ReadAll(const std::string& path, int& err) {
  err = 0;
  std::string data;
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    err = errno;
    return data;
  }
  char buf[65536];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      // A signal that interrupts the read before data arrives is no failure; the same read is
      // tried again.
      if (errno == EINTR) continue;
      err = errno;
      break;
    }
    if (n == 0) break;
    data.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  return data;
}

// "state.corrupt-<secs>.json", or with "-2", "-3"... when a copy of the same
// second exists already, so an earlier copy is never replaced.
std::string CorruptPath(const std::string& dir, int64_t secs) {
  std::string path = fmt::format("{}/state.corrupt-{}.json", dir, secs);
  // `access` fails for the first free name, which ends the loop. With the plain name and "-2" both
  // taken, it stops at "-3".
  for (int n = 2; ::access(path.c_str(), F_OK) == 0 && n < 1000; ++n) {
    path = fmt::format("{}/state.corrupt-{}-{}.json", dir, secs, n);
  }
  return path;
}

}  // namespace

LoadedState LoadStateFile(const std::string& dir, WallTime now, const LogFunc& log) {
  LoadedState out;
  out.st = BuiltinState();
  std::string path = StatePath(dir);
  int err = 0;
  std::string data = ReadAll(path, err);
  // The state stays writable here, so the next save creates the file. An empty file is another
  // case: it reads with `err` 0 and is refused by the decoder.
  if (err == ENOENT) return out;
  if (err != 0) {
    out.writable = false;
    out.error = fmt::format("state.json could not be read ({}); it is left as it is and changes "
                            "will not be saved",
                            std::strerror(err));
    if (log) log(LogLevel::kError, out.error);
    return out;
  }
  // A failed decode leaves `out.st` untouched, so the paths below still return the built-in state.
  Expected<void> decoded = DecodeState(data, out.st);
  if (decoded) return out;
  int64_t secs = std::chrono::floor<std::chrono::seconds>(now).time_since_epoch().count();
  std::string moved = CorruptPath(dir, secs);
  if (::rename(path.c_str(), moved.c_str()) != 0) {
    out.writable = false;
    out.error = fmt::format("state.json could not be read and could not be moved aside ({}): {}; "
                            "changes will not be saved",
                            std::strerror(errno), decoded.error().message());
    if (log) log(LogLevel::kError, out.error);
    return out;
  }
  out.corrupt = moved;
  if (log) {
    log(LogLevel::kError, "state.json could not be read and was moved to " + moved + ": " +
                              decoded.error().message());
  }
  return out;
}

Expected<void> SaveStateFile(const std::string& dir, const Persisted& st,
                             const BeforeRenameHook& hook) {
  return writeFileAtomic(StatePath(dir), EncodeState(st), kStateFileMode, hook);
}

Expected<void> SaveStateText(const std::string& dir, std::string_view text) {
  return writeFileAtomic(StatePath(dir), text, kStateFileMode);
}

}  // namespace tarnd::core
