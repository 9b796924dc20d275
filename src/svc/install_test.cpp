// Installation into a temporary root with a fake systemctl that records its
// arguments and environment: files, modes, owners, the calls, and that
// uninstall removes what install made and nothing else.
#include "svc/install.h"

#include <gtest/gtest.h>
#include <grp.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "svc/admin.h"

namespace tarnd::svc {
namespace {

namespace fs = std::filesystem;

// The expected call lists below spell out "com.vexmoor.rozo.service", so a change here must be
// made there too.
constexpr const char* kLabel = "com.vexmoor.rozo";
// A uid other than 0, so that a token owned by the chosen user can be told from one left with
// root. Install gets it as the text "65534".
constexpr uid_t kUser = 65534;

// A file that can't be opened reads as "", which Calls relies on when the fake tool was not run.
std::string Slurp(const std::string& path) {
  std::ifstream f(path);
  std::stringstream s;
  s << f.rdbuf();
  return s.str();
}

// Replaces earlier content. The temporary stream closes at the end of the statement, so the text
// can be read back on the next line.
void Spit(const std::string& path, const std::string& text) { std::ofstream(path) << text; }

// Each test gets a fresh temporary tree: root_ plays the machine's root prefix, and outside_ holds
// link targets that must survive whatever the test does.
class InstallTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // A skip here also skips the test body, but TearDown still runs, with tmp_ empty.
    if (geteuid() != 0) GTEST_SKIP() << "needs root (owners and modes of root files)";
    char tmpl[] = "/tmp/tarnd-install-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    tmp_ = tmpl;
    root_ = tmp_ + "/root";
    outside_ = tmp_ + "/outside";
    fs::create_directories(root_);
    fs::create_directories(outside_);
    // The fake systemctl: records each call and its environment; is-active
    // succeeds while the file "active" exists.
    systemctl_ = tmp_ + "/systemctl";
    // "$*" joins the arguments with spaces, so one call becomes one line of the calls file.
    // Without the "active" file is-active exits with 3; every other command succeeds.
    Spit(systemctl_, "#!/bin/sh\necho \"$*\" >> " + tmp_ + "/calls\nenv >> " + tmp_ +
                         "/env\ncase \"$1\" in is-active) [ -e " + tmp_ +
                         "/active ] || exit 3;; esac\nexit 0\n");
    // A file made through ofstream has no execute permission, and the runner starts this one as a
    // program.
    chmod(systemctl_.c_str(), 0755);
    Spit(tmp_ + "/engine", "#!/bin/sh\necho engine\n");
    // A marker in the test's own environment, which must not show up in the one the tool records.
    setenv("TARND_TEST_SECRET", "leak", 1);
  }
  void TearDown() override {
    unsetenv("TARND_TEST_SECRET");
    // Empty after a skip or a failed mkdtemp, when there is no tree to remove.
    if (!tmp_.empty()) fs::remove_all(tmp_);
  }

  // Uses the real systemd manager and the real runner; only the systemctl path, the engine file
  // and the user lookup are replaced. The self_path lambda holds `this`, so the result must not
  // outlive the fixture.
  Installation Make() {
    ServicePaths paths = PathsFor(kLabel, root_);
    Installation inst({kLabel, "Tarnlight test", {"service", "run"}}, paths,
                      NewSystemdManager(systemctl_, kLabel, paths.systemd_run, SystemRunner()));
    inst.self_path = [this]() -> Expected<std::string> { return tmp_ + "/engine"; };
    // Two uids are known whatever the machine's user database holds, which makes 4242 an unknown
    // user everywhere.
    inst.user_exists = [](uid_t uid) { return uid == 0 || uid == kUser; };
    return inst;
  }
  // Creates the marker folder the manager looks for. A test that leaves this out runs as if on a
  // machine without systemd.
  void SystemdRunning() { fs::create_directories(root_ + "/run/systemd/system"); }
  // Returns the calls since the last time and deletes the record, so a bare Calls() discards what
  // earlier steps did. The env file is not reset.
  std::vector<std::string> Calls() {
    std::vector<std::string> out;
    std::istringstream in(Slurp(tmp_ + "/calls"));
    for (std::string line; std::getline(in, line);) out.push_back(line);
    fs::remove(tmp_ + "/calls");
    return out;
  }
  // Uses lstat, so a link is reported as itself and not as its target. A missing file fails the
  // test but still returns, with all fields zero.
  static struct stat Stat(const std::string& p) {
    struct stat st {};
    EXPECT_EQ(lstat(p.c_str(), &st), 0) << p;
    return st;
  }

