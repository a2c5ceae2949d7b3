// The file and system commands (ls, cat, less, pwd, cd, mkdir, uname,
// clear, shutdown) as the real shell runs them in the model: exact console
// bytes on small trees made per test, and the calls behind them.
// ctest: per-engine
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstdio>
#include <deque>
#include <filesystem>
#include <memory>

#include "tests/harness.h"

namespace vexo::test {
namespace {

namespace fs = std::filesystem;

uint64_t num(const char* name) { return call_by_name(name)->num; }
Injection inject(const char* name, uint64_t nth, int64_t value) { return {num(name), nth, value}; }

Options tree_options(const TempTree& t) {
  Options o = default_options();
  o.files.root = t.path();
  return o;
}

bool is_console_read(const TraceRecord& c) { return c.num == num("read") && c.x[0] == 0; }

// The calls of a run's one command: after the read that brought its line,
// up to the prompt written after it (the run's last write).
std::vector<TraceRecord> command_calls(const Run& r) {
  size_t begin = 0;
  while (begin < r.trace.size() && !(is_console_read(r.trace[begin]) && r.trace[begin].ret > 0)) ++begin;
  size_t end = r.trace.size();
  while (end > begin && r.trace[end - 1].num != num("write")) --end;
  if (end > begin) --end;
  if (begin >= end) return {};
  return {r.trace.begin() + static_cast<long>(begin) + 1, r.trace.begin() + static_cast<long>(end)};
}

std::vector<TraceRecord> only(const std::vector<TraceRecord>& calls, const char* name) {
  std::vector<TraceRecord> out;
  for (const TraceRecord& c : calls)
    if (c.num == num(name)) out.push_back(c);
  return out;
}

// Reads of one descriptor (files get 3, the lowest free one).
size_t reads_of(const Run& r, uint64_t fd) {
  size_t n = 0;
  for (const TraceRecord& c : r.calls("read")) n += c.x[0] == fd;
  return n;
}

// Records the path of every newfstatat as the guest passed it, and lets
// the model answer: the trace alone holds only the pointer.
std::shared_ptr<std::vector<std::string>> log_stat_paths(Options& o) {
  auto log = std::make_shared<std::vector<std::string>>();
  const uint64_t stat = num("newfstatat");
  o.answer = [log, stat](Machine& m, const Call& c, int64_t&) {
    if (c.num == stat) {
      std::string path;
      if (m.mem().read_string(c.x[1], 4096, path) != 0) path = "<unreadable>";
      log->push_back(path);
    }
    return false;
  };
  return log;
}

// Answers the reads of descriptor 3 with these chunks in turn, each copied
// into the guest's buffer; once they are used up the model answers.
void feed_fd3(Options& o, std::vector<std::string> chunks) {
  auto queue = std::make_shared<std::deque<std::string>>(chunks.begin(), chunks.end());
  const uint64_t read = num("read");
  o.answer = [queue, read](Machine& m, const Call& c, int64_t& ret) {
    if (c.num != read || c.x[0] != 3 || queue->empty()) return false;
    const std::string chunk = queue->front();
    queue->pop_front();
    if (chunk.size() > c.x[2] || !m.mem().write(c.x[1], chunk.data(), chunk.size())) {
      ret = -14;
      return true;
    }
    ret = static_cast<int64_t>(chunk.size());
    return true;
  };
}

std::string pattern(size_t n) {
  // 7 is odd, so the first 256 bytes take every value, 0x00 and 0xff included.
  std::string s(n, '\0');
  for (size_t i = 0; i < n; ++i) s[i] = static_cast<char>((i * 7) & 0xff);
  return s;
}

std::string iota_bytes(int from, int to) {
  std::string s;
  for (int b = from; from <= to ? b <= to : b >= to; b += from <= to ? 1 : -1) s += static_cast<char>(b);
  return s;
}

// The dump's format, written independently: pairs of lowercase digits,
// a line feed after every 16th, a space after the others.
std::string hex_dump(const std::string& bytes) {
  std::string out;
  for (size_t i = 0; i < bytes.size(); ++i) {
    char pair[3];
    std::snprintf(pair, sizeof pair, "%02x", static_cast<unsigned char>(bytes[i]));
    out += pair;
    out += i % 16 == 15 ? '\n' : ' ';
  }
  return out;
}

// The bytes of a dump body, back from its text.
std::string parse_dump(const std::string& text) {
  std::string out;
  for (size_t i = 0; i + 1 < text.size(); i += 3) out += static_cast<char>(std::stoi(text.substr(i, 2), nullptr, 16));
  return out;
}

const std::string kTruncated = "\ncat: truncated random stream at 512 bytes\n";
const std::string kMore = "--More-- (Enter/q) ";
const std::string kClearLine = "\r                    \r";

// ---- ls ---------------------------------------------------------------

struct LsCase {
  const char* line;
  std::string expected;  // between the banner and the next prompt
  size_t stats;          // newfstatat calls
};

TEST(Ls, FlagsOperandsAndHiddenNames) {
  TempTree t;
  t.file("a/a1", "");
  t.file("a/a2", "");
  t.file("b/b1", "");
  t.file("f1", "1");
  t.file("f2", "2");
  t.file(".hidden", "");
  t.file("h/.x", "");
  t.file("h/y", "");
  const LsCase cases[] = {
      {"ls", "a\nb\nf1\nf2\nh\n", 1},
      {"ls --", "a\nb\nf1\nf2\nh\n", 1},
      {"ls -A", ".hidden\na\nb\nf1\nf2\nh\n", 1},
      {"ls -a", ".\n..\n.hidden\na\nb\nf1\nf2\nh\n", 1},
      {"ls -h", "a\nb\nf1\nf2\nh\n", 1},
      {"ls -h a", "a1\na2\n", 1},
      {"ls -x", "ls: unsupported flag -x\n", 0},
      {"ls -lx a", "ls: unsupported flag -x\n", 0},
      {"ls -l -q a", "ls: unsupported flag -q\n", 0},
      {"ls --all", "ls: unsupported flag --\n", 0},
      {"ls a -l", "a:\na1\na2\n\nls stat failed: -2\n", 2},
      {"ls -- -l", "ls stat failed: -2\n", 1},
      {"ls -", "ls stat failed: -2\n", 1},
      {"ls - a", "ls stat failed: -2\na:\na1\na2\n", 2},
      {"ls a", "a1\na2\n", 1},
      {"ls a/", "a1\na2\n", 1},
      {"ls a b", "a:\na1\na2\n\nb:\nb1\n", 2},
      {"ls f1 f2", "f1\n\nf2\n", 4},
      {"ls f1", "f1\n", 2},
      {"ls a f1", "a:\na1\na2\n\nf1\n", 3},
      {"ls a missing b", "a:\na1\na2\n\nls stat failed: -2\nb:\nb1\n", 3},
      {"ls a missing", "a:\na1\na2\n\nls stat failed: -2\n", 2},
      {"ls h", "y\n", 1},
      {"ls -A h", ".x\ny\n", 1},
      {"ls -a h", ".\n..\n.x\ny\n", 1},
      {"ls -aA h", ".\n..\n.x\ny\n", 1},
      {"ls -A -a h", ".\n..\n.x\ny\n", 1},
  };
  for (const LsCase& c : cases) {
    auto r = run_lines(std::string(c.line) + "\n", tree_options(t));
    EXPECT_EQ(r.result.stop, Stop::kInputEnded) << c.line << ": " << r.result.message;
    EXPECT_EQ(r.out, kBanner + c.expected + "# ") << c.line;
    EXPECT_EQ(r.calls("newfstatat").size(), c.stats) << c.line;
  }
}

// The current directory as the kernel reports it decides: a status that
// is not a directory's is listed as the one file ".", after its own status
// is asked for again.
TEST(Ls, CurrentDirectoryReportedAsAFile) {
  TempTree t;
  t.file("f1", "1");
  Options o = tree_options(t);
  o.files.stat_patches["/"] = StatPatch{0x8000 | 0644, 0, 0, 5};
  const LsCase cases[] = {
      {"ls", ".\n", 2},
      {"ls -l", "-rw-r--r-- 0 0 5 .\n", 2},
      {"ls -a", ".\n", 2},
  };
  for (const LsCase& c : cases) {
    auto r = run_lines(std::string(c.line) + "\n", o);
    EXPECT_EQ(r.result.stop, Stop::kInputEnded) << c.line << ": " << r.result.message;
    EXPECT_EQ(r.out, kBanner + c.expected + "# ") << c.line;
    EXPECT_EQ(r.calls("newfstatat").size(), c.stats) << c.line;
    EXPECT_TRUE(r.calls("getdents64").empty()) << c.line;
  }
}

// One entry of the long-listing directory: its patched status and its line
// without and with -h.
struct LongRow {
  const char* name;
  bool dir;
  uint32_t mode;
  uint32_t uid;
  uint32_t gid;
  int64_t size;
  const char* plain;
  const char* human;
};

TEST(Ls, LongLines) {
  // In bytewise name order, the order of the listing.
  const LongRow rows[] = {
      {"bdev", false, 0x6000 | 0660, 0, 6, 0, "brw-rw---- 0 6 0 bdev\n", "brw-rw---- 0 6 0B bdev\n"},
      {"cdev", false, 0x2000 | 0620, 0, 5, 1, "crw--w---- 0 5 1 cdev\n", "crw--w---- 0 5 1B cdev\n"},
      {"dir", true, 0x4000 | 0755, 1000, 1000, 4096, "drwxr-xr-x 1000 1000 4096 dir\n",
       "drwxr-xr-x 1000 1000 4K dir\n"},
      {"fifo", false, 0x1000 | 0421, 0, 0, 1023, "-r---w---x 0 0 1023 fifo\n", "-r---w---x 0 0 1023B fifo\n"},
      {"huge", false, 0x8000 | 0600, 0, 0, int64_t{1} << 60, "-rw------- 0 0 1152921504606846976 huge\n",
       "-rw------- 0 0 1024P huge\n"},
      {"link", false, 0xA000 | 0214, 0, 0, 1024, "--w---xr-- 0 0 1024 link\n", "--w---xr-- 0 0 1K link\n"},
      {"max", false, 0x8000 | 0644, 0, 0, INT64_MAX, "-rw-r--r-- 0 0 9223372036854775807 max\n",
       "-rw-r--r-- 0 0 8191P max\n"},
      {"mega", false, 0x8000, 0, 0, 1 << 20, "---------- 0 0 1048576 mega\n", "---------- 0 0 1M mega\n"},
      {"neg", false, 0x8000 | 0644, 0, 0, -1, "-rw-r--r-- 0 0 0 neg\n", "-rw-r--r-- 0 0 0B neg\n"},
      {"plain", false, 0x8000 | 0644, 4294967295u, 65534, (1 << 20) - 1, "-rw-r--r-- 4294967295 65534 1048575 plain\n",
       "-rw-r--r-- 4294967295 65534 1023K plain\n"},
      {"setid", false, 0x8000 | 07777, 0, 0, 1536, "-rwxrwxrwx 0 0 1536 setid\n", "-rwxrwxrwx 0 0 1K setid\n"},
      {"sock", false, 0xC000 | 0142, 0, 0, INT64_MIN, "---xr---w- 0 0 0 sock\n", "---xr---w- 0 0 0B sock\n"},
  };
  TempTree t;
  Options o = tree_options(t);
  std::string plain, human;
  for (const LongRow& row : rows) {
    if (row.dir)
      t.dir(std::string("l/") + row.name);
    else
      t.file(std::string("l/") + row.name, "");
    o.files.stat_patches[std::string("/l/") + row.name] = StatPatch{row.mode, row.uid, row.gid, row.size};
    plain += row.plain;
    human += row.human;
  }
  const std::pair<const char*, std::string> cases[] = {
      {"ls -l l", plain},
      {"ls -lh l", human},
      {"ls -h -l l", human},
      {"ls -l l/plain", "-rw-r--r-- 4294967295 65534 1048575 l/plain\n"},
      {"ls -hl l/huge", "-rw------- 0 0 1024P l/huge\n"},
  };
  for (const auto& [line, expected] : cases) {
    auto r = run_lines(std::string(line) + "\n", o);
    EXPECT_EQ(r.out, kBanner + expected + "# ") << line;
  }
}

// Child paths of a long listing, as the guest passes them to newfstatat.
struct ChildPathCase {
  int tree;
  const char* line;
  std::string expected;
  std::vector<std::string> paths;
};

TEST(Ls, LongListingChildPaths) {
  const std::string a250(250, 'a'), b251(251, 'b'), c252(252, 'c'), p254(254, 'p'), q255(255, 'q');
  auto file_line = [](const std::string& name) { return "-rw-r--r-- 0 0 7 " + name + "\n"; };
  const std::string too_long = "ls path too long: -1\n";
  const StatPatch file_patch{0x8000 | 0644, 0, 0, std::nullopt};
  const StatPatch dir_patch{0x4000 | 0755, 0, 0, 4096};

  // Tree 0: the limits of a 256-byte child path. Tree 1: the current directory.
  TempTree limits, here;
  Options opts[2] = {tree_options(limits), tree_options(here)};
  for (const std::string& n : {a250, b251, c252}) {
    limits.file("abc/" + n, "1234567");
    opts[0].files.stat_patches["/abc/" + n] = file_patch;
  }
  for (const std::string& n : {p254, q255}) {
    limits.file(n, "1234567");
    opts[0].files.stat_patches["/" + n] = file_patch;
  }
  opts[0].files.stat_patches["/abc"] = dir_patch;
  here.file("x", "abc");
  here.file("y", "");
  opts[1].files.stat_patches["/"] = dir_patch;
  opts[1].files.stat_patches["/x"] = file_patch;
  opts[1].files.stat_patches["/y"] = file_patch;

  const ChildPathCase cases[] = {
      // "abc/" + 251 bytes + NUL is 256: fits; 252 does not.
      {0, "ls -l abc", file_line(a250) + file_line(b251) + too_long, {"abc", "abc/" + a250, "abc/" + b251}},
      // A trailing "/" is not doubled, yet the bound still counts a
      // separator: 251 bytes no longer fit.
      {0, "ls -l abc/", file_line(a250) + too_long + too_long, {"abc/", "abc/" + a250}},
      {0, "ls -l /", "drwxr-xr-x 0 0 4096 abc\n" + file_line(p254) + too_long, {"/", "/abc", "/" + p254}},
      {1, "ls -l", "-rw-r--r-- 0 0 3 x\n-rw-r--r-- 0 0 0 y\n", {".", "./x", "./y"}},
      {1,
       "ls -la",
       "drwxr-xr-x 0 0 4096 .\ndrwxr-xr-x 0 0 4096 ..\n-rw-r--r-- 0 0 3 x\n-rw-r--r-- 0 0 0 y\n",
       {".", "./.", "./..", "./x", "./y"}},
      // A file operand is asked twice: for its type, then for its line.
      {1, "ls -l x", "-rw-r--r-- 0 0 3 x\n", {"x", "x"}},
      {1, "ls x", "x\n", {"x", "x"}},
  };
  for (const ChildPathCase& c : cases) {
    Options o = opts[c.tree];
    auto paths = log_stat_paths(o);
    auto r = run_lines(std::string(c.line) + "\n", o);
    EXPECT_EQ(r.out, kBanner + c.expected + "# ") << c.line;
    EXPECT_EQ(*paths, c.paths) << c.line;
    EXPECT_EQ(r.calls("newfstatat").size(), c.paths.size()) << c.line;
  }
}

struct LsFailureCase {
  const char* name;
  const char* line;
  std::vector<Injection> injections;
  std::string expected;
  size_t getdents;
  size_t closes;
};

TEST(Ls, FailingCalls) {
  TempTree t;
  t.file("a/a1", "");
  t.file("a/a2", "");
  // Records of 120 bytes: one 1024-byte batch holds ".", ".." and 8 of them.
  std::string big_all, big_first_batch;
  for (int i = 0; i < 10; ++i) {
    const std::string name = std::string(1, static_cast<char>('0' + i)) + std::string(99, 'n');
    t.file("big/" + name, "");
    big_all += name + "\n";
    if (i < 8) big_first_batch += name + "\n";
  }
  Options base = tree_options(t);
  base.files.stat_patches["/a/a2"] = StatPatch{0x8000 | 0644, 0, 0, 5};

  const LsFailureCase cases[] = {
      {"two batches", "ls big", {}, big_all, 3, 1},
      {"read fails after one batch",
       "ls big",
       {inject("getdents64", 2, -5)},
       big_first_batch + "ls read failed: -5\n",
       2,
       1},
      {"read fails at once", "ls big", {inject("getdents64", 1, -5)}, "ls read failed: -5\n", 1, 1},
      {"read failure ends one operand only",
       "ls big a",
       {inject("getdents64", 1, -5)},
       "big:\nls read failed: -5\n\na:\na1\na2\n",
       3,
       2},
      {"open fails", "ls a", {inject("openat", 1, -13)}, "ls open failed: -13\n", 0, 0},
      {"open failure ends one operand only",
       "ls big a",
       {inject("openat", 1, -24)},
       "big:\nls open failed: -24\n\na:\na1\na2\n",
       2,
       1},
      {"status of the current directory fails", "ls", {inject("newfstatat", 1, -13)}, "ls stat failed: -13\n", 0, 0},
      {"entry status fails",
       "ls -l a",
       {inject("newfstatat", 2, -13)},
       "ls stat failed: -13\n-rw-r--r-- 0 0 5 a2\n",
       2,
       1},
  };
  for (const LsFailureCase& c : cases) {
    Options o = base;
    o.injections = c.injections;
    auto r = run_lines(std::string(c.line) + "\n", o);
    EXPECT_EQ(r.out, kBanner + c.expected + "# ") << c.name;
    EXPECT_EQ(r.calls("getdents64").size(), c.getdents) << c.name;
    auto closes = r.calls("close");
    EXPECT_EQ(closes.size(), c.closes) << c.name;
    for (const TraceRecord& cl : closes) EXPECT_EQ(cl.x[0], 3u) << c.name;
  }
}

// A record of length 0 abandons the rest of its batch; the next batch is
// asked for and listed.
TEST(Ls, ZeroLengthRecordSkipsRestOfBatch) {
  TempTree t;
  t.file("a/a1", "");
  t.file("a/a2", "");
  Options o = tree_options(t);
  auto record = [](const std::string& name, uint16_t length) {
    std::string r(24, '\0');
    r[16] = static_cast<char>(length & 0xff);
    r[17] = static_cast<char>(length >> 8);
    r.replace(19, name.size(), name);
    return r;
  };
  const std::string batch = record("fake", 24) + record("gone", 0) + record("lost", 24);
  bool answered = false;
  const uint64_t getdents = num("getdents64");
  o.answer = [&](Machine& m, const Call& c, int64_t& ret) {
    if (c.num != getdents || answered) return false;
    answered = true;
    ret = m.mem().write(c.x[1], batch.data(), batch.size()) ? static_cast<int64_t>(batch.size()) : -14;
    return true;
  };
  auto r = run_lines("ls a\n", o);
  EXPECT_EQ(r.out, kBanner + "fake\na1\na2\n# ");
  EXPECT_EQ(r.calls("getdents64").size(), 3u);
}

// Names the kernel hands over that no child path can be made of, in a
// long listing: an empty one, and one of 300 bytes (past the 256 a path
// may take). Each is one status line; the listing goes on.
TEST(Ls, LongListingOfNamesNoPathFits) {
  TempTree t;
  t.dir("a");
  Options o = tree_options(t);
  auto record = [](const std::string& name) {
    std::string r((19 + name.size() + 1 + 7) / 8 * 8, '\0');
    r[16] = static_cast<char>(r.size() & 0xff);
    r[17] = static_cast<char>(r.size() >> 8);
    r.replace(19, name.size(), name);
    return r;
  };
  const std::string batch = record("") + record(std::string(300, 'n'));
  ASSERT_LE(batch.size(), 1024u);
  int answered = 0;
  const uint64_t getdents = num("getdents64");
  o.answer = [&](Machine& m, const Call& c, int64_t& ret) {
    if (c.num != getdents) return false;
    ret = answered++ ? 0 : m.mem().write(c.x[1], batch.data(), batch.size()) ? static_cast<int64_t>(batch.size()) : -14;
    return true;
  };
  auto r = run_lines("ls -l a\n", o);
  EXPECT_EQ(r.out, kBanner + "ls path too long: -1\nls path too long: -1\n# ");
  EXPECT_EQ(answered, 2);
  // Only the operand's own status was asked for.
  EXPECT_EQ(r.calls("newfstatat").size(), 1u);
}

// ---- cat --------------------------------------------------------------

TEST(Cat, PlainFileOneWritePerChunk) {
  const std::pair<size_t, std::vector<uint64_t>> cases[] = {
      {0, {}},
      {1, {1}},
      {256, {256}},
      {600, {256, 256, 88}},
  };
  for (const auto& [size, writes] : cases) {
    TempTree t;
    t.file("f", pattern(size));
    auto r = run_lines("cat f\n", tree_options(t));
    EXPECT_EQ(r.out, kBanner + pattern(size) + "# ") << size;
    auto calls = command_calls(r);
    std::vector<uint64_t> lengths;
    for (const TraceRecord& w : only(calls, "write")) {
      EXPECT_EQ(w.x[0], 1u);
      lengths.push_back(w.x[2]);
    }
    EXPECT_EQ(lengths, writes) << size;
    auto reads = only(calls, "read");
    EXPECT_EQ(reads.size(), size / 256 + (size % 256 ? 1 : 0) + 1) << size;
    for (const TraceRecord& rd : reads) EXPECT_EQ(rd.x[2], 256u) << size;
    ASSERT_FALSE(calls.empty()) << size;
    EXPECT_EQ(calls.back().num, num("close")) << size;
    EXPECT_EQ(calls.back().x[0], 3u) << size;
  }
}

struct ViewFailureCase {
  const char* line;
  std::vector<Injection> injections;
  std::string expected;
  size_t file_reads;
  size_t closes;
};

// Usage, open and read failures of cat and less; only word 1 is a path.
TEST(CatLess, UsageAndFailures) {
  TempTree t;
  t.file("f600", pattern(600));
  t.file("f1", "one\n");
  const ViewFailureCase cases[] = {
      {"cat", {}, "cat: usage: cat <path>\n", 0, 0},
      {"cat missing", {}, "cat open failed: -2\n", 0, 0},
      {"cat f1 f600", {}, "one\n", 2, 1},
      // Read 1 is the command line, read 2 the first chunk.
      {"cat f600", {inject("read", 3, -5)}, pattern(256) + "cat read failed: -5\n", 2, 1},
      {"less", {}, "less: usage: less <path>\n", 0, 0},
      {"less missing", {}, "less open failed: -2\n", 0, 0},
      {"less f1 f600", {}, "one\n", 2, 1},
      {"less f600", {inject("read", 2, -9)}, "less read failed: -9\n", 1, 1},
  };
  for (const ViewFailureCase& c : cases) {
    Options o = tree_options(t);
    o.injections = c.injections;
    auto r = run_lines(std::string(c.line) + "\n", o);
    EXPECT_EQ(r.out, kBanner + c.expected + "# ") << c.line;
    EXPECT_EQ(reads_of(r, 3), c.file_reads) << c.line;
    EXPECT_EQ(r.calls("close").size(), c.closes) << c.line;
    if (c.closes) {
      // Nothing is read after a failure: the close is the command's last call.
      auto calls = command_calls(r);
      ASSERT_FALSE(calls.empty()) << c.line;
      EXPECT_EQ(calls.back().num, num("close")) << c.line;
    }
  }
}

// 32 lines of 16 lowercase pairs, an empty line, the truncation line.
void expect_full_dump(const Run& r, const std::string& what) {
  ASSERT_GE(r.out.size(), kBanner.size() + 32 * 48 + kTruncated.size() + 2) << what;
  EXPECT_EQ(r.out.size(), kBanner.size() + 32 * 48 + kTruncated.size() + 2) << what;
  EXPECT_EQ(r.out.substr(0, kBanner.size()), kBanner) << what;
  EXPECT_EQ(r.out.substr(kBanner.size() + 32 * 48), kTruncated + "# ") << what;
  // Each hex digit as 'x': every line must then read "xx xx ... xx\n".
  std::string shape = r.out.substr(kBanner.size(), 32 * 48);
  for (char& ch : shape)
    if ((ch >= '0' && ch <= '9') || (ch >= 'a' && ch <= 'f')) ch = 'x';
  std::string line;
  for (int i = 0; i < 16; ++i) line += i == 15 ? "xx\n" : "xx ";
  std::string expected;
  for (int i = 0; i < 32; ++i) expected += line;
  EXPECT_EQ(shape, expected) << what;
}

TEST(Cat, RandomDevicesDump512Bytes) {
  for (const char* dev : {"/dev/random", "/dev/urandom"}) {
    auto r = run_lines(std::string("cat ") + dev + "\n");
    expect_full_dump(r, dev);
    auto calls = command_calls(r);
    auto writes = only(calls, "write");
    // Two writes per byte, then the truncation line.
    ASSERT_EQ(writes.size(), 2u * 512 + 1) << dev;
    for (size_t i = 0; i < 1024; i += 2) {
      EXPECT_EQ(writes[i].x[2], 2u) << dev;
      EXPECT_EQ(writes[i + 1].x[2], 1u) << dev;
    }
    EXPECT_EQ(reads_of(r, 3), 2u) << dev;
    ASSERT_FALSE(calls.empty());
    EXPECT_EQ(calls.back().num, num("close")) << dev;
  }
}

TEST(Cat, RandomStreamFollowsTheSeed) {
  Options a = default_options(), b = default_options(), c = default_options();
  a.seed = b.seed = 7;
  c.seed = 8;
  auto ra = run_lines("cat /dev/random\n", a);
  auto rb = run_lines("cat /dev/random\n", b);
  auto rc = run_lines("cat /dev/random\n", c);
  expect_full_dump(ra, "seed 7");
  expect_full_dump(rc, "seed 8");
  EXPECT_EQ(ra.out, rb.out);
  EXPECT_NE(ra.out, rc.out);
}

struct DumpCase {
  const char* name;
  std::vector<std::string> chunks;  // reads of the device, as delivered
  std::vector<Injection> injections;
  std::string expected;
  size_t device_reads;
};

// Known bytes in place of the device's, to see every digit pair and where
// the lines and the dump end.
TEST(Cat, DumpOfKnownBytes) {
  const std::string up = iota_bytes(0, 255), down = iota_bytes(255, 0);
  const std::string first21 =
      "00 01 02 03 04 05 06 07 08 09 0a 0b 0c 0d 0e 0f\n"
      "10 11 12 13 14 ";
  const std::string full = hex_dump(up + down);
  ASSERT_EQ(full.substr(0, 48), "00 01 02 03 04 05 06 07 08 09 0a 0b 0c 0d 0e 0f\n");
  ASSERT_EQ(full.substr(15 * 48, 48), "f0 f1 f2 f3 f4 f5 f6 f7 f8 f9 fa fb fc fd fe ff\n");
  ASSERT_EQ(full.substr(31 * 48), "0f 0e 0d 0c 0b 0a 09 08 07 06 05 04 03 02 01 00\n");
  const std::string p600 = pattern(600);
  const DumpCase cases[] = {
      {"every byte value", {up, down}, {}, full + kTruncated, 2},
      // Read 1 is the command line; the device's second read ends it early.
      {"ends early", {iota_bytes(0, 20)}, {inject("read", 3, 0)}, first21, 2},
      {"line count carried across reads", {iota_bytes(0, 9), iota_bytes(10, 20)}, {inject("read", 4, 0)}, first21, 3},
      {"rest of the 512th byte's read dropped",
       {p600.substr(0, 200), p600.substr(200, 200), p600.substr(400, 200)},
       {},
       hex_dump(p600.substr(0, 512)) + kTruncated,
       3},
  };
  for (const DumpCase& c : cases) {
    Options o = default_options();
    feed_fd3(o, c.chunks);
    o.injections = c.injections;
    auto r = run_lines("cat /dev/urandom\n", o);
    EXPECT_EQ(r.out, kBanner + c.expected + "# ") << c.name;
    EXPECT_EQ(reads_of(r, 3), c.device_reads) << c.name;
    EXPECT_EQ(r.calls("close").size(), 1u) << c.name;
  }
}

// The real device ending after one read of 256 bytes: 16 whole lines, no
// truncation line.
TEST(Cat, RandomDeviceEndsEarly) {
  Options o = default_options();
  o.injections = {inject("read", 3, 0)};
  auto r = run_lines("cat /dev/random\n", o);
  ASSERT_EQ(r.out.size(), kBanner.size() + 16 * 48 + 2);
  EXPECT_EQ(r.out.substr(kBanner.size() + 16 * 48 - 1), "\n# ");
  EXPECT_EQ(r.calls("close").size(), 1u);
}

// Only the two exact spellings dump: "//dev/random" is the same device,
// copied raw and not cut at 512 bytes.
TEST(Cat, OtherSpellingOfRandomIsCopied) {
  Options dump = default_options(), raw = default_options();
  // Reads 2 to 4 deliver 768 bytes; the 5th fails and ends the copy.
  raw.injections = {inject("read", 5, -5)};
  auto rd = run_lines("cat /dev/random\n", dump);
  auto rr = run_lines("cat //dev/random\n", raw);
  expect_full_dump(rd, "dump");
  const std::string suffix = "cat read failed: -5\n# ";
  ASSERT_EQ(rr.out.size(), kBanner.size() + 768 + suffix.size());
  EXPECT_EQ(rr.out.substr(kBanner.size() + 768), suffix);
  const std::string dumped = parse_dump(rd.out.substr(kBanner.size(), 32 * 48));
  EXPECT_EQ(rr.out.substr(kBanner.size(), 512), dumped);
  auto writes = only(command_calls(rr), "write");
  ASSERT_GE(writes.size(), 4u);
  for (size_t i = 0; i < 3; ++i) EXPECT_EQ(writes[i].x[2], 256u) << i;
  EXPECT_NE(writes[3].x[2], 256u);
}

// ---- less -------------------------------------------------------------

std::string numbered(int from, int to) {
  std::string s;
  for (int i = from; i <= to; ++i) {
    char line[16];
    std::snprintf(line, sizeof line, "line %02d\n", i);
    s += line;
  }
  return s;
}

struct LessCase {
  const char* name;
  const char* file;
  std::vector<InputChunk> answers;  // console chunks after the command line
  std::string expected;
  size_t file_reads;
  std::string after;  // output of whatever the loop reads after less
};

TEST(Less, Pages) {
  TempTree t;
  t.file("empty", "");
  t.file("f19", numbered(1, 19));
  t.file("f20", numbered(1, 20));
  t.file("f45", numbered(1, 45));
  std::string loose;
  for (int i = 0; i < 19; ++i) loose += "ab\r\n";
  loose += std::string(300, 'x');
  t.file("loose", loose);
  const std::string page1 = numbered(1, 20) + kMore + kClearLine;
  const std::string page2 = numbered(21, 40) + kMore + kClearLine;
  const std::string all45 = page1 + page2 + numbered(41, 45);
  const auto in = [](const char* s) { return InputChunk::data(s); };
  // f45 is 360 bytes: two reads of data and one at its end.
  const LessCase cases[] = {
      {"empty file", "empty", {}, "", 1, ""},
      {"19 lines", "f19", {}, numbered(1, 19), 2, ""},
      {"carriage returns and a long line without a line feed", "loose", {}, loose, 3, ""},
      {"20 lines, enter", "f20", {in("\n")}, page1, 2, ""},
      {"20 lines, q", "f20", {in("q\n")}, page1, 1, ""},
      {"45 lines, enter twice", "f45", {in("\n"), in("\n")}, all45, 3, ""},
      {"45 lines, space then x", "f45", {in(" \n"), in("x\n")}, all45, 3, ""},
      {"45 lines, q", "f45", {in("q\n")}, page1, 1, ""},
      {"45 lines, Q", "f45", {in("Q\n")}, page1, 1, ""},
      {"45 lines, only the first byte counts", "f45", {in("qx\n")}, page1, 1, ""},
      {"45 lines, enter then q", "f45", {in("\n"), in("q\n")}, page1 + page2, 2, ""},
      {"45 lines, end of input", "f45", {}, all45, 3, ""},
      {"45 lines, failed answer read", "f45", {InputChunk::ret(-4)}, all45, 3, ""},
      // 7 bytes are read; the q left over answers the next prompt.
      {"45 lines, long answer", "f45", {in("abcdefgq\n")}, page1 + page2, 2, ""},
      // ... and what the pager leaves unread reaches the command loop.
      {"20 lines, long answer", "f20", {in("abcdefgxyz\n")}, page1, 2, "unknown command\n# "},
  };
  for (const LessCase& c : cases) {
    std::vector<InputChunk> input = {InputChunk::data(std::string("less ") + c.file + "\n")};
    input.insert(input.end(), c.answers.begin(), c.answers.end());
    auto r = run_shell(input, tree_options(t));
    EXPECT_EQ(r.result.stop, Stop::kInputEnded) << c.name << ": " << r.result.message;
    EXPECT_EQ(r.out, kBanner + c.expected + "# " + c.after) << c.name;
    EXPECT_EQ(reads_of(r, 3), c.file_reads) << c.name;
    auto closes = r.calls("close");
    ASSERT_EQ(closes.size(), 1u) << c.name;
    EXPECT_EQ(closes[0].x[0], 3u) << c.name;
    // One answer read of 7 bytes per prompt.
    size_t prompts = 0, answers = 0;
    for (size_t at = c.expected.find(kMore); at != std::string::npos; at = c.expected.find(kMore, at + 1)) ++prompts;
    for (const TraceRecord& rd : r.calls("read")) answers += rd.x[0] == 0 && rd.x[2] == 7;
    EXPECT_EQ(answers, prompts) << c.name;
  }
}

// Every byte of the file is its own write; the prompt and the clearing
// line are one write each.
TEST(Less, OneWritePerByte) {
  TempTree t;
  t.file("f", numbered(1, 21));
  auto r = run_shell({InputChunk::data("less f\n"), InputChunk::data("\n")}, tree_options(t));
  EXPECT_EQ(r.out, kBanner + numbered(1, 20) + kMore + kClearLine + numbered(21, 21) + "# ");
  std::vector<uint64_t> lengths;
  for (const TraceRecord& w : only(command_calls(r), "write")) lengths.push_back(w.x[2]);
  std::vector<uint64_t> expected(20 * 8, 1);
  expected.push_back(19);
  expected.push_back(22);
  expected.insert(expected.end(), 8, 1);
  EXPECT_EQ(lengths, expected);
}

// ---- pwd, cd, mkdir, uname, clear, shutdown -----------------------------

struct SystemCase {
  const char* name;
  const char* lines;
  std::vector<Injection> injections;
  std::string expected;  // after the banner
};

TEST(System, Transcripts) {
  TempTree t;
  t.dir("a");
  t.file("f1", "x");
  const SystemCase cases[] = {
      {"pwd at the top", "pwd\n", {}, "/\n# "},
      {"pwd after cd", "cd a\npwd\n", {}, "# /a\n# "},
      {"cd to a missing path keeps the directory", "cd a\ncd missing\npwd\n", {}, "# cd failed: -2\n# /a\n# "},
      {"cd to a file", "cd f1\npwd\n", {}, "cd failed: -20\n# /\n# "},
      {"getcwd returns 0", "pwd\n", {inject("getcwd", 1, 0)}, "pwd failed: 0\n# "},
      {"getcwd fails", "pwd\n", {inject("getcwd", 1, -34)}, "pwd failed: -34\n# "},
      {"uname", "uname\n", {}, "VEXO\n# "},
      {"uname -a", "uname -a\n", {}, "VEXO\n# "},
      {"uname fails", "uname\n", {inject("uname", 1, -14)}, "uname failed\n# "},
      {"clear", "clear\n", {}, "\f# "},
      {"mkdir of an existing directory", "mkdir a\n", {}, "mkdir failed: -17\n# "},
      {"mkdir usage", "mkdir\n", {}, "mkdir: usage: mkdir <path>\n# "},
      {"shutdown refused", "shutdown\n", {inject("reboot", 1, -22)}, "shutdown failed\n# "},
      {"poweroff refused", "poweroff\n", {inject("reboot", 1, -22)}, "shutdown failed\n# "},
  };
  for (const SystemCase& c : cases) {
    Options o = tree_options(t);
    o.injections = c.injections;
    auto r = run_lines(c.lines, o);
    EXPECT_EQ(r.result.stop, Stop::kInputEnded) << c.name << ": " << r.result.message;
    EXPECT_EQ(r.out, kBanner + c.expected) << c.name;
  }
}

TEST(System, UnameAndClearWrites) {
  auto r = run_lines("uname\n");
  std::vector<uint64_t> lengths;
  for (const TraceRecord& w : only(command_calls(r), "write")) lengths.push_back(w.x[2]);
  EXPECT_EQ(lengths, (std::vector<uint64_t>{4, 1}));
  auto c = run_lines("clear\n");
  auto writes = only(command_calls(c), "write");
  ASSERT_EQ(writes.size(), 1u);
  EXPECT_EQ(writes[0].x[2], 1u);
}

// mkdir makes the directory on the host, relative to the current one,
// with mode 0755; of two operands only the first.
TEST(System, MkdirCreates) {
  TempTree t;
  t.dir("a");
  auto r = run_lines("mkdir n\nmkdir p q\ncd a\nmkdir sub\nmkdir\n", tree_options(t));
  EXPECT_EQ(r.out, kBanner + "# # # # mkdir: usage: mkdir <path>\n# ");
  const fs::path root = t.path();
  for (const char* made : {"n", "p", "a/sub"}) {
    EXPECT_TRUE(fs::is_directory(root / made)) << made;
    struct stat s {};
    ASSERT_EQ(::stat((root / made).c_str(), &s), 0) << made;
    EXPECT_EQ(s.st_mode & 07777, 0755u) << made;
  }
  EXPECT_FALSE(fs::exists(root / "q"));
  auto calls = r.calls("mkdir");
  ASSERT_EQ(calls.size(), 3u);
  for (const TraceRecord& c : calls) {
    EXPECT_EQ(static_cast<int32_t>(c.x[0]), -100);
    EXPECT_EQ(c.x[2], 0755u);
  }
}

}  // namespace
}  // namespace vexo::test
