#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fcntl.h>

#include <atomic>
#include <functional>
#include <cstring>
#include <mutex>
#include <vector>
#include <filesystem>
#include <fstream>
#include <thread>

#include "ipc/listen.h"
#include "ipc/peer.h"

namespace tarnd::ipc {
namespace {

namespace fs = std::filesystem;

int Connect(const std::string& path) {
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  // The path must be shorter than sun_path; the zeroed address supplies the terminating null.
  std::memcpy(addr.sun_path, path.data(), path.size());
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// A socket file with nobody behind it, as a crashed run leaves it.
void MakeStaleSocket(const std::string& path) {
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::memcpy(addr.sun_path, path.data(), path.size());
  // bind creates the file and closing the descriptor leaves it there. As nothing listens, a
  // connect is refused, which is how Listen tells it from a live socket.
  int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ::close(fd);
}

class ListenTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/ipc-test-XXXXXX";
    dir_ = ::mkdtemp(tmpl);
    path_ = dir_ + "/engine.sock";
  }
  void TearDown() override { fs::remove_all(dir_); }

  // Listens, connects once and checks that the connection is accepted.
  void ExpectServing() {
    auto l = Listen(path_);
    ASSERT_TRUE(l) << l.error().message();
    struct stat st;
    ASSERT_EQ(::lstat(path_.c_str(), &st), 0);
    EXPECT_TRUE(S_ISSOCK(st.st_mode));
    EXPECT_EQ(st.st_mode & 07777, kSocketMode);
    int c = Connect(path_);
    // The kernel completes the connection from the backlog, so connecting before Accept on the
    // same thread does not block.
    ASSERT_GE(c, 0);
    auto a = (*l)->Accept();
    ASSERT_TRUE(a);
    EXPECT_EQ(PeerPID(*a), ::getpid());
    ::close(*a);
    ::close(c);
  }