  std::string tmp_, root_, outside_, systemctl_;
};

TEST_F(InstallTest, InstallWritesEveryFileWithItsOwnerAndModeThenStarts) {
  SystemdRunning();
  Installation inst = Make();
  const ServicePaths& p = inst.paths();
  auto done = inst.Install("65534");
  ASSERT_TRUE(done) << done.error().message();
  EXPECT_TRUE(done->started);
  // Whole lists are compared, so an extra call or a different order fails as well. There is no
  // "stop" on a first install, unlike the reinstall below.
  EXPECT_EQ(Calls(), (std::vector<std::string>{"daemon-reload",
                                               "enable --now com.vexmoor.rozo.service"}));
  // The tool ran with a clean environment, not ours.
  std::string env = Slurp(tmp_ + "/env");
  EXPECT_EQ(env.find("TARND_TEST_SECRET"), std::string::npos) << env;
  EXPECT_NE(env.find("PATH=/usr/sbin:/usr/bin:/sbin:/bin"), std::string::npos) << env;

  // Worked out here independently of LogGroup, because not every system has an adm group.
  struct group* adm = getgrnam("adm");
  const gid_t log_gid = adm ? adm->gr_gid : 0;
  struct Want {
    std::string path;
    mode_t mode;
    uid_t uid;
    gid_t gid;
  } wants[] = {
      {p.binary, 0755, 0, 0},   {p.unit, 0644, 0, 0},       {p.data, 0755, 0, 0},
      {p.token, 0600, kUser, 0}, {p.log, 0640, 0, log_gid},
  };
  for (const auto& w : wants) {
    struct stat st = Stat(w.path);
    // The mask drops the file type but keeps the setuid, setgid and sticky bits: a regular file's
    // 0100600 becomes 0600, and a stray special bit would still be noticed.
    EXPECT_EQ(st.st_mode & 07777, w.mode) << w.path;
    EXPECT_EQ(st.st_uid, w.uid) << w.path;
    EXPECT_EQ(st.st_gid, w.gid) << w.path;
  }
  EXPECT_EQ(Slurp(p.binary), "#!/bin/sh\necho engine\n");
  std::string token = Slurp(p.token);
  // 64 hex digits and one closing character make 65. The first character outside the hex set must
  // therefore be at index 64, and ReadToken must strip it.
  ASSERT_EQ(token.size(), 65u);
  EXPECT_EQ(token.find_first_not_of("0123456789abcdef"), 64u);
  EXPECT_EQ(ReadToken(p.token), token.substr(0, 64));
  std::string unit = Slurp(p.unit);
  EXPECT_NE(unit.find("ExecStart=\"" + p.binary + "\" \"service\" \"run\"\n"), std::string::npos);
  EXPECT_NE(unit.find("StandardError=append:" + p.log + "\n"), std::string::npos);

  // A reinstall stops the old engine first and makes a new token.
  ASSERT_TRUE(inst.Install("65534"));
  EXPECT_EQ(Calls(), (std::vector<std::string>{"stop com.vexmoor.rozo.service", "daemon-reload",
                                               "enable --now com.vexmoor.rozo.service"}));
  // A fresh token means that clients holding the old one must read the file again after a
  // reinstall.
  EXPECT_NE(Slurp(p.token), token);
}

TEST_F(InstallTest, StatusStopAndRetireAskTheManager) {
  SystemdRunning();
  Installation inst = Make();
  ServiceState before = inst.Query();
  EXPECT_FALSE(before.installed);
  EXPECT_FALSE(before.running);
  ASSERT_TRUE(inst.Install("0"));
  // Drops the calls made by Install, so that the later comparisons see their own step only.
  Calls();
  // From here the fake is-active succeeds; removing the file turns the same query into "not
  // running" while the job stays installed.
  Spit(tmp_ + "/active", "");
  EXPECT_TRUE(inst.Query().running);
  fs::remove(tmp_ + "/active");
  EXPECT_FALSE(inst.Query().running);
  EXPECT_TRUE(inst.Query().installed);
  // Query asks the manager too, and those is-active calls would otherwise appear before the stop.
  Calls();
  ASSERT_TRUE(inst.Stop());
  EXPECT_EQ(Calls(), (std::vector<std::string>{"stop com.vexmoor.rozo.service"}));

  // Retiring from inside: files first, then reload, then a disable that does not wait.
  Spit(inst.paths().data + "/state.json", "{}");
  ASSERT_TRUE(inst.Retire());
  EXPECT_EQ(Calls(), (std::vector<std::string>{
                         "daemon-reload", "--no-block disable --now com.vexmoor.rozo.service"}));
  EXPECT_FALSE(fs::exists(inst.paths().unit));
  EXPECT_FALSE(fs::exists(inst.paths().binary));
  EXPECT_FALSE(fs::exists(inst.paths().token));
  EXPECT_TRUE(fs::exists(inst.paths().data + "/state.json"));
}

