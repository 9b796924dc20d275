#include "core/events/event_log.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdio>

#include "core/events/event_lines.h"
#include "model/codec.h"

namespace tarnd::core {
namespace {

constexpr size_t kReadChunk = 64 * 1024;

// Every event of the file at `path` in file order; nothing when it cannot
// be read.
void ReadEvents(const std::string& path, eventRing& into) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return;
  lineSplitter lines;
  auto take = [&](std::string_view line) {
    if (auto ev = parseEventLine(line)) into.push(std::move(*ev));
  };
  std::array<char, kReadChunk> buf;
  for (;;) {
    ssize_t n = ::read(fd, buf.data(), buf.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    lines.feed(std::string_view(buf.data(), static_cast<size_t>(n)), take);
  }
  lines.finish(take);
  ::close(fd);
}

// Writes all of `data`; the number of bytes that landed.
size_t WriteAll(int fd, std::string_view data) {
  size_t done = 0;
  while (done < data.size()) {
    ssize_t n = ::write(fd, data.data() + done, data.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    done += static_cast<size_t>(n);
  }
  return done;
}

}  // namespace

std::unique_ptr<eventLog> eventLog::open(const std::string& dir, size_t max) {
  std::string path = dir.empty() ? std::string() : dir + "/" + std::string(kEventLogName);
  std::unique_ptr<eventLog> log(new eventLog(path, max));
  if (path.empty()) return log;
  eventRing current(max);
  ReadEvents(path, current);
  // Right after a rotation the current file holds few events: the rest of
  // the list comes from the end of the rotated one.
  if (current.size() < max) ReadEvents(dir + "/" + std::string(kEventLogRotatedName), log->mem_);
  for (size_t i = 0; i < current.size(); ++i) log->mem_.push(current.at(i));
  return log;
}

eventLog::~eventLog() { close(); }

void eventLog::add(model::AlertEvent ev) {
  std::lock_guard lock(mu_);
  if (!path_.empty() && !closed_) appendLocked(ev);
  mem_.push(std::move(ev));
}

std::vector<model::AlertEvent> eventLog::list(WallTime after, int64_t limit) const {
  if (limit <= 0 || static_cast<uint64_t>(limit) > kEventLogMax) limit = kEventListDefault;
  std::lock_guard lock(mu_);
  return mem_.newest(after, static_cast<size_t>(limit));
}

void eventLog::close() {
  std::lock_guard lock(mu_);
  closed_ = true;
  closeFileLocked();
}

bool eventLog::openFileLocked() {
  int fd = ::open(path_.c_str(), O_RDWR | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0) return false;
  (void)::fchmod(fd, 0600);  // also an existing file: the log is the owner's alone
  struct stat st {};
  if (::fstat(fd, &st) != 0) {
    ::close(fd);
    return false;
  }
  size_ = static_cast<uint64_t>(st.st_size);
  // A crash in the middle of an append leaves a line without its line feed;
  // end it, so the next event does not join it and get lost with it.
  char last = '\n';
  if (size_ > 0 && ::pread(fd, &last, 1, static_cast<off_t>(size_ - 1)) == 1 && last != '\n') {
    size_ += WriteAll(fd, "\n");
  }
  fd_ = fd;
  return true;
}

void eventLog::closeFileLocked() {
  if (fd_ < 0) return;
  ::close(fd_);
  fd_ = -1;
}

void eventLog::appendLocked(const model::AlertEvent& ev) {
  if (fd_ < 0 && !openFileLocked()) return;
  std::string line = model::ToJson(ev);
  line.push_back('\n');
  size_ += WriteAll(fd_, line);
  if (size_ <= kEventLogRotateBytes) return;
  closeFileLocked();
  // On failure the file stays; the next event reopens it and tries again.
  std::string rotated = path_.substr(0, path_.size() - kEventLogName.size()) +
                        std::string(kEventLogRotatedName);
  (void)std::rename(path_.c_str(), rotated.c_str());
  size_ = 0;
}

}  // namespace tarnd::core
