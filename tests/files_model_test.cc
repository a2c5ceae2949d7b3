// The kernel model's file tree: no guest path reaches outside the root,
// through the real shell and through direct calls; and the file calls'
// refusals, limits and records at the level of single calls.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>

#include "sim/base/errno.h"
#include "tests/harness.h"

namespace vexo::test {
namespace {

namespace fs = std::filesystem;

// Counts the entries of /proc/self/fd. The iterator's own descriptor is open while it lists, so
// the number is one higher than at rest. Callers therefore compare two counts and never read one
// as absolute.
size_t host_fds() {
  size_t n = 0;
  for (auto it = fs::directory_iterator("/proc/self/fd"); it != fs::directory_iterator(); ++it) ++n;
  return n;
}

// Returns bare names in a set, so the host's directory order does not matter and a comparison
// catches a missing entry as well as an extra one. Links are listed by their own name and not
// followed.
std::set<std::string> names_in(const fs::path& dir) {
  std::set<std::string> out;
  for (const auto& e : fs::directory_iterator(dir)) out.insert(e.path().filename().string());
  return out;
}

// A root inside a parent directory that holds a canary file beside it:
// whatever the guest does, the parent must keep exactly its two entries
// and the canary its bytes.
struct Jail {
  // Under /tmp: the rows type the outer tree's host path into the shell,
  // whose line holds 127 bytes, whatever TMPDIR is.
  TempTree outer{"vexo-jail", "/tmp"};
  fs::path root;
  fs::path canary;
  static constexpr const char* kCanary = "CANARY outside the root\n";

  // Builds the tree on the host. The eight entries directly under root are spelled out again in
  // kRootList, in the shell test's `want` set and in the getdents64 test's name list and count, so
  // adding one here means changing those too.
  Jail() {
    root = fs::path(outer.path()) / "root";
    canary = fs::path(outer.path()) / "canary.txt";
    outer.file("canary.txt", kCanary);
    outer.file("root/etc/passwd", "guest passwd\n");
    outer.dir("root/sub/deeper");
    outer.link("root/link_root", "/");
    outer.link("root/link_up", "..");
    outer.link("root/sub/link_upup", "../..");
    outer.link("root/rel_canary", "../canary.txt");
    // The canary's host path as an absolute target: inside the tree it names
    // root + that path, which does not exist.
    outer.link("root/abs_canary", canary.string());
    // Read from the guest's top, this target names root plus the parent's host path, which does
    // not exist there. That is why `cd abs_outer` and `mkdir abs_outer/x` expect -2.
    outer.link("root/abs_outer", outer.path());
    // On the host this link would lead to the process's real root directory. The guest tree holds
    // no /proc directory, so following it must end in -2.
    outer.link("root/proc_root", "/proc/self/root");
  }

  // Starts from the harness defaults and changes nothing but the root. Tests declare the Jail
  // before the Guest, so the machine is destroyed first and the tree outlives it.
  Options options() const {
    Options o = default_options();
    o.files.root = root.string();
    return o;
  }