TEST_F(InstallTest, UninstallRemovesWhatInstallMadeAndNothingElse) {
  SystemdRunning();
  Installation inst = Make();
  const ServicePaths& p = inst.paths();
  ASSERT_TRUE(inst.Install("0"));
  Calls();
  // Planted: an unrelated unit, a file in the data folder, and links that
  // point outside the root (one where the socket would be).
  Spit(outside_ + "/precious", "keep");
  Spit(root_ + "/etc/systemd/system/other.service", "x");
  Spit(p.data + "/state.json", "{}");
  fs::create_symlink(outside_ + "/precious", p.data + "/link");
  fs::create_directories(root_ + "/run");
  // Removing the socket path must take away this link and leave the file it points to.
  fs::create_symlink(outside_ + "/precious", p.socket);

  ASSERT_TRUE(inst.Uninstall(/*purge=*/false));
  EXPECT_EQ(Calls(), (std::vector<std::string>{"disable --now com.vexmoor.rozo.service",
                                               "daemon-reload"}));
  // symlink_status looks at the entry itself. A plain exists() would follow the planted socket
  // link and report on its target. The last item is the engine's own folder, which must go with
  // the engine.
  for (const auto& gone : {p.unit, p.binary, p.token, p.socket, fs::path(p.binary).parent_path().string()})
    EXPECT_FALSE(fs::exists(fs::symlink_status(gone))) << gone;
  EXPECT_TRUE(fs::exists(p.log));  // the log stays
  EXPECT_TRUE(fs::exists(p.data + "/state.json"));
  EXPECT_TRUE(fs::is_symlink(p.data + "/link"));
  EXPECT_EQ(Slurp(root_ + "/etc/systemd/system/other.service"), "x");

  // Also shows that uninstalling twice works, since the unit, engine and token are already gone.
  // The purge deletes the link inside the data folder, but not its target.
  ASSERT_TRUE(inst.Uninstall(/*purge=*/true));
  EXPECT_FALSE(fs::exists(p.data));
  EXPECT_EQ(Slurp(outside_ + "/precious"), "keep");
  EXPECT_EQ(Slurp(root_ + "/etc/systemd/system/other.service"), "x");
  EXPECT_TRUE(fs::exists(p.log));
}

TEST_F(InstallTest, WithoutSystemdInstallWritesFilesAndSaysItDidNotStart) {
  Installation inst = Make();
  auto done = inst.Install("0");
  ASSERT_TRUE(done) << done.error().message();
  EXPECT_FALSE(done->started);
  EXPECT_NE(done->note.find("systemd) is not running"), std::string::npos) << done->note;
  EXPECT_NE(done->note.find(inst.paths().binary + " service run"), std::string::npos);
  EXPECT_TRUE(fs::exists(inst.paths().unit));
  // With the marker folder absent the tool must not be started at all, not even for a reload.
  EXPECT_TRUE(Calls().empty());
  ServiceState s = inst.Query();
  EXPECT_TRUE(s.installed);
  EXPECT_FALSE(s.running);
  EXPECT_FALSE(s.manager_running);
  // Stop reports an error when there is no manager to ask, whereas Uninstall below still succeeds,
  // because it has files to remove.
  auto stop = inst.Stop();
  ASSERT_FALSE(stop);
  EXPECT_NE(stop.error().message().find("not running"), std::string::npos);
  EXPECT_TRUE(inst.Uninstall(false));
  EXPECT_TRUE(Calls().empty());
}

