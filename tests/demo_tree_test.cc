// The demo tree a run lays out in TMPDIR: a killed run's tree goes with the
// next run, a live run's stays, the sweep removes only stale trees (and
// follows no link out of one), however deep. Each row runs the real tool.
#include <gtest/gtest.h>
#include <sys/file.h>
#include <sys/resource.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <set>

#include "tests/child_process.h"
#include "tests/harness.h"
#include "tests/tool_process.h"

namespace vexo::test {
namespace {

namespace fs = std::filesystem;

const std::string kElf = VEXO_SHELL_ELF;

// The demo trees in `dir`: the entries named vexo-tree-*.
std::set<std::string> trees_in(const std::string& dir) {
  std::set<std::string> names;
  for (const auto& e : fs::directory_iterator(dir))
    if (e.path().filename().string().rfind("vexo-tree-", 0) == 0) names.insert(e.path().filename().string());
  return names;
}

// SIGKILL cannot be caught: the run's demo tree stays until the next run
// that lays one out, which removes it before laying out its own. A run that
// is alive keeps its tree through another run, and serves it as before.
TEST(DemoTree, TheNextRunRemovesTheTreeOfAKilledOne) {
  TempTree tmp, io;
  const std::vector<std::string> env{"TMPDIR=" + tmp.path()};
  for (int round = 0; round < 3; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    Child killed({kElf}, {Stdio::pipe(), Stdio::pipe(), Stdio::file(io.path() + "/err")}, env);
    ASSERT_EQ(killed.read_until(1, "# "), kBanner);
    const std::set<std::string> left = trees_in(tmp.path());
    ASSERT_EQ(left.size(), 1u);
    ::kill(killed.pid(), SIGKILL);
    ASSERT_EQ(killed.wait(), -SIGKILL);
    EXPECT_EQ(trees_in(tmp.path()), left) << "SIGKILL leaves the tree";
    const ToolResult next = run_tool({kElf}, "cat /etc/motd\nshutdown\n", env);
    EXPECT_EQ(next.status, 0) << next.err;
    EXPECT_NE(next.out.find("Welcome to the VEXO shell."), std::string::npos);
    EXPECT_TRUE(dir_is_empty(tmp.path())) << "the killed run's tree is still there";
  }

  // A live run, then another beside it: the first one's tree stays, whole.
  Child live({kElf}, {Stdio::pipe(), Stdio::pipe(), Stdio::file(io.path() + "/err")}, env);
  ASSERT_EQ(live.read_until(1, "# "), kBanner);
  const std::set<std::string> held = trees_in(tmp.path());
  ASSERT_EQ(held.size(), 1u);
  const ToolResult beside = run_tool({kElf}, "shutdown\n", env);
  EXPECT_EQ(beside.status, 0) << beside.err;
  EXPECT_EQ(trees_in(tmp.path()), held) << "a second run touched the live run's tree";
  live.write_input("cat /etc/motd\n");
  EXPECT_NE(live.read_until(1, "# ").find("Welcome to the VEXO shell."), std::string::npos);
  live.write_input("shutdown\n");
  EXPECT_EQ(live.wait(), 0);
  EXPECT_TRUE(dir_is_empty(tmp.path()));
}

// What the guest makes goes with its run's tree, wherever it made it and
// however deep, and the next run's tree shows none of it. Each row is one
// run that makes its directories (and enters each, so that they are seen to
// exist); after it TMPDIR is empty, and the next run lists every directory
// as a fresh tree does.
TEST(DemoTree, WhatTheGuestMadeGoesWithItsRun) {
  struct Row {
    const char* name;
    std::vector<std::string> made;
  };
  const Row rows[] = {
      {"nothing made", {}},
      {"a directory in /tmp", {"/tmp/new"}},
      {"nested in a laid-out directory", {"/usr/share/doc/a", "/usr/share/doc/a/b", "/usr/share/doc/a/b/c"}},
      {"beside the laid-out ones, at the top", {"/x", "/x/y"}},
      {"one in each directory",
       {"/etc/e", "/home/h", "/home/guest/g", "/usr/u", "/usr/share/s", "/usr/share/doc/d", "/dev/v", "/tmp/t"}},
  };
  TempTree tmp;
  const std::vector<std::string> env{"TMPDIR=" + tmp.path()};
  const std::string listing =
      "ls -a /\nls -a /etc\nls -a /home\nls -a /home/guest\nls -a /usr\nls -a /usr/share\nls -a /usr/share/doc\n"
      "ls -a /dev\nls -a /tmp\nshutdown\n";
  const ToolResult fresh = run_tool({kElf}, listing, env);
  ASSERT_EQ(fresh.status, 0) << fresh.err;
  ASSERT_NE(fresh.out.find("notes.txt"), std::string::npos) << fresh.out;
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    std::string lines;
    for (const std::string& d : row.made) lines += "mkdir " + d + "\n";
    for (const std::string& d : row.made) lines += "cd " + d + "\npwd\n";
    const ToolResult r = run_tool({kElf}, lines + "shutdown\n", env);
    EXPECT_EQ(r.status, 0) << r.err;
    for (const std::string& d : row.made) EXPECT_NE(r.out.find("# " + d + "\n"), std::string::npos) << d << " not made";
    EXPECT_TRUE(dir_is_empty(tmp.path())) << "the run's tree is left";
    const ToolResult next = run_tool({kElf}, listing, env);
    EXPECT_EQ(next.status, 0) << next.err;
    EXPECT_EQ(next.out, fresh.out) << "the next run's tree is not a fresh one";
    EXPECT_TRUE(dir_is_empty(tmp.path()));
  }
}

// root/'s contents are laid out when the guest first looks at files: until
// then root/ is empty. A layout refused (a name already in the way) is one
// line, every file call then fails as a host I/O error (-121), and the tree
// still goes at the end.
TEST(DemoTree, TheContentsAreLaidOutAtTheGuestsFirstLook) {
  TempTree tmp, io;
  const std::vector<std::string> env{"TMPDIR=" + tmp.path()};
  auto served = [&] {
    const std::set<std::string> trees = trees_in(tmp.path());
    return trees.size() == 1 ? tmp.path() + "/" + *trees.begin() + "/root" : std::string();
  };
  {
    Child c({kElf}, {Stdio::pipe(), Stdio::pipe(), Stdio::file(io.path() + "/err")}, env);
    ASSERT_EQ(c.read_until(1, "# "), kBanner);
    const std::string root = served();
    ASSERT_FALSE(root.empty());
    EXPECT_TRUE(dir_is_empty(root)) << "laid out before the guest looked";
    c.write_input("cat /etc/motd\n");
    EXPECT_NE(c.read_until(1, "# ").find("Welcome to the VEXO shell."), std::string::npos);
    EXPECT_TRUE(fs::is_regular_file(root + "/usr/share/doc/README"));
    c.write_input("shutdown\n");
    EXPECT_EQ(c.wait(), 0);
    EXPECT_EQ(slurp(io.path() + "/err"), "");
    EXPECT_TRUE(dir_is_empty(tmp.path()));
  }
  {
    Child c({kElf}, {Stdio::pipe(), Stdio::pipe(), Stdio::file(io.path() + "/err")}, env);
    ASSERT_EQ(c.read_until(1, "# "), kBanner);
    const std::string root = served();
    ASSERT_FALSE(root.empty());
    std::ofstream(root + "/etc") << "in the way\n";
    c.write_input("ls /\n");
    EXPECT_EQ(c.read_until(1, "# "), "ls stat failed: -121\n# ");
    c.write_input("cat /etc/motd\n");
    EXPECT_EQ(c.read_until(1, "# "), "cat open failed: -121\n# ");
    c.write_input("shutdown\n");
    EXPECT_EQ(c.wait(), 0);
    // One line, naming root/ (as the tool shows host names) and the refusal.
    const std::string err = slurp(io.path() + "/err");
    EXPECT_EQ(err.rfind("vexo-sim: cannot lay out the demo tree in ", 0), 0u) << err;
    EXPECT_TRUE(err.ends_with("/root: File exists\n")) << err;
    EXPECT_EQ(std::count(err.begin(), err.end(), '\n'), 1) << err;
    EXPECT_TRUE(dir_is_empty(tmp.path())) << "the refused tree is left";
  }
}

// What a run's sweep of TMPDIR removes: a tree laid out by a run that is
// gone (unlocked, holding root/), and nothing else: not a tree whose lock
// is held, not one without root/ (one being laid out, or an older tool's),
// not a link named like a tree, nor one whose root/ is a link, not a file,
// not other names; and it follows no link out of a stale tree. Each row
// lays out `dir` in TMPDIR, runs the shell on a demo tree, and looks.
TEST(DemoTree, TheSweepRemovesOnlyStaleTrees) {
  TempTree outside;  // what links point at; nothing in it may go
  outside.file("keep.txt", "kept\n");
  outside.dir("root/etc");
  struct Row {
    const char* name;
    std::function<void(const std::string& tmp)> lay_out;
    bool removed;  // vexo-tree-Stale1 goes
  };
  const std::string out = outside.path();
  const Row rows[] = {
      {"a stale tree", [](const std::string& t) { fs::create_directories(t + "/vexo-tree-Stale1/root/etc"); }, true},
      {"a stale tree holding links out",
       [out](const std::string& t) {
         fs::create_directories(t + "/vexo-tree-Stale1/root/home");
         fs::create_directory_symlink(out, t + "/vexo-tree-Stale1/root/home/out");
         fs::create_symlink(out + "/keep.txt", t + "/vexo-tree-Stale1/root/keep");
         fs::create_directory_symlink(out, t + "/vexo-tree-Stale1/beside");
       },
       true},
      {"a stale tree with a directory of no permissions",
       [](const std::string& t) {
         fs::create_directories(t + "/vexo-tree-Stale1/root/tmp/closed/inner");
         fs::permissions(t + "/vexo-tree-Stale1/root/tmp/closed", fs::perms::none);
       },
       true},
      {"a tree without root/", [](const std::string& t) { fs::create_directories(t + "/vexo-tree-Stale1/etc"); },
       false},
      {"a tree whose root/ is a link",
       [out](const std::string& t) {
         fs::create_directory(t + "/vexo-tree-Stale1");
         fs::create_directory_symlink(out + "/root", t + "/vexo-tree-Stale1/root");
       },
       false},
      {"a link named like a tree",
       [out](const std::string& t) { fs::create_directory_symlink(out, t + "/vexo-tree-Stale1"); }, false},
      {"a file named like a tree", [](const std::string& t) { std::ofstream(t + "/vexo-tree-Stale1") << "x"; }, false},
      {"a name one letter short", [](const std::string& t) { fs::create_directories(t + "/vexo-tree-Stale/root"); },
       false},
      {"a name with a dot", [](const std::string& t) { fs::create_directories(t + "/vexo-tree-Sta.e1/root"); }, false},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    TempTree tmp;
    row.lay_out(tmp.path());
    const std::set<std::string> before = trees_in(tmp.path());
    const ToolResult r = run_tool({kElf}, "shutdown\n", {"TMPDIR=" + tmp.path()});
    EXPECT_EQ(r.status, 0) << r.err;
    std::set<std::string> want = before;
    if (row.removed) want.erase("vexo-tree-Stale1");
    EXPECT_EQ(trees_in(tmp.path()), want);
    EXPECT_EQ(slurp(out + "/keep.txt"), "kept\n");
    EXPECT_TRUE(fs::is_directory(out + "/root/etc"));
    std::error_code ec;
    fs::permissions(tmp.path() + "/vexo-tree-Stale1/root/tmp/closed", fs::perms::owner_all, ec);
  }

  // A stale-looking tree whose lock a live process holds stays.
  {
    TempTree tmp;
    fs::create_directories(tmp.path() + "/vexo-tree-Held01/root");
    const int fd = ::open((tmp.path() + "/vexo-tree-Held01").c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::flock(fd, LOCK_EX), 0);
    const ToolResult r = run_tool({kElf}, "shutdown\n", {"TMPDIR=" + tmp.path()});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(trees_in(tmp.path()), std::set<std::string>{"vexo-tree-Held01"});
    ::close(fd);
  }

  // Another user's tree stays (only where this test may give a directory
  // away: as root).
  if (::geteuid() == 0) {
    TempTree tmp;
    fs::create_directories(tmp.path() + "/vexo-tree-Other1/root");
    ASSERT_EQ(::chown((tmp.path() + "/vexo-tree-Other1").c_str(), 65534, 65534), 0);
    const ToolResult r = run_tool({kElf}, "shutdown\n", {"TMPDIR=" + tmp.path()});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(trees_in(tmp.path()), std::set<std::string>{"vexo-tree-Other1"});
  }
}

// A stale tree deeper than the descriptors the tool may open goes too: the
// sweep holds one directory open at a time.
TEST(DemoTree, TheSweepRemovesATreeDeeperThanTheDescriptorLimit) {
  TempTree tmp;
  const std::string top = tmp.path() + "/vexo-tree-Deep01";
  fs::create_directories(top + "/root");
  // 3,000 levels, made one at a time relative to the last (the path is
  // longer than PATH_MAX).
  int fd = ::open((top + "/root").c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  for (int i = 0; i < 3000; ++i) {
    ASSERT_EQ(::mkdirat(fd, "d", 0755), 0);
    const int next = ::openat(fd, "d", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    ::close(fd);
    ASSERT_GE(next, 0);
    fd = next;
  }
  ::close(fd);
  // The tool starts with at most 256 descriptors.
  struct rlimit keep;
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &keep), 0);
  struct rlimit low = keep;
  low.rlim_cur = std::min<rlim_t>(keep.rlim_cur, 256);
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &low), 0);
  const ToolResult r = run_tool({kElf}, "shutdown\n", {"TMPDIR=" + tmp.path()});
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &keep), 0);
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_TRUE(dir_is_empty(tmp.path()));
}

// A TMPDIR where no tree can be laid out is one line, its name escaped,
// and status 5.
TEST(DemoTree, AnUnusableTmpdirIsOneEscapedLine) {
  const ToolResult tmp = run_tool({kElf}, "", {"TMPDIR=/nonexistent/a\nb"});
  EXPECT_EQ(tmp.status, 5);
  EXPECT_EQ(tmp.err,
            "vexo-sim: cannot lay out the demo tree: cannot make the demo tree under "
            "/nonexistent/a\\x0ab/vexo-tree-XXXXXX: No such file or directory\n");
}

}  // namespace
}  // namespace vexo::test