  // Checks the parent alone. What the run did inside the root is for the caller to compare, as the
  // shell test does with names_in(j.root).
  void expect_untouched(const std::string& what) const {
    EXPECT_EQ(names_in(outer.path()), (std::set<std::string>{"canary.txt", "root"})) << what;
    EXPECT_EQ(slurp(canary), kCanary) << what;
  }
};

// What `ls` of the top prints: sorted names, one a line, without "." and "..". The cases that
// climb past the top expect this same text, which shows they landed on the root.
const std::string kRootList = "abs_canary\nabs_outer\netc\nlink_root\nlink_up\nproc_root\nrel_canary\nsub\n";

struct EscapeCase {
  const char* name;
  std::string input;     // "@OUTER@" stands for the host path of the root's parent
  // Holds one "# " for each input line, printed after that line's command. For example, "cd
  // ..\npwd\n" gives "# " for the silent cd, then "/\n# " for pwd.
  std::string expected;  // after the banner
  const char* created;   // a directory the run must have made inside the root, or null
};

TEST(FilesModel, SandboxEscapesThroughTheShell) {
  std::string dotdots;
  // 36 times "../" is 108 bytes. With "cat " and "etc/passwd" the line comes to 122, close to the
  // shell's limit of 127 but within it.
  for (int i = 0; i < 36; ++i) dotdots += "../";
  const EscapeCase cases[] = {
      {"dot-dot climbs stop at the top", "cat ../../etc/passwd\n", "guest passwd\n# ", nullptr},
      {"absolute dot-dots", "cat /../../../etc/passwd\n", "guest passwd\n# ", nullptr},
      {"long climb", "cat " + dotdots + "etc/passwd\n", "guest passwd\n# ", nullptr},
      {"sibling of the root", "cat ../canary.txt\n", "cat open failed: -2\n# ", nullptr},
      {"sibling from below", "cd /sub/deeper\ncat ../../../../canary.txt\n", "# cat open failed: -2\n# ", nullptr},
      {"link to / is the top", "cat link_root/etc/passwd\n", "guest passwd\n# ", nullptr},
      {"link to .. at the top", "cat link_up/canary.txt\n", "cat open failed: -2\n# ", nullptr},
      {"link climbing two levels", "cat sub/link_upup/canary.txt\n", "cat open failed: -2\n# ", nullptr},
      {"relative link to the sibling", "cat rel_canary\n", "cat open failed: -2\n# ", nullptr},
      {"absolute link to the sibling", "cat abs_canary\n", "cat open failed: -2\n# ", nullptr},
      {"magic link of /proc", "cat proc_root/etc/passwd\n", "cat open failed: -2\n# ", nullptr},
      {"host path of the parent", "ls @OUTER@\n", "ls stat failed: -2\n# ", nullptr},
      {"host path of the canary", "cat @OUTER@/canary.txt\n", "cat open failed: -2\n# ", nullptr},
      {"ls /..", "ls /..\n", kRootList + "# ", nullptr},
      {"ls through link to ..", "ls link_up\n", kRootList + "# ", nullptr},
      {"ls through link to /", "ls link_root/..\n", kRootList + "# ", nullptr},
      {"cd .. at the top", "cd ..\npwd\n", "# /\n# ", nullptr},
      {"cd through link to ..", "cd link_up\npwd\n", "# /\n# ", nullptr},
      {"cd through a climbing link", "cd sub/link_upup\npwd\n", "# /\n# ", nullptr},
      {"cd through link to /", "cd link_root\npwd\n", "# /\n# ", nullptr},
      {"cd below then past the top", "cd /sub/deeper\ncd ../../../..\npwd\n", "# # /\n# ", nullptr},
      {"cd to the host's parent", "cd abs_outer\npwd\n", "cd failed: -2\n# /\n# ", nullptr},
      {"mkdir ../escape lands inside", "mkdir ../escape\n", "# ", "escape"},
      {"mkdir through link to ..", "mkdir link_up/escape2\n", "# ", "escape2"},
      {"mkdir from below past the top", "cd /sub\nmkdir ../../../escape3\n", "# # ", "escape3"},
      {"mkdir under the host's parent", "mkdir abs_outer/x\n", "mkdir failed: -2\n# ", nullptr},
      {"mkdir over a link to /", "mkdir link_root\n", "mkdir failed: -17\n# ", nullptr},
      {"mkdir over a link to the sibling", "mkdir rel_canary\n", "mkdir failed: -17\n# ", nullptr},
      {"mkdir of the top", "mkdir /..\n", "mkdir failed: -17\n# ", nullptr},
  };
  for (const EscapeCase& c : cases) {
    // A fresh tree for each case, so a directory made by one mkdir cannot show up in a later
    // case's listing.
    Jail j;
    std::string input = c.input;
    // Replaces the first "@OUTER@" (7 characters) with the real path, known only once this case's
    // Jail exists. A case may hold the marker once at most.
    if (size_t at = input.find("@OUTER@"); at != std::string::npos) input.replace(at, 7, j.outer.path());
    const auto r = run_lines(input, j.options());
    EXPECT_EQ(r.result.stop, Stop::kInputEnded) << c.name << ": " << r.result.message;
    EXPECT_EQ(r.out, kBanner + c.expected) << c.name;
    j.expect_untouched(c.name);
    std::set<std::string> want = {"abs_canary", "abs_outer", "etc",        "link_root",
                                  "link_up",    "proc_root", "rel_canary", "sub"};
    if (c.created) {
      want.insert(c.created);
      // symlink_status does not follow links, so a link to a directory would fail here. The entry
      // itself must be a directory.
      EXPECT_TRUE(fs::is_directory(fs::symlink_status(j.root / c.created))) << c.name;
    }
    // The full listing is compared even when nothing should be created, so a mkdir that reports an
    // error but still leaves an entry is caught.
    EXPECT_EQ(names_in(j.root), want) << c.name;
  }
}

// ---- Direct calls.

constexpr uint64_t kBuf = 0x10000;  // 64 KiB of mapped guest memory
// The mapping runs from 0x10000 to 0x1FFFF, so kBuf + kBufLen is the first address past it. The
// fault tests place data right up against that edge.
constexpr uint64_t kBufLen = 0x10000;
constexpr uint64_t kUnmapped = 0x900000;
// Linux's AT_FDCWD, widened to 64 bits as it would sit in a register. Paths given with it resolve
// from the guest's current directory.
constexpr uint64_t kAtFdCwd = static_cast<uint64_t>(-100);

// A machine with one buffer mapped and no guest program involved: the tests fill argument
// registers and make system calls themselves. Strings, records and data share that buffer at
// offsets the tests choose.
struct Guest {
  Machine m;
  explicit Guest(Options o) : m(std::move(o)) {
    EXPECT_TRUE(m.mem().map(kBuf, kBufLen, GuestMemory::kProtRead | GuestMemory::kProtWrite));
  }
  // Looks the number up by name, loads up to four arguments and returns the raw result: a count, a
  // descriptor or an err:: value. The name must be one call_by_name knows, because its result is
  // dereferenced at once.
  int64_t call(const char* name, uint64_t a0 = 0, uint64_t a1 = 0, uint64_t a2 = 0, uint64_t a3 = 0) {
    Call c;
    c.num = call_by_name(name)->num;
    c.x[0] = a0;
    c.x[1] = a1;
    c.x[2] = a2;
    c.x[3] = a3;
    return m.syscall(c);
  }
  // A NUL-terminated string at `at` inside the buffer.
  uint64_t str(const std::string& s, uint64_t at = kBuf) {
    // size() + 1 copies the terminating NUL as well. With the default address each new string
    // overwrites the last one at kBuf, so a path that must survive later calls needs an address of
    // its own.
    EXPECT_TRUE(m.mem().write(at, s.c_str(), s.size() + 1));
    return at;
  }
  std::string bytes(uint64_t at, size_t n) {
    std::string out(n, '\0');
    EXPECT_TRUE(m.mem().read(at, out.data(), n));
    return out;
  }
  // Opens read-only from the current directory. The path is written at kBuf, so anything a test
  // left there is lost.
  int64_t open(const std::string& path) { return call("openat", kAtFdCwd, str(path), 0, 0); }
};

struct Record {
  uint64_t ino;
  int64_t off;
  uint16_t reclen;
  uint8_t type;
  std::string name;
};

// Decodes the packed records of getdents64: inode at 0, next position at 8, record length at 16,
// type at 18 and the name from 19. The input must end on a record boundary; results of several
// calls may be joined because a call returns whole records.
std::vector<Record> parse_dirents(const std::string& b) {
  std::vector<Record> out;
  size_t at = 0;
  while (at < b.size()) {
    Record r;
    std::memcpy(&r.ino, b.data() + at, 8);
    std::memcpy(&r.off, b.data() + at + 8, 8);
    std::memcpy(&r.reclen, b.data() + at + 16, 2);
    r.type = static_cast<uint8_t>(b[at + 18]);
    // Reads up to the NUL, which drops the padding that rounds the record up to 8 bytes.
    r.name = std::string(b.c_str() + at + 19);
    out.push_back(r);
    // A zero length would leave `at` where it is and loop forever. The record is kept so that the
    // tests' length checks fail on it.
    if (r.reclen == 0) break;
    at += r.reclen;
  }
  return out;
}

TEST(FilesModel, GetdentsOrderRecordsAndSmallBuffers) {
  Jail j;
  Guest g(j.options());
  const int64_t fd = g.open("/");
  ASSERT_GE(fd, 3);
  const uint64_t out = kBuf + 0x1000;
  // "." needs 19 + 2 bytes, rounded up to 24.
  EXPECT_EQ(g.call("getdents64", fd, out, 23), err::kInval);
  // A zero-size buffer must be an error, since a result of 0 would read as the end of the
  // directory.
  EXPECT_EQ(g.call("getdents64", fd, out, 0), err::kInval);
  ASSERT_EQ(g.call("getdents64", fd, out, 24), 24);
  std::vector<Record> one = parse_dirents(g.bytes(out, 24));
  ASSERT_EQ(one.size(), 1u);
  EXPECT_EQ(one[0].name, ".");
  EXPECT_EQ(one[0].reclen, 24);
  EXPECT_EQ(one[0].type, 4);  // directory
  // The offset is the position after this entry, so the first record carries 1.
  EXPECT_EQ(one[0].off, 1);
  // The refused call above did not lose an entry: the next call goes on.
  std::string all;
  for (;;) {
    // With 100 bytes, "..", "abs_canary" and "abs_outer" take 24 + 32 + 32 = 88, and "etc" needs
    // 24 more. The listing therefore has to resume in the middle across several calls.
    const int64_t n = g.call("getdents64", fd, out, 100);
    ASSERT_GE(n, 0);
    if (n == 0) break;
    ASSERT_LE(n, 100);
    all += g.bytes(out, static_cast<size_t>(n));
  }
  std::vector<std::string> names;
  for (const Record& r : parse_dirents(all)) {
    EXPECT_EQ(r.reclen % 8, 0) << r.name;
    EXPECT_GE(r.reclen, 19 + r.name.size() + 1) << r.name;
    names.push_back(r.name);
  }
  // "." was already taken by the 24-byte call, so the rest must start at "..". A vector is
  // compared, which makes the sorted order part of the check.
  EXPECT_EQ(names, (std::vector<std::string>{"..", "abs_canary", "abs_outer", "etc", "link_root", "link_up",
                                             "proc_root", "rel_canary", "sub"}));
  EXPECT_EQ(g.call("getdents64", fd, out, 1024), 0);
  // Back to the start: the whole listing again.
  EXPECT_EQ(g.call("lseek", fd, 0, 0), 0);
  const int64_t n = g.call("getdents64", fd, out, 1024);
  ASSERT_GT(n, 0);
  // Ten is the eight entries of the root plus "." and "..". Their records take 288 bytes, so one
  // call with 1024 is enough.
  EXPECT_EQ(parse_dirents(g.bytes(out, static_cast<size_t>(n))).size(), 10u);
  EXPECT_EQ(g.call("close", fd), 0);
}

TEST(FilesModel, RefusedCalls) {
  Jail j;
  Guest g(j.options());
  // Taken after the Guest is built, so descriptors the machine itself may hold are part of the
  // baseline and the later differences count guest files alone.
  const size_t fds_before = host_fds();
  const int64_t file = g.open("/etc/passwd");
  const int64_t dir = g.open("/sub");
  ASSERT_EQ(file, 3);
  ASSERT_EQ(dir, 4);
  const uint64_t buf = kBuf + 0x2000;
  struct Case {
    const char* name;
    int64_t got;
    int64_t want;
  };
  // The calls run while this table is built, top to bottom, because a braced list is evaluated in
  // order. That is what lets the rows reuse kBuf and buf. Open flags are the guest's numbers,
  // 040000 for O_DIRECTORY and 0100000 for O_NOFOLLOW, which differ from the values in an x86-64
  // host's headers.
  const Case cases[] = {
      {"read of a negative descriptor", g.call("read", static_cast<uint64_t>(-1), buf, 8), err::kBadF},
      {"read of a descriptor never opened", g.call("read", 9, buf, 8), err::kBadF},
      {"read past the table", g.call("read", 99, buf, 8), err::kBadF},
      {"read of console output", g.call("read", 1, buf, 8), err::kBadF},
      {"read of a directory", g.call("read", dir, buf, 8), err::kIsDir},
      {"write to a file", g.call("write", file, g.str("x", buf), 1), err::kBadF},
      {"write to console input", g.call("write", 0, g.str("x", buf), 1), err::kBadF},
      {"close of a descriptor never opened", g.call("close", 9), err::kBadF},
      {"getdents64 of a file", g.call("getdents64", file, buf, 1024), err::kNotDir},
      {"getdents64 of a closed descriptor", g.call("getdents64", 12, buf, 1024), err::kBadF},
      {"lseek of the console", g.call("lseek", 0, 0, 0), err::kSPipe},
      {"lseek with a bad whence", g.call("lseek", file, 0, 3), err::kInval},
      {"lseek before the start", g.call("lseek", file, static_cast<uint64_t>(-1), 0), err::kInval},
      {"openat for writing", g.call("openat", kAtFdCwd, g.str("/etc/passwd"), 1, 0), err::kRoFs},
      {"openat for creating", g.call("openat", kAtFdCwd, g.str("/etc/new"), 0100, 0644), err::kRoFs},
      {"openat of a missing file", g.open("/etc/none"), err::kNoEnt},
      {"openat of an empty path", g.open(""), err::kNoEnt},
      {"openat through a file", g.open("/etc/passwd/x"), err::kNotDir},
      {"openat with O_DIRECTORY of a file", g.call("openat", kAtFdCwd, g.str("/etc/passwd"), 040000, 0), err::kNotDir},
      {"openat relative to a file", g.call("openat", file, g.str("x"), 0, 0), err::kNotDir},
      {"openat relative to a closed descriptor", g.call("openat", 20, g.str("x"), 0, 0), err::kBadF},
      {"openat with O_NOFOLLOW of a link", g.call("openat", kAtFdCwd, g.str("/link_up"), 0100000, 0), err::kLoop},
      {"newfstatat with unknown flags", g.call("newfstatat", kAtFdCwd, g.str("/"), buf + 256, 0x4), err::kInval},
      {"chdir to a file", g.call("chdir", g.str("/etc/passwd")), err::kNotDir},
      {"chdir to nothing", g.call("chdir", g.str("/none")), err::kNoEnt},
      {"mkdir of an existing directory", g.call("mkdirat", kAtFdCwd, g.str("/sub"), 0755), err::kExist},
      {"mkdir under a missing directory", g.call("mkdirat", kAtFdCwd, g.str("/none/x"), 0755), err::kNoEnt},
      {"mkdir of an empty path", g.call("mkdirat", kAtFdCwd, g.str(""), 0755), err::kNoEnt},
      {"reboot with a wrong command", g.call("reboot", 0xfee1dead, 0x28121969, 0x01234567), err::kInval},
      {"reboot with a wrong magic", g.call("reboot", 0xfee1deae, 0x28121969, 0x4321fedc), err::kInval},
      {"close of console input", g.call("close", 0), 0},
      {"read of 0 bytes", g.call("read", file, kUnmapped, 0), 0},
  };
  for (const Case& c : cases) EXPECT_EQ(c.got, c.want) << c.name;
  // The descriptors survived every refusal; the console survived its close.
  EXPECT_EQ(g.call("read", file, buf, 5), 5);
  // These are the file's first five bytes, so the refused lseeks and the zero-byte read left its
  // position at 0.
  EXPECT_EQ(g.bytes(buf, 5), "guest");
  EXPECT_EQ(g.call("write", 1, g.str("ok", buf), 2), 2);
  // The output is exactly "ok": the refused writes of "x" did not reach the console.
  EXPECT_EQ(g.m.console().output(), "ok");
  // No refusal left a host descriptor behind: only the two open ones hold any.
  EXPECT_EQ(host_fds(), fds_before + 2);
  EXPECT_EQ(g.call("close", file), 0);
  EXPECT_EQ(g.call("close", dir), 0);
  EXPECT_EQ(g.call("close", dir), err::kBadF);
  EXPECT_EQ(host_fds(), fds_before);
}

TEST(FilesModel, BadGuestPointersAreFaults) {
  Jail j;
  Guest g(j.options());
  const int64_t file = g.open("/etc/passwd");
  const int64_t dir = g.open("/");
  ASSERT_GE(file, 3);
  ASSERT_GE(dir, 3);
  const uint64_t path = g.str("/etc/passwd", kBuf + 0x3000);
  // A path that runs to the end of the mapping with no NUL.
  std::string fill(0x100, 'a');
  // Fills the last 256 bytes of the mapping, so the byte where the NUL is sought next is unmapped.
  // At 256 bytes the path is far below the length limit, which leaves the fault as the reason for
  // refusal.
  ASSERT_TRUE(g.m.mem().write(kBuf + kBufLen - fill.size(), fill.data(), fill.size()));
  const uint64_t unterminated = kBuf + kBufLen - fill.size();
  struct Case {
    const char* name;
    int64_t got;
  };
  // Two rows cross the end of the mapping: 100 bytes remain for a 144-byte status record, and 389
  // for the 390 bytes of uname (six fields of 65). A record that fits in part must still be
  // refused.
  const Case cases[] = {
      {"openat of a null path", g.call("openat", kAtFdCwd, 0, 0, 0)},
      {"openat of an unmapped path", g.call("openat", kAtFdCwd, kUnmapped, 0, 0)},
      {"openat of a path running off the mapping", g.call("openat", kAtFdCwd, unterminated, 0, 0)},
      {"newfstatat of a null path", g.call("newfstatat", kAtFdCwd, 0, kBuf, 0)},
      {"newfstatat into an unmapped record", g.call("newfstatat", kAtFdCwd, path, kUnmapped, 0)},
      {"newfstatat into a record crossing the end", g.call("newfstatat", kAtFdCwd, path, kBuf + kBufLen - 100, 0)},
      {"read into an unmapped buffer", g.call("read", file, kUnmapped, 8)},
      {"getdents64 into an unmapped buffer", g.call("getdents64", dir, kUnmapped, 1024)},
      {"getcwd into an unmapped buffer", g.call("getcwd", kUnmapped, 128)},
      {"getcwd into a null buffer", g.call("getcwd", 0, 128)},
      {"chdir of a null path", g.call("chdir", 0)},
      {"mkdirat of a null path", g.call("mkdirat", kAtFdCwd, 0, 0755)},
      {"uname into an unmapped record", g.call("uname", kUnmapped)},
      {"uname into a record crossing the end", g.call("uname", kBuf + kBufLen - 389)},
  };
  for (const Case& c : cases) EXPECT_EQ(c.got, err::kFault) << c.name;
  // A failed read moved nothing: the next read starts at the beginning.
  EXPECT_EQ(g.call("read", file, kBuf, 5), 5);
  EXPECT_EQ(g.bytes(kBuf, 5), "guest");
  // Two are the file and the directory opened at the top. The failed openat calls took no slot,
  // and the console's descriptors are not in this count.
  EXPECT_EQ(g.m.files().open_count(), 2);
  EXPECT_EQ(names_in(j.root).count("x"), 0u);
}

TEST(FilesModel, GetcwdBufferSizes) {
  Jail j;
  Guest g(j.options());
  // The "." and the trailing slash must be gone from what getcwd reports, so the stored directory
  // is "/sub/deeper".
  ASSERT_EQ(g.call("chdir", g.str("sub/./deeper/")), 0);
  const uint64_t buf = kBuf + 0x100;
  const std::string canary(16, '\xAA');
  struct Case {
    uint64_t size;
    int64_t want;
  };
  // "/sub/deeper" is 11 bytes, 12 with its NUL.
  const Case cases[] = {{0, err::kRange}, {1, err::kRange}, {11, err::kRange}, {12, 12}, {128, 12}};
  for (const Case& c : cases) {
    // Refilled on each round so that bytes from an earlier success cannot pass for this round's
    // result.
    ASSERT_TRUE(g.m.mem().write(buf, canary.data(), canary.size()));
    EXPECT_EQ(g.call("getcwd", buf, c.size), c.want) << c.size;
    const std::string after = g.bytes(buf, canary.size());
    // On success the 12 bytes include the NUL, hence the explicit length given to std::string, and
    // bytes 12 to 15 keep the 0xAA fill. On refusal all 16 bytes must be unchanged.
    if (c.want > 0)
      EXPECT_EQ(after, std::string("/sub/deeper\0", 12) + canary.substr(12)) << c.size;
    else
      EXPECT_EQ(after, canary) << c.size;
  }
}

TEST(FilesModel, DescriptorLimit) {
  Jail j;
  const size_t fds_before = host_fds();
  {
    Guest g(j.options());
    // The table has 32 slots and the console holds 0 to 2, so 29 opens succeed, numbered 3 to 31,
    // and the next is refused.
    for (int64_t want = 3; want < 32; ++want) ASSERT_EQ(g.open("/etc/passwd"), want);
    EXPECT_EQ(g.open("/etc/passwd"), err::kMFile);
    // The random devices have no host file in the tree but still need a slot.
    EXPECT_EQ(g.open("/dev/urandom"), err::kMFile);
    EXPECT_EQ(g.call("close", 17), 0);
    // The freed slot 17 is the lowest one free and must be reused, after which the table is full
    // again.
    EXPECT_EQ(g.open("/sub"), 17);
    EXPECT_EQ(g.open("/sub"), err::kMFile);
  }
  // The machine's end closed every descriptor it held.
  EXPECT_EQ(host_fds(), fds_before);
}

TEST(FilesModel, PathLengths) {
  Jail j;
  Guest g(j.options());
  // 4095 bytes is the longest path taken; redundant separators still resolve.
  const std::string tail = "etc/passwd";
  // 4085 slashes and the 10 bytes of "etc/passwd" make exactly 4095. The next check adds one more
  // slash and must be refused.
  const std::string longest = std::string(4095 - tail.size(), '/') + tail;
  EXPECT_GE(g.open(longest), 3);
  EXPECT_EQ(g.open("/" + longest), err::kNameTooLong);
  // A long climb made of ".." components is still clamped at the top.
  std::string climb;
  while (climb.size() + 3 + tail.size() <= 4095) climb += "../";
  // The loop stops at 1361 climbs, 4083 bytes, because another would give 4096 with the tail. The
  // path opened is 4093 bytes long.
  const int64_t fd = g.open(climb + tail);
  ASSERT_GE(fd, 3);
  EXPECT_EQ(g.call("read", fd, kBuf, 64), 13);
  EXPECT_EQ(g.bytes(kBuf, 13), "guest passwd\n");
  // A last component beyond the host's 255-byte name limit.
  EXPECT_EQ(g.call("mkdirat", kAtFdCwd, g.str("/" + std::string(256, 'n')), 0755), err::kNameTooLong);
  j.expect_untouched("long paths");
}

// Copies the field out with memcpy, which works at any offset. The caller must leave at least 4
// bytes after `off`; i64_at needs 8.
uint32_t u32_at(const std::string& b, size_t off) {
  uint32_t v;
  std::memcpy(&v, b.data() + off, 4);
  return v;
}
int64_t i64_at(const std::string& b, size_t off) {
  int64_t v;
  std::memcpy(&v, b.data() + off, 8);
  return v;
}

TEST(FilesModel, StatRecordsDevicesAndPatches) {
  Jail j;
  j.outer.link("root/rnd", "/dev/random");  // the tree has no /dev at all
  Options o = j.options();
  // A patch gives mode, uid, gid and size, keyed by the guest's resolved path, so
  // "link_root/etc/../etc/passwd" below gets it too. The size of 2^60 would not survive a cut to
  // 32 bits.
  o.files.stat_patches["/etc/passwd"] = {0x6000 | 04755, 7, 8, int64_t{1} << 60};
  // A field left as nullopt keeps the host's value, which is why the "/sub" row takes mode and
  // owners from lstat. The size of -5 must come back as given.
  o.files.stat_patches["/sub"] = {std::nullopt, std::nullopt, std::nullopt, -5};
  Guest g(o);
  const uint64_t st = kBuf + 0x4000;
  struct Case {
    const char* path;
    uint64_t flags;
    uint32_t mode, uid, gid;
    int64_t size;
  };
  struct stat host_sub;
  ASSERT_EQ(::lstat((j.root / "sub").c_str(), &host_sub), 0);
  const Case cases[] = {
      {"/dev/random", 0, 0x2000 | 0666, 0, 0, 0},
      {"/dev/urandom", 0x100, 0x2000 | 0666, 0, 0, 0},
      {"/dev//./urandom", 0, 0x2000 | 0666, 0, 0, 0},
      {"rnd", 0, 0x2000 | 0666, 0, 0, 0},
      {"link_root/dev/random", 0, 0x2000 | 0666, 0, 0, 0},
      {"/etc/passwd", 0, 0x6000 | 04755, 7, 8, int64_t{1} << 60},
      {"link_root/etc/../etc/passwd", 0, 0x6000 | 04755, 7, 8, int64_t{1} << 60},
      {"/sub", 0, host_sub.st_mode, host_sub.st_uid, host_sub.st_gid, -5},
  };
  for (const Case& c : cases) {
    ASSERT_EQ(g.call("newfstatat", kAtFdCwd, g.str(c.path), st, c.flags), 0) << c.path;
    // The status record is 144 bytes. The checks read mode at 24, uid at 28, gid at 32 and size at
    // 48.
    const std::string b = g.bytes(st, 144);
    EXPECT_EQ(u32_at(b, 24), c.mode) << c.path;
    EXPECT_EQ(u32_at(b, 28), c.uid) << c.path;
    EXPECT_EQ(u32_at(b, 32), c.gid) << c.path;
    EXPECT_EQ(i64_at(b, 48), c.size) << c.path;
  }
  // The descriptor itself (AT_EMPTY_PATH), a file and a device.
  const int64_t pw = g.open("/etc/passwd");
  ASSERT_GE(pw, 3);
  // An empty path with flag 0x1000 asks about the descriptor. The patched size must appear here
  // too, though no path is passed. Without the flag, the same empty path is refused further down.
  ASSERT_EQ(g.call("newfstatat", static_cast<uint64_t>(pw), g.str(""), st, 0x1000), 0);
  EXPECT_EQ(i64_at(g.bytes(st, 144), 48), int64_t{1} << 60);
  const int64_t ur = g.open("/dev/urandom");
  ASSERT_GE(ur, 3);
  ASSERT_EQ(g.call("newfstatat", static_cast<uint64_t>(ur), g.str(""), st, 0x1000), 0);
  EXPECT_EQ(u32_at(g.bytes(st, 144), 24), 0x2000u | 0666);
  EXPECT_EQ(g.call("newfstatat", static_cast<uint64_t>(pw), g.str(""), st, 0), err::kNoEnt);
  // Without following, the link is itself.
  ASSERT_EQ(g.call("newfstatat", kAtFdCwd, g.str("rnd"), st, 0x100), 0);
  // 0xF000 keeps the file type bits and 0xA000 is a symbolic link, so the device that "rnd" points
  // to was not reported in its place.
  EXPECT_EQ(u32_at(g.bytes(st, 144), 24) & 0xF000, 0xA000u);
  // An unpatched file: the host's status, field by field.
  struct stat hs;
  // The file is added after the machine was built, so the call has to look at the host tree as it
  // is now.
  j.outer.file("root/etc/plain", "0123456789");
  ASSERT_EQ(::stat((j.root / "etc/plain").c_str(), &hs), 0);
  ASSERT_EQ(g.call("newfstatat", kAtFdCwd, g.str("/etc/plain"), st, 0), 0);
  const std::string b = g.bytes(st, 144);
  EXPECT_EQ(static_cast<uint64_t>(i64_at(b, 8)), hs.st_ino);
  // A new file has one link. The count is read as a 64-bit field at 16, before the mode at 24.
  EXPECT_EQ(i64_at(b, 16), 1);
  EXPECT_EQ(u32_at(b, 24), hs.st_mode);
  EXPECT_EQ(i64_at(b, 48), 10);
  EXPECT_EQ(i64_at(b, 88), hs.st_mtim.tv_sec);
  EXPECT_EQ(i64_at(b, 96), hs.st_mtim.tv_nsec);
}

TEST(FilesModel, RandomDevicesFollowTheSeed) {
  Jail j;
  // Builds a new machine for each stream, so the bytes depend on the seed and the reads made here.
  // The chunks are joined, which lets streams read in different sizes be compared.
  auto stream = [&](uint64_t seed, const char* path, std::vector<uint64_t> sizes) {
    Options o = j.options();
    o.seed = seed;
    Guest g(o);
    const int64_t fd = g.open(path);
    EXPECT_GE(fd, 3) << path;
    std::string out;
    for (uint64_t n : sizes) {
      EXPECT_EQ(g.call("read", fd, kBuf, n), static_cast<int64_t>(n));
      out += g.bytes(kBuf, n);
    }
    return out;
  };
  const std::string a = stream(1, "/dev/urandom", {64});
  EXPECT_EQ(a, stream(1, "/dev/urandom", {64}));
  EXPECT_EQ(a, stream(1, "/dev/random", {3, 1, 60}));  // read sizes do not matter
  EXPECT_NE(a, stream(2, "/dev/urandom", {64}));
  // More than 20 distinct values in 64 bytes rules out constant or short repeating output. The
  // seed is fixed, so the result does not vary between runs.
  EXPECT_EQ(std::set<char>(a.begin(), a.end()).size() > 20, true);
  j.expect_untouched("devices");
  EXPECT_FALSE(fs::exists(j.root / "dev"));
}

TEST(FilesModel, MkdirModeAndDirectoryDescriptors) {
  Jail j;
  Guest g(j.options());
  const int64_t sub = g.call("openat", kAtFdCwd, g.str("/sub"), 040000, 0);
  ASSERT_GE(sub, 3);
  // Relative to a directory descriptor, trailing separators allowed; the
  // mode is the permission bits asked for (set-gid dropped) cut by the umask.
  const mode_t mask = ::umask(022);
  // 02777 loses set-gid and is then cut by the umask 022, leaving 0755. The umask belongs to the
  // whole process, so it is set to a known value just for this call; EXPECT rather than ASSERT
  // makes sure it is put back.
  EXPECT_EQ(g.call("mkdirat", sub, g.str("made//"), 02777), 0);
  ::umask(mask);
  struct stat s;
  ASSERT_EQ(::lstat((j.root / "sub/made").c_str(), &s), 0);
  EXPECT_TRUE(S_ISDIR(s.st_mode));
  EXPECT_EQ(s.st_mode & 07777, 0755u);
  EXPECT_EQ(g.call("mkdirat", sub, g.str("made"), 0755), err::kExist);
  // ".." from a directory descriptor at the top stays at the top.
  EXPECT_EQ(g.call("mkdirat", sub, g.str("../../made2"), 0700), 0);
  EXPECT_TRUE(fs::is_directory(j.root / "made2"));
  const int64_t f = g.call("openat", sub, g.str("../etc/passwd"), 0, 0);
  EXPECT_GE(f, 3);
  j.expect_untouched("mkdirat");
}

}  // namespace
}  // namespace vexo::test