TEST_F(InstallTest, RefusalsChangeNothing) {
  SystemdRunning();
  {
    Installation inst = Make();
    // The process is still root, so a refusal can only come from this check and not from a failing
    // system call.
    inst.is_admin = [] { return false; };
    EXPECT_TRUE(inst.Install("0").error().Is(kErrAdminRequired));
    EXPECT_TRUE(inst.Uninstall(true).error().Is(kErrAdminRequired));
    EXPECT_TRUE(inst.Stop().error().Is(kErrAdminRequired));
    EXPECT_TRUE(inst.Retire().error().Is(kErrAdminRequired));
  }
  // The first six are malformed or too large for a uid. 4294967295 is 2^32-1, the value (uid_t)-1
  // that chown reads as "leave the owner alone". 4242 is well formed but unknown to the fake user
  // lookup.
  for (const char* user : {"", "abc", "-1", "1e3", " 0", "99999999999", "4294967295", "4242"}) {
    Installation inst = Make();
    auto r = inst.Install(user);
    ASSERT_FALSE(r) << user;
    EXPECT_NE(r.error().message().find("--user"), std::string::npos) << r.error().message();
  }
  EXPECT_TRUE(Calls().empty());
  // SystemdRunning made only /run, so either of these folders would be a trace of a refused
  // install.
  EXPECT_FALSE(fs::exists(root_ + "/var"));
  EXPECT_FALSE(fs::exists(root_ + "/usr"));
}

TEST_F(InstallTest, LinksAndOpenFoldersAreNotFollowed) {
  Installation inst = Make();
  const ServicePaths& p = inst.paths();
  // A link planted where the token goes: replaced, its target untouched.
  fs::create_directories(p.data);
  Spit(outside_ + "/target", "untouched");
  fs::create_symlink(outside_ + "/target", p.token);
  ASSERT_TRUE(inst.Install("0"));
  // The token is now a file of its own: the new content took over the name and was not written
  // through the link.
  EXPECT_FALSE(fs::is_symlink(p.token));
  EXPECT_EQ(Slurp(outside_ + "/target"), "untouched");
  // A log that is a link is refused rather than chowned through.
  fs::remove(p.log);
  fs::create_symlink(outside_ + "/target", p.log);
  EXPECT_FALSE(inst.SecureLog());
  // A data folder that others may write is refused.
  fs::remove(p.log);
  chmod(p.data.c_str(), 0777);
  auto r = inst.Install("0");
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().message().find("users other than root"), std::string::npos)
      << r.error().message();
  EXPECT_FALSE(inst.PrepareDataDir());
}

TEST_F(InstallTest, SocketFolderAndTheFoldersAboveItMustBeRootOnly) {
  Installation inst = Make();
  const std::string run = root_ + "/run";
  // The folder does not exist yet, so this covers its creation; the next line checks the mode it
  // was given.
  ASSERT_TRUE(inst.PrepareSocketDir());
  EXPECT_EQ(Stat(run).st_mode & 07777, 0755u);
  struct Case {
    std::string dir;  // the folder opened to others
    mode_t mode;
    uid_t owner;
  } cases[] = {
      {run, 0777, 0},      // anyone could swap the socket
      {run, 0775, 0},      // so could the group
      {run, 0755, kUser},  // and its owner
      {root_, 0777, 0},    // or rename the socket's folder away
  };
  // Each round opens one folder, expects the refusal, then restores it and expects success, so no
  // refusal can be left over from the round before.
  for (const Case& c : cases) {
    ASSERT_EQ(chown(c.dir.c_str(), c.owner, 0), 0);
    ASSERT_EQ(chmod(c.dir.c_str(), c.mode), 0);
    auto r = inst.PrepareSocketDir();
    ASSERT_FALSE(r) << c.dir << " " << std::oct << c.mode;
    // The message names the folder at fault, which in the last case is the root prefix and not the
    // socket's folder.
    EXPECT_EQ(r.error().message(),
              c.dir + " can be written by users other than root; refusing to use it");
    ASSERT_EQ(chown(c.dir.c_str(), 0, 0), 0);
    ASSERT_EQ(chmod(c.dir.c_str(), 0755), 0);
    EXPECT_TRUE(inst.PrepareSocketDir()) << c.dir;
  }
  // Above the root prefix is the machine's business.
  ASSERT_EQ(chmod(tmp_.c_str(), 0777), 0);
  // Passes although tmp_, the parent of root_, is now open to everyone: the climb ends at the
  // prefix itself.
  EXPECT_TRUE(inst.PrepareSocketDir());
  // Without root nothing is checked (the data folder's warning says so).
  ASSERT_EQ(chmod(run.c_str(), 0777), 0);
  inst.is_admin = [] { return false; };
  EXPECT_TRUE(inst.PrepareSocketDir());
}

}  // namespace
}  // namespace tarnd::svc
