/*
 * Puts the engine on the machine as a systemd service and takes it off again: a copy of the
 * running executable, a token, a log and a unit file. Install, Uninstall, Retire and Stop fail
 * before touching anything when administrator rights are missing. The first three still handle the
 * files when no service manager is running; Stop then has nothing to act through. The unit file is
 * the mark of an installed service: Install writes it after the other files, and Query looks for
 * it.
 */
#include "svc/install.h"

#include <fcntl.h>
#include <grp.h>
#include <pwd.h>
#include <sys/random.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <cstring>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "base/quote.h"
#include "svc/admin.h"
#include "svc/job_text.h"
#include "svc/safe_fs.h"

namespace tarnd::svc {
namespace {

// Cuts at the last slash: "/a/b/c" gives "/a/b", and "/c" gives an empty string. The path must
// contain a slash.
std::string ParentOf(const std::string& path) { return path.substr(0, path.find_last_of('/')); }

// lstat does not follow links, so a dangling symlink counts as existing. Any error counts as
// absent.
bool Exists(const std::string& path) {
  struct stat st {};
  return lstat(path.c_str(), &st) == 0;
}

// getpwuid_r returns 0 even when there is no such user and only leaves `found` null, so both are
// checked. A failed lookup counts as unknown.
bool UserKnown(uid_t uid) {
  struct passwd pw {};
  struct passwd* found = nullptr;
  char buf[4096];
  return getpwuid_r(uid, &pw, buf, sizeof buf, &found) == 0 && found != nullptr;
}

// Whether something accepts connections on the Unix socket at `path`.
bool SocketAnswers(const std::string& path) {
  sockaddr_un addr{};
  // The path must leave room for a closing zero, which the zeroed address already supplies.
  if (path.size() >= sizeof addr.sun_path) return false;
  int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  addr.sun_family = AF_UNIX;
  std::memcpy(addr.sun_path, path.c_str(), path.size());
  bool ok = connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
  close(fd);
  return ok;
}

Error Wrapped(std::string_view what, const Error& e) { return Error::Wrap(what, e); }

// `word` as one shell word: as it is when it holds nothing the shell would
// split or expand, else in single quotes.
std::string ShellWord(std::string_view word) {
  // An empty word is not plain: unquoted it would vanish from the command line, so it becomes ''.
  bool plain = !word.empty();
  for (char c : word) {
    // isalnum is undefined for negative values, hence the cast for bytes above 127.
    plain = plain && (std::isalnum(static_cast<unsigned char>(c)) || c == '/' || c == '.' ||
                      c == '_' || c == '-' || c == '+' || c == ',' || c == ':' || c == '@');
  }
  if (plain) return std::string(word);
  std::string out = "'";
  // Nothing can be escaped inside single quotes, so a quote closes the string, adds an escaped
  // quote and reopens it: it's becomes 'it'\''s'.
  for (char c : word) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return out + "'";
}

}  // namespace

// The three checks start out as the real system functions, and the methods call them through these
// members, at the time of each operation.
Installation::Installation(JobSpec job, ServicePaths paths, std::unique_ptr<ServiceManager> manager)
    : self_path(SelfPath),
      is_admin(IsAdmin),
      user_exists(UserKnown),
      job_(std::move(job)),
      paths_(std::move(paths)),
      manager_(std::move(manager)) {}

Installation Installation::ForSystem(JobSpec job) {
  ServicePaths paths = PathsFor(job.label, RootFromEnv());
  auto manager = NewSystemdManager(SystemctlPath(), job.label, paths.systemd_run, SystemRunner());
  // The manager was built from job.label and paths.systemd_run, so job and paths may be moved only
  // now.
  return Installation(std::move(job), std::move(paths), std::move(manager));
}

// Accepts plain decimal digits only: no sign, no spaces, no user names. Ten digits at most cannot
// overflow 64 bits. 4294967294 is the highest uid taken, because 4294967295 is (uid_t)-1, which
// chown reads as "leave the owner alone".
Expected<uid_t> ParseUid(std::string_view user) {
  bool digits = !user.empty() && user.size() <= 10;
  for (char c : user) digits = digits && c >= '0' && c <= '9';
  unsigned long long v = digits ? std::strtoull(std::string(user).c_str(), nullptr, 10) : 0;
  if (!digits || v >= 0xffffffffULL)
    return Fail(fmt::format("--user must be a numeric uid on linux, got {}", Quote(user)));
  return static_cast<uid_t>(v);
}

// The group "adm" where it exists, otherwise group 0.
gid_t LogGroup() {
  struct group gr {};
  struct group* found = nullptr;
  char buf[4096];
  if (getgrnam_r("adm", &gr, buf, sizeof buf, &found) == 0 && found) return found->gr_gid;
  return 0;
}

// 32 random bytes printed as 64 hex digits.
std::string NewToken() {
  unsigned char bytes[32];
  size_t got = 0;
  while (got < sizeof bytes) {
    // getrandom may deliver fewer bytes than asked or be interrupted by a signal, so the loop
    // continues from what it already has.
    ssize_t n = getrandom(bytes + got, sizeof bytes - got, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      // There is no fallback: the process ends rather than hand out a token that is not random.
      std::fprintf(stderr, "the system's random source failed: %s\n", std::strerror(errno));
      std::abort();
    }
    got += static_cast<size_t>(n);
  }
  std::string hex;
  for (unsigned char b : bytes) hex += fmt::format("{:02x}", b);
  return hex;
}

// A missing or unreadable file, a symlink in the last position and a blank file all give an empty
// string, so callers cannot tell them apart.
std::string ReadToken(const std::string& path) {
  int fd = open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return "";
  std::string text;
  // Reading stops once 4096 bytes or more are held, so a huge file cannot fill memory.
  char buf[512];
  ssize_t n;
  while (text.size() < 4096 && (n = read(fd, buf, sizeof buf)) > 0) text.append(buf, n);
  close(fd);
  size_t b = text.find_first_not_of(" \t\r\n");
  if (b == std::string::npos) return "";
  size_t e = text.find_last_not_of(" \t\r\n");
  // `e` is the last character kept, hence the + 1: for "ab\n", b is 0, e is 1 and the length is 2.
  // This drops the newline Install writes after the token.
  return text.substr(b, e - b + 1);
}

Expected<std::string> SelfPath() {
  char buf[4096];
  ssize_t n = readlink("/proc/self/exe", buf, sizeof buf - 1);
  if (n <= 0) return Fail("cannot find executable path");
  // readlink adds no closing zero, so the length it returned sets the end.
  return std::string(buf, static_cast<size_t>(n));
}

// Rights, uid, user and executable path are all checked before anything changes, so a bad argument
// leaves a running service alone. Later steps stop at the first error, and what was already
// written stays.
Expected<InstallOutcome> Installation::Install(std::string_view user) {
  if (!is_admin()) return Fail(kErrAdminRequired);
  auto uid = ParseUid(user);
  if (!uid) return Fail(uid.error());
  if (!user_exists(*uid)) return Fail(fmt::format("--user {}: no such user on this system", user));
  auto self = self_path();
  if (!self) return Fail(self.error());

  const bool managed = manager_->Running();
  // A reinstall replaces a running engine: stop it first (it may not exist).
  if (managed && Exists(paths_.unit)) (void)manager_->Stop();

  // Puts the name of the step in front of its error, so the message says what was being done.
  auto step = [](std::string_view what, Expected<void> r) -> Expected<void> {
    if (!r) return Fail(Wrapped(what, r.error()));
    return {};
  };
  auto copy = [&]() -> Expected<void> {
    if (auto r = MakeDirs(ParentOf(paths_.binary), 0755); !r) return r;
    return WriteFileSafely(paths_.binary, 0755, 0, 0, [&](int fd) { return CopyInto(*self, fd); });
  };
  auto unit = [&]() -> Expected<void> {
    if (auto r = MakeDirs(ParentOf(paths_.unit), 0755); !r) return r;
    return WriteFileSafely(paths_.unit, 0644, 0, 0,
                           SystemdUnitText(job_, paths_.binary, paths_.log));
  };
  if (auto r = step("copy the engine", copy()); !r) return Fail(r.error());
  if (auto r = MakeDirs(paths_.data, 0755); !r) return Fail(r.error());
  // Mode 0600 and the user's uid let that user read the token and keep other ordinary users out.
  // App tracking also takes the owner of the token file as the app's user. A reinstall writes a
  // new token.
  if (auto r = step("write the token",
                    WriteFileSafely(paths_.token, 0600, *uid, 0, NewToken() + "\n"));
      !r)
    return Fail(r.error());
  if (auto r = step("prepare the service log", SecureLog()); !r) return Fail(r.error());
  if (auto r = step("write the systemd unit", unit()); !r) return Fail(r.error());

  InstallOutcome out;
  // A missing service manager is not an error: the files are in place, `started` stays false and
  // the note gives the command to run by hand.
  if (!managed) {
    // Started without the root prefix, the copy would serve the real
    // machine's paths instead of the ones it was installed under.
    std::string env = paths_.root.empty()
                          ? std::string()
                          : fmt::format("{}={} ", kRootEnv, ShellWord(paths_.root));
    out.note = fmt::format(
        "the service manager ({}) is not running on this machine, so the service was not "
        "started; start it by hand as root with: {}{} {}",
        manager_->Name(), env, paths_.binary, fmt::join(job_.args, " "));
    return out;
  }
  // If the start fails the files stay, so Query still reports the service as installed.
  if (auto r = manager_->Start(); !r) return Fail(Wrapped("start the service", r.error()));
  out.started = true;
  return out;
}

// Results are ignored so that one entry that cannot be removed does not keep the others. The log
// and the rest of the data folder are left.
void Installation::RemoveFiles() {
  for (const std::string* p :
       {&paths_.unit, &paths_.binary, &paths_.socket, &paths_.token, &paths_.app_record}) {
    (void)RemoveEntry(*p);
  }
  // The engine's own folder, when nothing else was put into it.
  (void)rmdir(ParentOf(paths_.binary).c_str());
}

// The unit is disabled while its file still exists, and the manager reloads after the file is
// gone. These steps are best effort: only missing rights make the call fail.
Expected<void> Installation::Uninstall(bool purge) {
  if (!is_admin()) return Fail(kErrAdminRequired);
  const bool managed = manager_->Running();
  if (managed && Exists(paths_.unit)) (void)manager_->Disable();
  RemoveFiles();
  if (managed) (void)manager_->Reload();
  if (purge) (void)RemoveTree(paths_.data);
  return {};
}

// Here the service removes itself, so the files go first and the call that disables it comes last.
// Unlike Uninstall, it reports that call's failure. The data folder stays.
Expected<void> Installation::Retire() {
  if (!is_admin()) return Fail(kErrAdminRequired);
  RemoveFiles();
  if (!manager_->Running()) return {};
  (void)manager_->Reload();
  return manager_->DisableFromInside();
}

Expected<void> Installation::Stop() {
  if (!is_admin()) return Fail(kErrAdminRequired);
  if (!manager_->Running())
    return Fail(fmt::format(
        "the service manager ({}) is not running on this machine; stop a service started by "
        "hand with Ctrl-C or by sending it SIGTERM",
        manager_->Name()));
  return manager_->Stop();
}

ServiceState Installation::Query() {
  ServiceState s;
  s.installed = Exists(paths_.unit);
  s.manager = manager_->Name();
  s.manager_running = manager_->Running();
  // Without a manager to ask, a service started by hand is recognised by whether its socket
  // accepts a connection.
  s.running = s.manager_running ? (s.installed && manager_->Active()) : SocketAnswers(paths_.socket);
  return s;
}

// On success the string is a remark for the caller: empty when the folder passed the root-only
// check, otherwise the reason it was not checked.
Expected<std::string> Installation::PrepareDataDir() {
  if (auto r = MakeDirs(paths_.data, 0755); !r) return Fail(r.error());
  if (!is_admin()) return std::string("not running as root: the folders are not checked");
  if (auto r = CheckRootOnlyDir(paths_.data); !r) return Fail(r.error());
  return std::string();
}

// Unlike PrepareDataDir, it skips the ownership check silently when not running as root.
Expected<void> Installation::PrepareSocketDir() {
  const std::string dir = ParentOf(paths_.socket);
  if (auto r = MakeDirs(dir, 0755); !r) return r;
  if (!is_admin()) return {};
  return CheckRootOnlyPath(dir, paths_.root);
}

Expected<void> Installation::SecureLog() {
  if (auto r = MakeDirs(ParentOf(paths_.log), 0755); !r) return r;
  // Root writes the log, the group from LogGroup may read it, and others get no access.
  return SecureAppendFile(paths_.log, 0640, 0, LogGroup());
}

}  // namespace tarnd::svc
