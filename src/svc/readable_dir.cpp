/*
 * Checks a folder name, creates the folder and then corrects its owner and mode through an open
 * descriptor. The name checks come first, so a refused name leaves the disk untouched. A folder
 * that already exists is brought to the same state as a new one.
 */
#include "svc/readable_dir.h"

#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cstring>

#include <fmt/format.h>

#include "base/quote.h"

namespace tarnd::svc {
namespace {

// Only the part before the first dot counts, in either case: "Com1.txt" gives "COM1" and matches,
// while "com10" has five characters and does not.
bool DeviceName(std::string_view name) {
  std::string stem(name.substr(0, name.find('.')));
  for (char& c : stem) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  if (stem == "NUL" || stem == "PRN" || stem == "AUX" || stem == "CON") return true;
  return stem.size() == 4 && (stem.starts_with("COM") || stem.starts_with("LPT")) &&
         std::isdigit(static_cast<unsigned char>(stem[3]));
}

}  // namespace

Expected<std::string> ReadableDirIn(const std::string& data_dir, std::string_view name) {
  if (name.empty() || name.size() > 64)
    return Fail(fmt::format("readable folder name {}: must be 1 to 64 characters", Quote(name)));
  for (size_t i = 0; i < name.size(); ++i) {
    char c = name[i];
    bool ok = std::isalnum(static_cast<unsigned char>(c)) || c == '-' || c == '_' ||
              (c == '.' && i != 0 && i + 1 != name.size());
    // isalnum depends on the locale, so bytes from 0x80 up are refused separately. With "/" and
    // outer dots refused too, a name such as ".." cannot lead out of data_dir.
    if (!ok || static_cast<unsigned char>(c) >= 0x80)
      return Fail(fmt::format(
          "readable folder name {}: only letters, digits, '-', '_' and inner dots", Quote(name)));
  }
  if (DeviceName(name))
    return Fail(fmt::format("readable folder name {} is a Windows device name", Quote(name)));
  std::string path = fmt::format("{}/{}", data_dir, name);
  if (mkdir(path.c_str(), 0755) != 0 && errno != EEXIST)
    return Fail(fmt::format("create {}: {}", path, std::strerror(errno)));
  // mkdir lets an existing entry of any kind pass, so the flags here refuse a link or a file. The
  // later calls use the descriptor and stay on this folder even if the path is replaced.
  int fd = open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return Fail(fmt::format("{} is not a plain folder", path));
  struct stat st {};
  std::string failure;
  // The owner is changed only when running as root. The mode check also restores what the umask
  // took: with 077 a new folder has 0700 and is set to 0755.
  if (fstat(fd, &st) != 0) {
    failure = std::strerror(errno);
  } else if (geteuid() == 0 && (st.st_uid != 0 || st.st_gid != 0) && fchown(fd, 0, 0) != 0) {
    failure = std::strerror(errno);
  } else if ((st.st_mode & 07777) != 0755 && fchmod(fd, 0755) != 0) {
    failure = std::strerror(errno);
  }
  close(fd);
  if (!failure.empty()) return Fail(fmt::format("protect {}: {}", path, failure));
  return path;
}

}  // namespace tarnd::svc