  std::string dir_, path_;
};

TEST_F(ListenTest, ReplacesLeftoversWithoutFollowingSymlinks) {
  const std::string victim = dir_ + "/victim";
  std::ofstream(victim) << "keep";
  ::chmod(victim.c_str(), 0600);
  struct {
    const char* name;
    std::function<void()> prepare;
  } cases[] = {
      {"nothing there", [] {}},
      {"stale socket", [&] { MakeStaleSocket(path_); }},
      {"regular file", [&] { std::ofstream(path_) << "old"; }},
      {"symlink to a file", [&] { fs::create_symlink(victim, path_); }},
      {"dangling symlink", [&] { fs::create_symlink(dir_ + "/nowhere", path_); }},
  };
  // Under this mask bind alone would leave the socket at 0700, so reaching 0666 takes the explicit
  // mode change in Listen.
  mode_t old_umask = ::umask(077);  // the mode must not depend on it
  for (const auto& k : cases) {
    SCOPED_TRACE(k.name);
    fs::remove(path_);
    k.prepare();
    ExpectServing();
  }
  ::umask(old_umask);
  struct stat st;
  ASSERT_EQ(::stat(victim.c_str(), &st), 0);
  // Had the mode change followed the symlink, the victim would now be 0666.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  std::string content;
  std::ifstream(victim) >> content;
  EXPECT_EQ(content, "keep");
  EXPECT_FALSE(fs::exists(dir_ + "/nowhere"));
}

TEST_F(ListenTest, RefusesWhatItMustNotReplace) {
  auto live = Listen(path_);
  ASSERT_TRUE(live);
  auto second = Listen(path_);
  ASSERT_FALSE(second);
  EXPECT_NE(second.error().message().find("another process is listening there"),
            std::string::npos);
  int c = Connect(path_);  // the first one still serves
  ASSERT_GE(c, 0);
  ::close(c);
  // Destroying the listener unlinks its socket, which frees the path for the folder made next.
  live->reset();

  fs::create_directory(path_);
  EXPECT_FALSE(Listen(path_));
  // 120 characters exceed the 108 bytes of sun_path on Linux, so this fails before anything is
  // created.
  EXPECT_FALSE(Listen(dir_ + "/" + std::string(120, 'x')));
  EXPECT_FALSE(Listen(""));
}

TEST_F(ListenTest, CloseWakesAcceptAndRemovesOnlyItsOwnFile) {
  auto l = Listen(path_);
  ASSERT_TRUE(l);
  std::thread closer([&] { (*l)->Close(); });
  auto a = (*l)->Accept();  // returns whether Close ran before or during it
  closer.join();
  EXPECT_FALSE(a);
  EXPECT_FALSE(fs::exists(path_));

  // A successor's socket at the same path survives the old listener's end.
  auto first = Listen(path_);
  ASSERT_TRUE(first);
  // The first listener stays open without a file, so the next Listen finds the path free. The new
  // file has its own inode, and the first one's Close compares device and inode before unlinking.
  fs::remove(path_);
  auto successor = Listen(path_);
  ASSERT_TRUE(successor);
  first->reset();
  EXPECT_TRUE(fs::exists(path_));
}

// With the process out of descriptors, clients still get in (on the held
// reserve) and, once that is spent too, Accept waits with one warning and
// goes on as soon as descriptors are free again instead of failing.
TEST_F(ListenTest, RunningOutOfDescriptorsNeverEndsAccepting) {
  struct rlimit before;
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &before), 0);
  struct rlimit low = before;
  low.rlim_cur = 128;
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &low), 0);
  std::mutex mu;
  std::vector<std::string> logs;
  auto l = Listen(path_, [&](LogLevel, std::string_view text) {
    std::lock_guard lock(mu);
    logs.emplace_back(text);
  });
  ASSERT_TRUE(l) << l.error().message();
  // The thread that makes the last Accept starts while descriptors are
  // still to be had (the sanitizers' runtime needs some at a thread start).
  std::atomic<bool> go{false}, done{false};
  Expected<int> got = Fail("not accepted");
  std::thread next([&] {
    while (!go) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    got = (*l)->Accept();
    done = true;
  });
  std::vector<int> clients, fillers, accepted;
  auto closeAll = [](std::vector<int>& fds) {
    for (int fd : fds) ::close(fd);
    fds.clear();
  };
  // However the test ends: the thread ends, every descriptor is closed and
  // the limit is back.
  struct Finally {
    std::function<void()> f;
    ~Finally() { f(); }
  } cleanup{[&] {
    closeAll(fillers);
    go = true;
    if (next.joinable()) next.join();
    closeAll(accepted);
    closeAll(clients);
    if (got) ::close(*got);
    ::setrlimit(RLIMIT_NOFILE, &before);
  }};
  for (int i = 0; i < 12; ++i) clients.push_back(Connect(path_));
  for (int fd; (fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC)) >= 0;) fillers.push_back(fd);
  ASSERT_EQ(errno, EMFILE);

  for (int i = 0; i < 8; ++i) {
    auto a = (*l)->Accept();
    ASSERT_TRUE(a) << "connection " << i << ": " << a.error().message();
    accepted.push_back(*a);
  }
  // The reserve is spent: the next Accept waits until room is made.
  go = true;
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  EXPECT_FALSE(done) << "Accept returned while the process had no descriptor to spare";
  closeAll(fillers);
  next.join();  // Accept goes on once there is room
  ASSERT_TRUE(got) << got.error().message();
  {
    std::lock_guard lock(mu);
    ASSERT_EQ(logs.size(), 1u);
    EXPECT_EQ(logs[0], "rpc: accept: Too many open files; waiting for room");
  }
}

TEST(PeerPID, ProcessOnTheOtherEnd) {
  char tmpl[] = "/tmp/ipc-peer-XXXXXX";
  std::string dir = ::mkdtemp(tmpl);
  std::string path = dir + "/p.sock";
  auto l = Listen(path);
  ASSERT_TRUE(l);
  // The listener exists before the fork, so the child cannot connect too early. The child leaves
  // by _exit, so its copy of the listener is never destroyed and cannot remove the socket file.
  pid_t child = ::fork();
  if (child == 0) {
    int fd = Connect(path);
    char b;
    [[maybe_unused]] ssize_t n = ::read(fd, &b, 1);  // until the parent is done
    ::_exit(fd >= 0 ? 0 : 1);
  }
  auto a = (*l)->Accept();
  ASSERT_TRUE(a);
  EXPECT_EQ(PeerPID(*a), child);
  ::close(*a);
  // Closing the accepted end has ended the child's read, so the wait below can finish.
  int status = 0;
  ::waitpid(child, &status, 0);
  EXPECT_EQ(status, 0);

  int sp[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, sp), 0);
  EXPECT_EQ(PeerPID(sp[0]), ::getpid());
  int p[2];
  ASSERT_EQ(::pipe(p), 0);
  // A pipe is not a socket, so getsockopt fails and no id comes back.
  EXPECT_EQ(PeerPID(p[0]), std::nullopt);
  for (int fd : {sp[0], sp[1], p[0], p[1]}) ::close(fd);
  l->reset();
  fs::remove_all(dir);
}

}  // namespace
}  // namespace tarnd::ipc
