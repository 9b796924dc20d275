// Output folders, name checks and the writes of file actions.
#include "core/actions/paths.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <random>

#include <fmt/format.h>

#include "base/quote.h"

namespace tarnd::core {
namespace {

// Takes the error number as an argument, so that callers can save errno before a close or unlink
// overwrites it.
Error SysError(std::string_view what, const std::string& path, int err) {
  return Error(fmt::format("{} {}: {}", what, path, std::strerror(err)));
}

std::string Upper(std::string_view s) {
  std::string out(s);
  // toupper is undefined for negative values, which a plain char above 0x7F may have.
  for (char& c : out) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return out;
}

// Closes the descriptor on every way out of the scope that holds it, early error returns included.
struct fdCloser {
  int fd;
  ~fdCloser() {
    if (fd >= 0) ::close(fd);
  }
};

}  // namespace

OutputDirs outputDirs(const std::string& dir, const std::string& outputDir) {
  if (!outputDir.empty()) return {outputDir + "/logs", outputDir};
  if (!dir.empty()) return {dir + "/logs", dir + "/exports"};
  // Empty folders mean "no base" to actionPath, which then accepts full paths only.
  return {};
}

// Windows reserves these names in any case and with any extension, so only the part before the
// first dot counts, without trailing blanks: "nul.txt" is compared as NUL.
bool windowsDeviceName(std::string_view name) {
  std::string_view stem = name.substr(0, name.find('.'));
  while (!stem.empty() && stem.back() == ' ') stem.remove_suffix(1);
  const std::string u = Upper(stem);
  for (std::string_view d : {"NUL", "AUX", "CON", "PRN", "CONIN$", "CONOUT$"}) {
    if (u == d) return true;
  }
  // Exactly four characters: COM1 matches, while COM10 and COMX do not.
  return u.size() == 4 && (u.starts_with("COM") || u.starts_with("LPT")) &&
         std::isdigit(static_cast<unsigned char>(u[3]));
}

// Checks only the last element and drops what precedes it, so "../../etc/passwd" yields "passwd".
// A path that ends in a slash has an empty last element and fails.
Expected<std::string> outputName(std::string_view path) {
  size_t slash = path.rfind('/');
  std::string_view last = slash == std::string_view::npos ? path : path.substr(slash + 1);
  const bool bad = last.empty() || last == "." || last == ".." ||
                   last.find_first_of("/\\:") != std::string_view::npos || last.back() == '.' ||
                   last.back() == ' ' || windowsDeviceName(last);
  if (bad) return Fail(fmt::format("{} does not end in a file or folder name", Quote(path)));
  return std::string(last);
}

std::string safeName(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (unsigned char c : text) {
    // The range test matters in locales where isalnum accepts bytes above 0x7F.
    const bool keep = std::isalnum(c) && c < 0x80;
    out += keep || c == '-' || c == '.' || c == '_' ? static_cast<char>(c) : '_';
  }
  // Stripping dots and underscores at both ends keeps the result from being "..", a hidden name or
  // empty.
  size_t b = out.find_first_not_of("._");
  if (b == std::string::npos) return "target";
  size_t e = out.find_last_not_of("._");
  out = out.substr(b, e - b + 1);
  // Only ASCII is left by now, so the cut cannot split a character.
  if (out.size() > 60) out.resize(60);
  return out;
}

Expected<std::string> actionPath(std::string_view path, const std::string& base, bool privileged,
                                 std::string_view what) {
  // Only a privileged caller with a base loses the folder part of a full path.
  if (path.starts_with("/") && (!privileged || base.empty())) return std::string(path);
  if (base.empty()) return Fail(fmt::format("the {} needs a full path", what));
  Expected<std::string> name = outputName(path);
  if (!name) return Fail(name.error());
  return base + "/" + *name;
}

Expected<int> openFolder(const std::string& path, const std::string& trusted, linkRule links) {
  std::string start = "/";
  std::string_view rest = path;
  if (!trusted.empty() && path.starts_with(trusted) &&
      (path.size() == trusted.size() || path[trusted.size()] == '/')) {
    start = trusted;
    rest = std::string_view(path).substr(trusted.size());
  } else if (!path.starts_with("/")) {
    return Fail(fmt::format("the folder {} is not a full path", Quote(path)));
  }
  if (!trusted.empty() && start == trusted) {
    // The engine's own folder may not exist yet.
    if (::mkdir(trusted.c_str(), 0755) != 0 && errno != EEXIST) {
      return Fail(SysError("create folder", trusted, errno));
    }
  }
  int fd = ::open(start.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return Fail(SysError("open folder", start, errno));
  std::string walked = start;
  while (!rest.empty()) {
    size_t b = rest.find_first_not_of('/');
    if (b == std::string_view::npos) break;
    rest.remove_prefix(b);
    std::string elem(rest.substr(0, rest.find('/')));
    rest.remove_prefix(elem.size());
    walked += (walked.ends_with("/") ? "" : "/") + elem;
    if (elem == ".") continue;
    if (elem == "..") {
      ::close(fd);
      return Fail(fmt::format("the folder {} goes up with \"..\"", Quote(path)));
    }
    if (::mkdirat(fd, elem.c_str(), 0755) != 0 && errno != EEXIST) {
      int err = errno;
      ::close(fd);
      return Fail(SysError("create folder", walked, err));
    }
    const int nofollow = links == linkRule::kRefuse ? O_NOFOLLOW : 0;
    int next = ::openat(fd, elem.c_str(), O_RDONLY | O_DIRECTORY | nofollow | O_CLOEXEC);
    int err = errno;
    ::close(fd);
    if (next < 0) {
      if (links == linkRule::kRefuse && (err == ELOOP || err == ENOTDIR)) {
        return Fail(fmt::format("{} is not a folder (symbolic links are not followed)", walked));
      }
      return Fail(SysError("open folder", walked, err));
    }
    fd = next;
  }
  return fd;
}

Expected<void> appendLine(int folder, const std::string& name, std::string_view line) {
  int fd = ::openat(folder, name.c_str(),
                    O_WRONLY | O_APPEND | O_CREAT | O_NOFOLLOW | O_CLOEXEC | O_NOCTTY, 0644);
  if (fd < 0) return Fail(SysError("open", name, errno));
  fdCloser c{fd};
  struct stat st {};
  // Checks the file that was opened, not the name again, which could point elsewhere by now.
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    return Fail(fmt::format("{} is not a regular file", name));
  }
  ssize_t n = ::write(fd, line.data(), line.size());
  if (n < 0) return Fail(SysError("write", name, errno));
  // The rest is not written in a second call, because with O_APPEND it could land behind another
  // writer's line.
  if (static_cast<size_t>(n) != line.size()) return Fail(fmt::format("write {}: short write", name));
  return {};
}

// Writes the data to a temporary file in the same folder, syncs it and only then renames it, so
// the final name does not show half-written content. Every failure after the creation removes the
// temporary file. Returns the name that was actually taken.
Expected<std::string> writeNewFile(int folder, const std::string& name, std::string_view data) {
  std::random_device rd;
  std::string tmp;
  int fd = -1;
  for (int i = 0; i < 16 && fd < 0; ++i) {
    tmp = fmt::format(".{}.{:08x}.tmp", name, rd());
    fd = ::openat(folder, tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644);
    // Only a name collision is worth another random number; other errors would come back.
    if (fd < 0 && errno != EEXIST) return Fail(SysError("create", tmp, errno));
  }
  if (fd < 0) return Fail(fmt::format("create a temporary file for {}", name));
  {
    fdCloser c{fd};
    size_t off = 0;
    while (off < data.size()) {
      ssize_t n = ::write(fd, data.data() + off, data.size() - off);
      if (n < 0 && errno == EINTR) continue;
      // A write of zero bytes counts as a failure too, or the loop might never end.
      if (n <= 0) {
        int err = errno;
        ::unlinkat(folder, tmp.c_str(), 0);
        return Fail(SysError("write", name, err));
      }
      off += static_cast<size_t>(n);
    }
    if (::fsync(fd) != 0) {
      int err = errno;
      ::unlinkat(folder, tmp.c_str(), 0);
      return Fail(SysError("sync", name, err));
    }
  }
  const size_t dot = name.rfind('.');
  // A leading dot does not start an extension: ".conf" is numbered ".conf-2", while "r.html"
  // becomes "r-2.html".
  const std::string stem = dot == std::string::npos || dot == 0 ? name : name.substr(0, dot);
  const std::string ext = dot == std::string::npos || dot == 0 ? "" : name.substr(dot);
  for (int i = 1; i <= 100; ++i) {
    std::string final = i == 1 ? name : fmt::format("{}-{}{}", stem, i, ext);
    // RENAME_NOREPLACE tests and takes the name in one step, so two writers cannot both get it;
    // the loser tries the next number, up to 100.
    if (::renameat2(folder, tmp.c_str(), folder, final.c_str(), RENAME_NOREPLACE) == 0) return final;
    if (errno != EEXIST) {
      int err = errno;
      ::unlinkat(folder, tmp.c_str(), 0);
      return Fail(SysError("rename", final, err));
    }
  }
  ::unlinkat(folder, tmp.c_str(), 0);
  return Fail(fmt::format("{}: too many files of that name", name));
}

}  // namespace tarnd::core
