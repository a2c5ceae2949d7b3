// The guest's file tree on the host: mkdir's modes, names kept exact,
// the bound on what one run may add, a deep tree under a long root path.
// The real shell in the model, or the real tool.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <set>

#include "abi/constants.h"
#include "sim/base/errno.h"
#include "tests/calls.h"
#include "tests/child_process.h"
#include "tests/harness.h"
#include "tests/tool_process.h"

namespace vexo::test {
namespace {

namespace fs = std::filesystem;

const std::string kElf = VEXO_SHELL_ELF;

// mkdirat's mode is the permission bits cut by the umask, never set-id or
// sticky or world-writable.
TEST(HostTree, MkdirModeIsPermissionBitsUnderTheUmask) {
  struct Row {
    uint32_t mode;
    mode_t umask;
    mode_t host;
  };
  const Row rows[] = {{07777, 022, 0755}, {0xffffffff, 022, 0755}, {07777, 0, 0777}, {04755, 0, 0755},
                      {01777, 0, 0777},   {0700, 077, 0700},       {0, 0, 0}};
  for (const Row& row : rows) {
    TempTree t;
    Options o = default_options();
    o.files.root = t.path();
    Machine m(o);
    ASSERT_EQ(m.load(shell_image()), "");
    const uint64_t path = Machine::kStackTop - Machine::kStackSize + 64;
    ASSERT_TRUE(m.mem().write(path, "/made", 6));
    const mode_t saved = ::umask(row.umask);
    Call c;
    c.num = call::mkdirat;
    c.x[0] = static_cast<uint64_t>(int64_t{abi::at_fdcwd});
    c.x[1] = path;
    c.x[2] = row.mode;
    const int64_t r = m.syscall(c);
    ::umask(saved);
    EXPECT_EQ(r, 0) << std::oct << row.mode;
    struct stat s {};
    ASSERT_EQ(::lstat((t.path() + "/made").c_str(), &s), 0);
    EXPECT_EQ(s.st_mode & 07777, row.host) << std::oct << row.mode << " under " << row.umask;
  }
}

// Names are the guest's, exact: the shell makes and lists names with
// control bytes (the tool's own lines show names escaped: the command
// line's suite and the demo tree's).
TEST(HostTree, GuestNamesStayExact) {
  TempTree t;
  Options o = default_options();
  o.files.root = t.path();
  const vexo::test::Run r = run_lines("mkdir a\x01z\nmkdir b\x1b[2Jz\nmkdir c\x02z\nmkdir d\x7fz\nls\n", o);
  EXPECT_EQ(r.out, kBanner + "# # # # a\x01z\nb\x1b[2Jz\nc\x02z\nd\x7fz\n# ");
  std::set<std::string> names;
  for (const auto& e : fs::directory_iterator(t.path())) names.insert(e.path().filename().string());
  EXPECT_EQ(names, (std::set<std::string>{"a\x01z", "b\x1b[2Jz", "c\x02z", "d\x7fz"}));
}

// What one run may add to the tree is bounded; past it mkdir is -28,
// an existing name still -17.
TEST(HostTree, TreeLimitRefusesWithNoSpace) {
  struct Row {
    const char* name;
    uint64_t entries, bytes;
    std::string input;
    std::string out;  // after the banner
    std::set<std::string> made;
  };
  const Row rows[] = {
      {"three entries",
       3,
       uint64_t{1} << 30,
       "mkdir a\nmkdir b\nmkdir c\nmkdir d\nmkdir a\ncd a\nmkdir e\n",
       "# # # mkdir failed: -28\n# mkdir failed: -17\n# # mkdir failed: -28\n# ",
       {"a", "b", "c"}},
      {"no entries", 0, uint64_t{1} << 30, "mkdir a\n", "mkdir failed: -28\n# ", {}},
      {"two directories' bytes",
       1000,
       2 * 4097,
       "mkdir a\nmkdir b\nmkdir c\n",
       "# # mkdir failed: -28\n# ",
       {"a", "b"}},
      {"a longer name costs more",
       1000,
       2 * 4097,
       "mkdir a\nmkdir bb\nmkdir c\n",
       "# mkdir failed: -28\n# # ",
       {"a", "c"}},
  };
  for (const Row& row : rows) {
    TempTree t;
    Options o = default_options();
    o.files.root = t.path();
    o.files.max_entries = row.entries;
    o.files.max_bytes = row.bytes;
    const vexo::test::Run r = run_lines(row.input, o);
    EXPECT_EQ(r.out, kBanner + row.out) << row.name;
    std::set<std::string> names;
    for (const auto& e : fs::directory_iterator(t.path())) names.insert(e.path().filename().string());
    EXPECT_EQ(names, row.made) << row.name;
  }
  // The same bounds from the command line.
  TempTree t;
  const ToolResult r = run_tool({"--root", t.path(), "--tree-limit-entries", "1", kElf}, "mkdir a\nmkdir b\n");
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, kBanner + "# mkdir failed: -28\n# ");
  const ToolResult b = run_tool({"--root", t.path(), "--tree-limit-bytes", "4096", kElf}, "mkdir x\n");
  EXPECT_EQ(b.out, kBanner + "mkdir failed: -28\n# ");
}

// A root at a host path of 3,526 characters: a deep directory the guest
// made can be entered, listed and opened like any other, its path limited
// by the guest's 4,095 bytes alone.
TEST(HostTree, DeepTreeUnderALongRootPath) {
  TempTree outer;
  std::string root = outer.path();
  while (root.size() + 201 < 3526) root += "/" + std::string(200, 'r');
  root += "/" + std::string(3526 - root.size() - 1, 'q');
  ASSERT_EQ(root.size(), 3526u);
  fs::create_directories(root);
  Options o = default_options();
  o.files.root = root;
  const std::string step(100, 'd');
  struct Row {
    const char* name;
    std::string input;
    std::string out;
  };
  std::string down, made;
  for (int i = 0; i < 8; ++i) {
    down += "mkdir " + step + "\ncd " + step + "\n";
    made += "# # ";
  }
  const Row rows[] = {
      {"mkdir and cd eight levels down", down, made},
      {"list there (open and stat)", down + "mkdir last\nls\nls last\n", made + "# last\n# # "},
      {"cd back up by name", down + "cd ..\ncd " + step + "\nls\n", made + "# # # "},
      {"cat a directory there is -21", down + "cat .\n", made + "cat read failed: -21\n# "},
  };
  for (const Row& row : rows) {
    fs::remove_all(root + "/" + step);
    const vexo::test::Run r = run_lines(row.input, o);
    EXPECT_EQ(r.out, kBanner + row.out) << row.name;
    for (const TraceRecord& c : r.trace) EXPECT_NE(c.ret, err::kIo) << row.name << ": call " << c.num;
  }
}

}  // namespace
}  // namespace vexo::test
