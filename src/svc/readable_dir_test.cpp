/*
 * Runs ReadableDirIn in a fresh temporary folder, first with a table of names, then with entries
 * already in place. Accepted names are judged by the returned path and the mode on disk, refused
 * ones by a piece of the message. Ownership is not checked, so the test does not need root.
 */
#include "svc/readable_dir.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <filesystem>

namespace tarnd::svc {
namespace {

namespace fs = std::filesystem;

TEST(ReadableDir, NamesAndFolders) {
  char tmpl[] = "/tmp/tarnd-readable-XXXXXX";
  ASSERT_NE(mkdtemp(tmpl), nullptr);
  const std::string dir = tmpl;
  // A destructor does the clean-up because a failed ASSERT returns from the test at once.
  struct Cleanup {
    std::string d;
    ~Cleanup() { fs::remove_all(d); }
  } cleanup{dir};

  struct Case {
    std::string name;
    std::string error;  // a piece of the message; empty: accepted
  } cases[] = {
      {"exports", ""},
      {"a.b-c_d", ""},
      {"", "must be 1 to 64 characters"},
      {std::string(65, 'a'), "must be 1 to 64 characters"},
      {".hidden", "only letters"},
      {"trail.", "only letters"},
      {"a/b", "only letters"},
      {"..", "only letters"},
      {"con", "Windows device name"},
      {"Com1.txt", "Windows device name"},
      {"com10", ""},
  };
  for (const auto& c : cases) {
    auto r = ReadableDirIn(dir, c.name);
    if (c.error.empty()) {
      ASSERT_TRUE(r) << c.name << ": " << r.error().message();
      EXPECT_EQ(*r, dir + "/" + c.name);
      struct stat st {};
      ASSERT_EQ(lstat(r->c_str(), &st), 0);
      EXPECT_EQ(st.st_mode & 07777, 0755u);
    } else {
      ASSERT_FALSE(r) << c.name;
      EXPECT_NE(r.error().message().find(c.error), std::string::npos) << r.error().message();
    }
  }
  // An open folder is closed to writers; a link or a file there is refused.
  fs::create_directory(dir + "/open");
  // The explicit chmod is needed because the umask reduces the mode that create_directory asks
  // for.
  chmod((dir + "/open").c_str(), 0777);
  ASSERT_TRUE(ReadableDirIn(dir, "open"));
  EXPECT_EQ(fs::status(dir + "/open").permissions(), fs::perms(0755));
  fs::create_directory_symlink("/tmp", dir + "/link");
  EXPECT_EQ(ReadableDirIn(dir, "link").error().message(), dir + "/link is not a plain folder");
  // Had the link been followed, /tmp could have been set to 0755; others still being able to write
  // there shows that the target was left alone.
  EXPECT_EQ(fs::status("/tmp").permissions() & fs::perms::others_write, fs::perms::others_write);
}

}  // namespace
}  // namespace tarnd::svc
