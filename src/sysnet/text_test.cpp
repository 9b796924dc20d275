/*
 * Checks the line, key-value and property-list parsers on literal text, and the tool runner on
 * real processes and files. The runner tests start `sh` from the system folders. One of them
 * changes the process-wide PATH for a single run and puts it back straight after.
 */
#include "sysnet/text.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>

#include "sysnet/runner.h"

namespace tarnd::sysnet {
namespace {

TEST(ToolText, KeyValueLines) {
  struct Case {
    std::string line;
    bool ok;
    std::string key, value;
  } cases[] = {
      {"  gateway: 192.168.1.1 ", true, "gateway", "192.168.1.1"},
      {"interface: en0", true, "interface", "en0"},
      {"Hardware Port: Wi-Fi", true, "Hardware Port", "Wi-Fi"},
      {"time:12:30: x", true, "time:12:30", "x"},
      {"empty:", true, "empty", ""},
      {"fe80::1: x", false, "", ""},
      {"  1 route: x", false, "", ""},
      {"no colon here", false, "", ""},
  };
  for (const auto& c : cases) {
    std::string k, v;
    EXPECT_EQ(KeyValue(c.line, &k, &v), c.ok) << c.line;
    if (c.ok) {
      EXPECT_EQ(k, c.key);
      EXPECT_EQ(v, c.value);
    }
  }
  // The carriage return goes with its line feed, and both the empty line and the one holding only
  // blanks are dropped from the end.
  EXPECT_EQ(SplitLines("a\r\nb\n\n  \n"), (std::vector<std::string>{"a", "b"}));
}

TEST(ToolText, PropertyLists) {
  // "noise" stands before any block and is skipped. Keys 1 and 0 come in reverse, so finding
  // "first" at index 0 proves the sorting by key, and a size of 2 proves that "x" was left out.
  auto d = ParseSCDict("noise\n<dictionary> {\n  A : 1\n  L : <array> {\n    1 : second\n"
                       "    0 : first\n    x : dropped\n  }\n  D : <dictionary> {\n    K : v\n  }\n}\n");
  ASSERT_TRUE(d.has_value()) << d.error().message();
  EXPECT_EQ(std::get<std::string>(d->at("A").v), "1");
  auto list = std::get<std::shared_ptr<PlistList>>(d->at("L").v);
  ASSERT_EQ(list->size(), 2u);
  EXPECT_EQ(std::get<std::string>((*list)[0].v), "first");
  auto inner = std::get<std::shared_ptr<PlistDict>>(d->at("D").v);
  EXPECT_EQ(std::get<std::string>(inner->at("K").v), "v");

  auto unbalanced = ParseSCDict("}\n");
  EXPECT_EQ(unbalanced.error().message(), "sysnet: unbalanced } in property list");
  // The two lines are joined with " | " first, and then each run of blanks shrinks to one.
  auto none = ParseSCDict("could not\n   find   it\n");
  EXPECT_EQ(none.error().message(), "sysnet: no property list in \"could not | find it\"");
  auto long_text = ParseSCDict(std::string(300, 'x'));
  EXPECT_EQ(long_text.error().message(),
            "sysnet: no property list in \"" + std::string(120, 'x') + "…\"");
}

TEST(Runner, LocaleEnvironment) {
  using V = std::vector<std::string>;
  // In the first case LANG and LC_CTYPE are both missing and take the LC_ALL value; in the second
  // LANG keeps its own and only the empty LC_CTYPE is filled; in the third an empty LC_ALL just
  // disappears. The order of the entries is compared too.
  struct Case {
    V in, want;
  } cases[] = {
      {{"PATH=/bin", "LC_ALL=de_DE.UTF-8", "LC_MESSAGES=de"},
       {"PATH=/bin", "LANG=de_DE.UTF-8", "LC_CTYPE=de_DE.UTF-8", "LC_MESSAGES=C"}},
      {{"LANG=fr_FR", "LC_ALL=de_DE", "LC_CTYPE="},
       {"LANG=fr_FR", "LC_CTYPE=de_DE", "LC_MESSAGES=C"}},
      {{"LC_ALL=", "HOME=/root"}, {"HOME=/root", "LC_MESSAGES=C"}},
  };
  for (const auto& c : cases) EXPECT_EQ(ToolEnvironment(c.in), c.want);
}

TEST(Runner, OutputFailuresAndTimeLimit) {
  ExecRunner run;
  auto ok = run.Run(Context::Background(), "sh", {"-c", "echo hi; echo $LC_MESSAGES"});
  EXPECT_FALSE(ok.err.has_value());
  EXPECT_EQ(ok.out, "hi\nC\n");

  // The error text loses its blanks and line feeds at both ends, and what was printed before the
  // failure is kept.
  auto failed = run.Run(Context::Background(), "sh", {"-c", "echo out; echo ' why \n' >&2; exit 3"});
  ASSERT_TRUE(failed.err.has_value());
  EXPECT_EQ(failed.err->message(), "exit status 3: why");
  EXPECT_EQ(failed.out, "out\n");

  auto missing = run.Run(Context::Background(), "/nonexistent/tool", {});
  ASSERT_TRUE(missing.err.has_value());
  EXPECT_NE(missing.err->message().find("No such file"), std::string::npos);

  ExecRunner quick;
  quick.timeout = std::chrono::milliseconds(200);
  // `exec` puts sleep in the shell's place, so killing the started process leaves no separate
  // sleep running.
  auto slow = quick.Run(Context::Background(), "sh", {"-c", "echo early; exec sleep 30"});
  ASSERT_TRUE(slow.err.has_value());
  EXPECT_EQ(slow.err->message(), "context deadline exceeded (signal: killed)");
  EXPECT_EQ(slow.out, "early\n");
}

TEST(Runner, ToolsAreFoundInTheSystemFoldersNotOnPath) {
  namespace fs = std::filesystem;
  char tmpl[] = "/tmp/tarnd-tools-XXXXXX";
  ASSERT_NE(mkdtemp(tmpl), nullptr);
  const fs::path root = tmpl;
  struct Cleanup {
    fs::path p;
    ~Cleanup() { fs::remove_all(p); }
  } cleanup{root};
  // sbin holds a file named iw that cannot run, bin the real one.
  fs::create_directories(root / "sbin");
  fs::create_directories(root / "bin");
  std::ofstream(root / "sbin" / "iw") << "#!/bin/sh\n";
  std::ofstream(root / "bin" / "iw") << "#!/bin/sh\n";
  // A file made by ofstream has no execute bit. Only the bin copy gets one, so FindTool must pass
  // over sbin although it comes first.
  fs::permissions(root / "bin" / "iw", fs::perms::owner_all);
  const std::string sbin = (root / "sbin").string(), bin = (root / "bin").string();
  // The views point into `sbin` and `bin`, which must outlive them.
  const std::string_view dirs[] = {sbin, bin};
  EXPECT_EQ(FindTool("iw", dirs), bin + "/iw");
  EXPECT_EQ(FindTool("ip", dirs), "ip");
  EXPECT_EQ(FindTool("./iw", dirs), "./iw");

  // A user's PATH without the system folders does not hide the tools.
  std::string saved = getenv("PATH") ? getenv("PATH") : "";
  // This folder holds only iw, so `sh` can be found only through kToolDirs.
  setenv("PATH", bin.c_str(), 1);
  auto ran = ExecRunner{}.Run(Context::Background(), "sh", {"-c", "echo found"});
  setenv("PATH", saved.c_str(), 1);
  EXPECT_FALSE(ran.err.has_value()) << ran.err->message();
  EXPECT_EQ(ran.out, "found\n");
}

}  // namespace
}  // namespace tarnd::sysnet
