// Record and replay of whole runs: the tool's --record and --replay on the
// real shell (the same console bytes and the same trace, no host tree, no
// console input), refusal of another ELF and of broken records, the size
// of a long session's record; and, in the machine, the replayer's
// divergence line and its index of positions.
// ctest: unicorn-when-sanitized
#include <gtest/gtest.h>

#include <fcntl.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cinttypes>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "sim/kernel/record.h"
#include "tests/calls.h"
#include "tests/child_process.h"
#include "tests/harness.h"
#include "tests/tool_process.h"

namespace vexo::test {
namespace {

namespace fs = std::filesystem;

const std::string kElf = VEXO_SHELL_ELF;

void spit(const std::string& path, const std::string& bytes) { std::ofstream(path, std::ios::binary) << bytes; }

size_t lines(const std::string& s) { return static_cast<size_t>(std::count(s.begin(), s.end(), '\n')); }

// The record's layout as a reader checks it: the head's length field after
// the magic and the one-byte version, and the trailer (tag, length,
// digest) at the end.
constexpr size_t kLengthAt = 9;
constexpr size_t kTrailer = record_format::kTrailerSize;

void put_u64_at(std::string& s, size_t at, uint64_t v) {
  for (int i = 0; i < 8; ++i) s[at + i] = static_cast<char>(v >> (8 * i));
}

// Seals `rec` (a record whose fields were changed on purpose) as a writer
// would: both lengths its size, the digest over the file with the head's
// length counted as zeros and then its value.
std::string sealed(std::string rec) {
  put_u64_at(rec, kLengthAt, rec.size());
  put_u64_at(rec, rec.size() - kTrailer + 8, rec.size());
  std::string hashed = rec.substr(0, rec.size() - 32);
  put_u64_at(hashed, kLengthAt, 0);
  hashed += rec.substr(kLengthAt, 8);
  const Digest d = sha256(hashed.data(), hashed.size());
  rec.replace(rec.size() - 32, 32, reinterpret_cast<const char*>(d.data()), 32);
  return rec;
}

std::string varint(uint64_t v) {
  std::string out;
  for (; v >= 0x80; v >>= 7) out += static_cast<char>(v | 0x80);
  return out + static_cast<char>(v);
}

std::string flipped_at(std::string s, size_t at) {
  s[at] ^= 0x20;
  return s;
}

// A tree with a text for cat, a 45-line file for the pager and /tmp for
// mkdir.
void lay_out(TempTree& t) {
  t.file("etc/motd", "welcome to the recorded tree\n");
  std::string pages;
  for (int i = 1; i <= 45; ++i) pages += "line " + std::to_string(i) + "\n";
  t.file("docs/pages.txt", pages);
  t.dir("tmp");
}

// A session over every family of calls: files (mkdir included), the pager,
// det (detbench in both modes), the probes, CPU roles, a command the
// injection makes fail.
const std::string kSession =
    "help\nuname\nls -la /\ncat /etc/motd\nmkdir /tmp/made\nls /tmp\ncd /docs\npwd\nless pages.txt\n\n\n"
    "cd /\npwd\ndetstat\ndetmode det\ndetbench det 64\ndetbench baseline 64\ndetreset\nabimem\nabiiso\n"
    "cat /nothing\nshutdown\n";
const std::vector<std::string> kShaping{"--seed",   "9",           "--cpus",        "0,1,1",
                                        "--inject", "getcwd#2=-5", "--det-latency", "300"};

struct Recorded {
  ToolResult run;
  std::string trace, record;
};

Recorded record(const TempTree& io, const std::string& root, const std::string& input = kSession) {
  std::vector<std::string> args{"--record", io.path() + "/run.rec", "--trace", io.path() + "/rec.jsonl", "--root",
                                root};
  args.insert(args.end(), kShaping.begin(), kShaping.end());
  args.push_back(kElf);
  Recorded r{run_tool(args, input), "", ""};
  r.trace = slurp(io.path() + "/rec.jsonl");
  r.record = slurp(io.path() + "/run.rec");
  return r;
}

ToolResult replay(const TempTree& io, std::vector<std::string> more = {}, const std::vector<std::string>& env = {}) {
  std::vector<std::string> args{"--replay", io.path() + "/run.rec", "--trace", io.path() + "/replay.jsonl"};
  args.insert(args.end(), more.begin(), more.end());
  // Console input a replay must not read.
  return run_tool(args, "ls /\nshutdown\n", env);
}

TEST(RecordReplay, SameConsoleBytesAndTraceWithoutTheHostTree) {
  TempTree io, root;
  lay_out(root);
  const Recorded rec = record(io, root.path());
  ASSERT_EQ(rec.run.status, 0) << rec.run.err;
  EXPECT_EQ(rec.run.err, "");
  // The session did what it says: the directory made, the injected
  // failure, the pager's second page, both benchmarks.
  EXPECT_TRUE(fs::is_directory(root.path() + "/tmp/made"));
  EXPECT_NE(rec.run.out.find("made"), std::string::npos);
  EXPECT_NE(rec.run.out.find("line 45"), std::string::npos);
  EXPECT_NE(rec.trace.find("\"name\":\"mkdirat\""), std::string::npos);
  EXPECT_NE(rec.trace.find("\"name\":\"getcwd\",\"x\""), std::string::npos);
  EXPECT_NE(rec.trace.find("\"injected\":true"), std::string::npos);
  EXPECT_GT(lines(rec.trace), 500u);

  // The directory the run made is gone: a replay does not make it again.
  fs::remove(root.path() + "/tmp/made");
  const ToolResult again = replay(io);
  EXPECT_EQ(again.status, 0) << again.err;
  EXPECT_EQ(again.err, "");
  EXPECT_EQ(again.out, rec.run.out);
  EXPECT_EQ(slurp(io.path() + "/replay.jsonl"), rec.trace);
  EXPECT_FALSE(fs::exists(root.path() + "/tmp/made"));

  // Every engine retires the same instructions: a record replays on any.
  for (const char* engine : {"dynarmic", "unicorn", "tiered"}) {
    SCOPED_TRACE(engine);
    const ToolResult on = replay(io, {}, {std::string("VEXO_ENGINE=") + engine});
    EXPECT_EQ(on.status, 0) << on.err;
    EXPECT_EQ(on.out, rec.run.out);
    EXPECT_EQ(slurp(io.path() + "/replay.jsonl"), rec.trace);
  }

  // Nor does it need the tree at all.
  fs::remove_all(root.path());
  const ToolResult bare = replay(io);
  EXPECT_EQ(bare.status, 0) << bare.err;
  EXPECT_EQ(bare.out, rec.run.out);
  EXPECT_EQ(slurp(io.path() + "/replay.jsonl"), rec.trace);
  fs::create_directory(root.path());  // for TempTree's removal
}

// A record copied to another place (another machine is another place):
// the record and the ELF moved to another directory under other names, the
// recorded ELF path gone, replayed from there with another working
// directory and TMPDIR, it gives the same console bytes and trace; without
// the ELF named it is refused in one line that says how to name it.
TEST(RecordReplay, ARecordMovedElsewhereReplaysWithTheElfNamed) {
  TempTree made, moved, root, tmp;
  lay_out(root);
  const std::string elf = made.path() + "/shell.elf";
  spit(elf, slurp(kElf));
  ASSERT_EQ(::chmod(elf.c_str(), 0755), 0);
  std::vector<std::string> args{"--record", made.path() + "/run.rec", "--trace", made.path() + "/rec.jsonl", "--root",
                                root.path()};
  args.insert(args.end(), kShaping.begin(), kShaping.end());
  args.push_back(elf);
  const ToolResult rec = run_tool(args, kSession);
  ASSERT_EQ(rec.status, 0) << rec.err;
  fs::rename(made.path() + "/run.rec", moved.path() + "/other.rec");
  fs::rename(elf, moved.path() + "/prog");
  fs::remove_all(root.path());

  struct Row {
    const char* name;
    std::vector<std::string> words;  // after --replay other.rec, from the moved directory
    int status;
    std::string err;
    bool same_output;
  };
  const Row rows[] = {
      {"the ELF named", {"--trace", "replay.jsonl", "prog"}, 0, "", true},
      {"the recorded path, gone",
       {"--trace", "replay.jsonl"},
       2,
       "vexo-sim: replay: the recorded ELF " + made.path() +
           "/shell.elf: cannot open: No such file or directory (name the ELF after the record: --replay "
           "other.rec ELF)\n",
       false},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    fs::remove(moved.path() + "/replay.jsonl");
    // sh -c 'cd "$1" && shift && exec "$@"': the words reach the tool as
    // they are, whatever the directories are called.
    std::vector<std::string> line{"/bin/sh",  "-c",         "cd \"$1\" && shift && exec \"$@\"",
                                  "sh",       moved.path(), VEXO_SIM_TOOL,
                                  "--replay", "other.rec"};
    line.insert(line.end(), row.words.begin(), row.words.end());
    const std::string out = tmp.path() + "/out", err = tmp.path() + "/err";
    std::vector<char*> argv;
    for (std::string& w : line) argv.push_back(w.data());
    argv.push_back(nullptr);
    std::string tmpdir = "TMPDIR=" + tmp.path();
    std::vector<char*> envp{tmpdir.data()};
    for (char** e = environ; *e; ++e)
      if (std::strncmp(*e, "TMPDIR=", 7) != 0) envp.push_back(*e);
    envp.push_back(nullptr);
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&fa, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    posix_spawn_file_actions_addopen(&fa, 2, err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    pid_t pid = -1;
    ASSERT_EQ(posix_spawn(&pid, argv[0], &fa, nullptr, argv.data(), envp.data()), 0);
    posix_spawn_file_actions_destroy(&fa);
    // Two minutes: only a hung replay takes that long.
    int st = 0;
    bool done = false;
    for (int i = 0; i < 120000 && !(done = waitpid(pid, &st, WNOHANG) == pid); ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    if (!done) {
      kill(pid, SIGKILL);
      waitpid(pid, &st, 0);
      FAIL() << "the replay did not end within two minutes";
    }
    EXPECT_EQ(WIFEXITED(st) ? WEXITSTATUS(st) : -1, row.status);
    EXPECT_EQ(slurp(err), row.err);
    if (row.same_output) {
      EXPECT_EQ(slurp(out), rec.out);
      EXPECT_EQ(slurp(moved.path() + "/replay.jsonl"), slurp(made.path() + "/rec.jsonl"));
    } else {
      EXPECT_EQ(slurp(out), "");
    }
  }
  fs::create_directory(root.path());  // for TempTree's removal
}

// A recorded run replayed under the debugger: stopped at a breakpoint,
// stepped back and forth, it still writes the recorded bytes and trace.
TEST(RecordReplay, ReplayUnderTheDebugger) {
  if (std::system("command -v gdb-multiarch >/dev/null 2>&1") != 0) GTEST_SKIP() << "gdb-multiarch is not installed";
  // make coverage runs every engine as Unicorn, and the debugger drives
  // dynarmic (its other suites are left out of coverage whole).
  if (std::getenv("VEXO_COVERAGE_DIR")) GTEST_SKIP() << "the debugger needs dynarmic; coverage runs on Unicorn";
  TempTree io, root;
  lay_out(root);
  const Recorded rec = record(io, root.path());
  ASSERT_EQ(rec.run.status, 0) << rec.run.err;
  fs::remove_all(root.path());
  // The socket under /tmp: its path holds at most 107 bytes, whatever
  // TMPDIR is.
  const SocketDir sockets;
  const std::string sock = sockets.path() + "/gdb.sock";
  // The time limits only guard against a hung session (a tool left waiting
  // for a debugger that never came); nothing is timed.
  const std::string tool = "timeout 300 " + std::string(VEXO_SIM_TOOL) + " --replay " + io.path() +
                           "/run.rec --trace " + io.path() + "/replay.jsonl --gdb unix:" + sock + " </dev/null >" +
                           io.path() + "/out 2>" + io.path() + "/err";
  const std::string gdb = "for i in $(seq 1200); do [ -S " + sock +
                          " ] && break; sleep 0.05; done; timeout 300 gdb-multiarch -q -nx -batch " +
                          VEXO_SHELL_DEBUG_ELF + " -ex 'target remote " + sock +
                          "' -ex 'break cmd_ls' -ex continue -ex stepi -ex reverse-stepi -ex 'info registers pc' "
                          "-ex 'delete' -ex continue >" +
                          io.path() + "/gdb 2>&1";
  ASSERT_EQ(std::system(("(" + tool + ") & " + gdb + "; wait $!").c_str()), 0) << slurp(io.path() + "/gdb");
  const std::string g = slurp(io.path() + "/gdb");
  EXPECT_NE(g.find("Breakpoint 1, "), std::string::npos) << g;
  EXPECT_NE(g.find("<cmd_ls(int, char**)+"), std::string::npos) << g;
  EXPECT_NE(g.find("exited normally"), std::string::npos) << g;
  EXPECT_EQ(slurp(io.path() + "/out"), rec.run.out);
  EXPECT_EQ(slurp(io.path() + "/replay.jsonl"), rec.trace);
  fs::create_directory(root.path());  // for TempTree's removal
}

// The run ends as recorded whatever ended it: end of input, the
// instruction budget, a model error at a call.
TEST(RecordReplay, EndsAsRecorded) {
  struct Row {
    const char* name;
    std::vector<std::string> args;
    std::string input;
    std::vector<std::string> env;
    int status;
  };
  const Row rows[] = {
      {"end of input", {}, "ls /\npwd\n", {}, 0},
      {"the budget", {"--max-insns", "10000"}, "ls -la /\ndetbench det 64\n", {}, 4},
      {"power-off refused by an injection", {"--inject", "reboot=-22"}, "shutdown\nshutdown\n", {}, 0},
      {"a model error at a call", {}, "uname\n", {"VEXO_SIM_THROW_IN=uname"}, 5},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    TempTree io, root;
    lay_out(root);
    std::vector<std::string> args{"--record", io.path() + "/run.rec", "--trace", io.path() + "/rec.jsonl", "--root",
                                  root.path()};
    args.insert(args.end(), row.args.begin(), row.args.end());
    args.push_back(kElf);
    const ToolResult rec = run_tool(args, row.input, row.env);
    EXPECT_EQ(rec.status, row.status) << rec.err;
    const ToolResult again = replay(io);
    EXPECT_EQ(again.status, rec.status) << again.err;
    EXPECT_EQ(again.out, rec.out);
    EXPECT_EQ(again.err, rec.err);
    EXPECT_EQ(slurp(io.path() + "/replay.jsonl"), slurp(io.path() + "/rec.jsonl"));
  }
}

TEST(RecordReplay, AnotherElfIsRefusedWithOneLine) {
  TempTree io, root;
  lay_out(root);
  ASSERT_EQ(record(io, root.path(), "uname\n").run.status, 0);
  const ToolResult r = replay(io, {VEXO_SHELL_DEBUG_ELF});
  EXPECT_EQ(r.status, 8);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(lines(r.err), 1u) << r.err;
  EXPECT_EQ(
      r.err.rfind("vexo-sim: replay: " + std::string(VEXO_SHELL_DEBUG_ELF) + " is not the recorded ELF (SHA-256 ", 0),
      0u)
      << r.err;
  // The recorded one, named, is taken.
  EXPECT_EQ(replay(io, {kElf}).status, 0);
}

// Every fault of the file is one line and status 8, never a crash, and
// nothing on the console. The bytes changed are at places that do not move
// with the record's length (the ELF path it holds): the head's length, the
// trailer.
TEST(RecordReplay, BrokenRecordsAreOneLine) {
  TempTree io, root;
  lay_out(root);
  const Recorded rec = record(io, root.path(), "ls /\ncat /etc/motd\n");
  ASSERT_EQ(rec.run.status, 0);
  const std::string good = rec.record;
  ASSERT_GT(good.size(), 200u);
  const size_t size = good.size();
  const std::string n = std::to_string(size);
  std::string version = good, old = good, unfinished = good.substr(0, size / 2);
  version[8] = 3;
  old[8] = 1;
  put_u64_at(unfinished, kLengthAt, 0);
  std::string bad_end = good;
  // The end record's stop (after its tag) made a value no run ends with,
  // and the file sealed again: a digest that matches is no licence. The
  // end record is the one read back, encoded again, before the trailer.
  std::string error;
  const std::optional<Recording> read = Recording::parse(good, error);
  ASSERT_TRUE(read) << error;
  const RecordEnd& e = read->end;
  ASSERT_EQ(e.status, 0);
  const std::string end_record = "E" + varint(static_cast<uint64_t>(e.stop)) + varint(0) + varint(e.message.size()) +
                                 e.message + varint(e.calls) + varint(e.insns);
  const size_t end_at = size - kTrailer - end_record.size();
  ASSERT_EQ(good.compare(end_at, end_record.size(), end_record), 0);
  bad_end[end_at + 1] = 0x7f;
  struct Row {
    const char* name;
    std::string bytes;
    std::string err;  // the whole line, or its start when `prefix`
    bool prefix = false;
  };
  const std::string file = io.path() + "/run.rec";
  const std::string at = "vexo-sim: " + file + ": ";
  const Row rows[] = {
      {"empty", "", at + "not a vexo-sim record (bad magic)\n"},
      {"another file", "SHELL_SPAWN_OK\n", at + "not a vexo-sim record (bad magic)\n"},
      {"the magic only", good.substr(0, 8), at + "truncated record at byte 8\n"},
      {"cut in the head", good.substr(0, 20), at + "truncated record at byte 20 (of " + n + ")\n"},
      {"cut in the calls", good.substr(0, size / 2),
       at + "truncated record at byte " + std::to_string(size / 2) + " (of " + n + ")\n"},
      {"the digest cut", good.substr(0, size - 1),
       at + "truncated record at byte " + std::to_string(size - 1) + " (of " + n + ")\n"},
      {"left unfinished by its writer", unfinished,
       at + "truncated record at byte " + std::to_string(size / 2) + " (its writer did not finish it)\n"},
      {"the head's length changed", flipped_at(good, kLengthAt),
       at + "corrupt record (digest mismatch) at byte " + std::to_string(kLengthAt) + "\n"},
      {"the trailer's tag changed", flipped_at(good, size - kTrailer),
       at + "corrupt record (digest mismatch) at byte " + std::to_string(size - kTrailer) + "\n"},
      {"the trailer's length changed", flipped_at(good, size - kTrailer + 8),
       at + "corrupt record (digest mismatch) at byte " + std::to_string(size - kTrailer + 8) + "\n"},
      {"the digest changed", flipped_at(good, size - 1), at + "corrupt record (digest mismatch) at byte " + n + "\n"},
      {"a byte of the console input changed", flipped_at(good, good.find("cat /etc/motd") + 4),
       at + "corrupt record (digest mismatch) at byte ", true},
      {"the path's length changed", flipped_at(good, kLengthAt + 8), at + "corrupt record (digest mismatch) at byte ",
       true},
      {"another version", version, at + "record format version 3, this vexo-sim reads version 2\n"},
      {"the first version", old, at + "record format version 1, this vexo-sim reads version 2\n"},
      {"a byte after the end", good + "x", at + "trailing bytes after the end at byte " + n + "\n"},
      {"sealed with an end no run has", sealed(bad_end),
       at + "corrupt end record at byte " + std::to_string(end_at + 1) + "\n"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    spit(file, row.bytes);
    const ToolResult r = replay(io);
    EXPECT_EQ(r.status, 8);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(lines(r.err), 1u) << r.err;
    if (row.prefix)
      EXPECT_EQ(r.err.rfind(row.err, 0), 0u) << r.err;
    else
      EXPECT_EQ(r.err, row.err);
  }
  spit(file, good);
  EXPECT_EQ(replay(io).status, 0);
}

// Only a regular file is read as a record, at once and without waiting
// (a FIFO with no writer included), and never beyond its size.
TEST(RecordReplay, OnlyARegularFileIsRead) {
  TempTree io;
  const std::string fifo = io.path() + "/fifo.rec";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  const std::string odd = io.path() + "/odd\nname.rec";
  const std::string shown = io.path() + "/odd\\x0aname.rec";
  struct Row {
    std::string path, err;
  };
  const Row rows[] = {
      {fifo, "vexo-sim: " + fifo + ": not a regular file (a FIFO)\n"},
      {io.path(), "vexo-sim: " + io.path() + ": not a regular file (a directory)\n"},
      {"/dev/zero", "vexo-sim: /dev/zero: not a regular file (a character device)\n"},
      {odd, "vexo-sim: " + shown + ": cannot read the record: No such file or directory\n"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.path);
    const ToolResult r = run_tool({"--replay", row.path}, "pwd\n");
    EXPECT_EQ(r.status, 8);
    EXPECT_EQ(r.err, row.err);
    EXPECT_EQ(r.out, "");
  }
}

// Read back in the process: every prefix of a record is truncated at its
// end, and every changed byte past the magic and the version is a digest
// mismatch at or after that byte.
TEST(RecordReplay, EveryPrefixAndChangedByteIsRefused) {
  TempTree io, root;
  lay_out(root);
  const std::string good = record(io, root.path(), "pwd\n").record;
  std::string error;
  ASSERT_TRUE(Recording::parse(good, error)) << error;
  for (size_t n = 1; n < good.size(); ++n) {
    error.clear();
    EXPECT_FALSE(Recording::parse(std::string_view(good).substr(0, n), error)) << n;
    EXPECT_EQ(error.rfind("truncated record at byte " + std::to_string(n), 0), 0u) << n << ": " << error;
    EXPECT_EQ(error.find('\n'), std::string::npos);
  }
  const std::string mismatch = "corrupt record (digest mismatch) at byte ";
  for (size_t i = 0; i < good.size(); ++i) {
    std::string bad = good;
    bad[i] ^= 0x41;
    error.clear();
    EXPECT_FALSE(Recording::parse(bad, error)) << i;
    if (i < 8) {
      EXPECT_EQ(error, "not a vexo-sim record (bad magic)") << i;
    } else if (i == 8) {
      EXPECT_EQ(error.rfind("record format version ", 0), 0u) << error;
    } else {
      ASSERT_EQ(error.rfind(mismatch, 0), 0u) << i << ": " << error;
      EXPECT_GE(std::stoull(error.substr(mismatch.size())), i) << error;
    }
  }
}

// What a record holds in memory is bounded by its file's size, for the
// densest file there is: calls that store nothing but their tag and four
// one-byte numbers, and calls with one-byte writes.
TEST(RecordReplay, MemoryIsBoundedByTheFileSize) {
  for (const bool with_writes : {false, true}) {
    SCOPED_TRACE(with_writes ? "one-byte writes" : "bare calls");
    Recorder recorder(RecordHeader{});
    Call c;
    c.num = call::reboot;
    for (int i = 0; i < 100000; ++i) {
      recorder.begin();
      if (with_writes) recorder.wrote(0x1000, "x", 1);
      recorder.end(c, 0, 0, false);
    }
    ASSERT_TRUE(recorder.finish(RunResult{Stop::kInputEnded, 0, {}}, 0));
    const std::string& file = recorder.bytes();
    std::string error;
    const std::optional<Recording> r = Recording::parse(file, error);
    ASSERT_TRUE(r) << error;
    EXPECT_EQ(r->calls.size(), 100000u);
    EXPECT_EQ(r->calls.capacity(), r->calls.size());
    EXPECT_LE(r->held_bytes() + file.size(), record_format::kMemoryPerFileByte * file.size())
        << r->held_bytes() << " bytes held for a file of " << file.size();
  }
  // Empty option words, the densest head: as many as a run could have are
  // held within the allowance, one more is refused.
  for (const size_t n : {record_format::kMaxHeaderEntries, record_format::kMaxHeaderEntries + 1}) {
    SCOPED_TRACE(n);
    RecordHeader h;
    h.words.assign(n, "");
    Recorder recorder(h);
    ASSERT_TRUE(recorder.finish(RunResult{Stop::kInputEnded, 0, {}}, 0));
    const std::string& file = recorder.bytes();
    std::string error;
    const std::optional<Recording> r = Recording::parse(file, error);
    if (n > record_format::kMaxHeaderEntries) {
      EXPECT_FALSE(r);
      EXPECT_EQ(error.rfind("corrupt count at byte ", 0), 0u) << error;
      continue;
    }
    ASSERT_TRUE(r) << error;
    EXPECT_EQ(r->header.words.size(), n);
    EXPECT_LE(r->held_bytes() + file.size(),
              record_format::kMemoryPerFileByte * file.size() + record_format::kHeaderAllowance);
  }
}

// Every end the writer records is one the reader takes, and the replay
// ends the same way: a failed output (7), a signal while the shell waits
// for input (128 + N). The record is in place, no temporary beside it.
TEST(RecordReplay, HostEndsReplayToTheSameEnd) {
  struct Row {
    const char* name;
    int signal;  // sent once the shell waits for input; 0: none
    int status;
    std::string err;
  };
  const Row rows[] = {
      {"standard output closed", 0, 7, "vexo-sim: standard output: Broken pipe\n"},
      {"SIGINT", SIGINT, 130, "vexo-sim: stopped by SIGINT\n"},
      {"SIGTERM", SIGTERM, 143, "vexo-sim: stopped by SIGTERM\n"},
      {"SIGHUP", SIGHUP, 129, "vexo-sim: stopped by SIGHUP\n"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    TempTree io, root;
    lay_out(root);
    const std::string rec = io.path() + "/run.rec";
    std::string out;
    {
      Child c({"--record", rec, "--root", root.path(), kElf},
              {Stdio::pipe(), row.signal ? Stdio::pipe() : Stdio::broken_pipe(), Stdio::file(io.path() + "/err")});
      if (row.signal) {
        out = c.read_until(1, "# ");
        ASSERT_TRUE(c.wait_blocked_in_poll()) << "the shell waiting for input";
        ::kill(c.pid(), row.signal);
      }
      EXPECT_EQ(c.wait(), row.status);
    }
    EXPECT_EQ(slurp(io.path() + "/err"), row.err);
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(io.path())) names.push_back(e.path().filename().string());
    std::sort(names.begin(), names.end());
    EXPECT_EQ(names, (std::vector<std::string>{"err", "run.rec"}));
    const ToolResult again = run_tool({"--replay", rec}, "");
    EXPECT_EQ(again.status, row.status);
    EXPECT_EQ(again.err, row.err);
    if (row.signal)
      EXPECT_EQ(again.out, out);
    else
      EXPECT_EQ(again.out.rfind("SHELL_SPAWN_OK\n", 0), 0u) << again.out;
  }
}

// A run killed before it ends leaves the file it names as it was, and a
// temporary beside it that a replay calls what it is.
TEST(RecordReplay, AKilledRunLeavesThePreviousRecord) {
  TempTree io, root;
  lay_out(root);
  const std::string rec = io.path() + "/run.rec";
  spit(rec, "the previous record\n");
  {
    Child c({"--record", rec, "--root", root.path(), kElf},
            {Stdio::pipe(), Stdio::pipe(), Stdio::file(io.path() + "/err")});
    c.read_until(1, "# ");
    ASSERT_TRUE(c.wait_blocked_in_poll()) << "the shell waiting for input";
    ::kill(c.pid(), SIGKILL);
    EXPECT_EQ(c.wait(), -SIGKILL);
  }
  EXPECT_EQ(slurp(rec), "the previous record\n");
  std::vector<std::string> partial;
  for (const auto& e : fs::directory_iterator(io.path()))
    if (e.path().filename().string().rfind("run.rec.partial-", 0) == 0) partial.push_back(e.path().string());
  ASSERT_EQ(partial.size(), 1u);
  const ToolResult r = run_tool({"--replay", partial[0]}, "");
  EXPECT_EQ(r.status, 8);
  EXPECT_EQ(r.err, "vexo-sim: " + partial[0] + ": truncated record at byte " +
                       std::to_string(fs::file_size(partial[0])) + " (its writer did not finish it)\n");
  EXPECT_EQ(r.out, "");
}

// An output that is an input (the ELF, the record replayed) or another
// output is refused before anything is written; so is a run whose ELF is
// refused: no output is made or emptied.
TEST(RecordReplay, OutputsNeverReplaceInputs) {
  TempTree io, root;
  lay_out(root);
  ASSERT_EQ(record(io, root.path(), "pwd\n").run.status, 0);
  const std::string p = io.path();
  const std::string elf = p + "/my.elf", good = p + "/run.rec", keep = p + "/keep.rec";
  const std::string image = slurp(kElf);
  spit(elf, image);
  ASSERT_EQ(::chmod(elf.c_str(), 0755), 0);
  ASSERT_EQ(::link(elf.c_str(), (p + "/hard.elf").c_str()), 0);
  ASSERT_EQ(::symlink(elf.c_str(), (p + "/link.elf").c_str()), 0);
  spit(keep, "keep\n");
  spit(p + "/garbage", "not an executable at all\n");
  fs::create_directory(p + "/dir");
  const std::string record_bytes = slurp(good);
  auto listing = [&] {
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(p)) names.push_back(e.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
  };
  const std::vector<std::string> before = listing();
  struct Row {
    const char* name;
    std::vector<std::string> args;
    int status;
    std::string err;
  };
  const std::string the_elf = ": the same file as the ELF\n";
  const Row rows[] = {
      {"--record the ELF", {"--record", elf, elf}, 1, "vexo-sim: --record " + elf + the_elf},
      {"--trace the ELF", {"--trace", elf, elf}, 1, "vexo-sim: --trace " + elf + the_elf},
      {"--coverage the ELF", {"--coverage", elf, elf}, 1, "vexo-sim: --coverage " + elf + the_elf},
      {"--trace a link to the ELF",
       {"--trace", p + "/link.elf", elf},
       1,
       "vexo-sim: --trace " + p + "/link.elf" + the_elf},
      {"--record a hard link of the ELF",
       {"--record", p + "/hard.elf", elf},
       1,
       "vexo-sim: --record " + p + "/hard.elf" + the_elf},
      {"--trace the record",
       {"--record", p + "/new.rec", "--trace", p + "/new.rec", elf},
       1,
       "vexo-sim: --trace " + p + "/new.rec: the same file as --record\n"},
      {"--coverage the trace by another name",
       {"--trace", p + "/t.x", "--coverage", p + "/dir/../t.x", elf},
       1,
       "vexo-sim: --coverage " + p + "/dir/../t.x: the same file as --trace\n"},
      {"a replay's trace on its record",
       {"--replay", good, "--trace", good},
       1,
       "vexo-sim: --trace " + good + ": the same file as the record\n"},
      {"a replay's trace on its ELF", {"--replay", good, "--trace", elf, elf}, 1, "vexo-sim: --trace " + elf + the_elf},
      {"--record onto a directory",
       {"--record", p + "/dir", elf},
       1,
       "vexo-sim: --record " + p + "/dir: not a regular file\n"},
      {"a missing ELF",
       {"--record", keep, "--trace", p + "/l.tr", "--coverage", p + "/l.cov", p + "/none.elf"},
       2,
       "vexo-sim: " + p + "/none.elf: cannot open: No such file or directory\n"},
      {"not an ELF",
       {"--record", keep, "--trace", p + "/l.tr", "--coverage", p + "/l.cov", p + "/garbage"},
       2,
       "vexo-sim: " + p + "/garbage: not an ELF file\n"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    const ToolResult r = run_tool(row.args, "shutdown\n");
    EXPECT_EQ(r.status, row.status);
    EXPECT_EQ(r.err, row.err);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(slurp(elf), image);
    EXPECT_EQ(slurp(good), record_bytes);
    EXPECT_EQ(slurp(keep), "keep\n");
    EXPECT_EQ(listing(), before);
  }
}

// A replay compares what each write takes from the guest with the record:
// the file cat prints changed in the record (and the record sealed again)
// makes the same calls with other bytes, and the first such write is the
// divergence, before it reaches the console.
TEST(RecordReplay, OtherBytesWrittenAreADivergence) {
  TempTree io, root;
  lay_out(root);
  const Recorded rec = record(io, root.path(), "cat /etc/motd\n");
  ASSERT_EQ(rec.run.status, 0) << rec.run.err;
  std::string error;
  const std::optional<Recording> r = Recording::parse(rec.record, error);
  ASSERT_TRUE(r) << error;
  const std::string text = "welcome to the recorded tree";
  size_t read_at = 0;
  while (read_at < r->calls.size() &&
         !(r->calls[read_at].num == call::read && r->calls[read_at].writes == 1 &&
           r->data.compare(r->writes[r->calls[read_at].first_write].offset, text.size(), text) == 0))
    ++read_at;
  ASSERT_LT(read_at, r->calls.size());
  size_t write_at = read_at + 1;
  while (write_at < r->calls.size() && !(r->calls[write_at].num == call::write && r->calls[write_at].has_output))
    ++write_at;
  ASSERT_LT(write_at, r->calls.size());
  const RecordedCall& w = r->calls[write_at];
  std::string changed = rec.record;
  const size_t at = changed.find(text);
  ASSERT_NE(at, std::string::npos);
  ASSERT_EQ(changed.find(text, at + 1), std::string::npos);
  changed[at] = 'W';
  spit(io.path() + "/run.rec", sealed(changed));
  char where[96];
  std::snprintf(where, sizeof where, " at pc %#" PRIx64 " after %" PRIu64 " instructions", w.pc, w.insns);
  const ToolResult again = replay(io);
  EXPECT_EQ(again.status, 8);
  EXPECT_EQ(again.err, "vexo-sim: replay diverged at call " + std::to_string(write_at) + ": " +
                           describe_call(w.num, w.x) + " writes other bytes than the recorded call" + where + "\n");
  EXPECT_EQ(again.out.find("Welcome"), std::string::npos) << again.out;
  EXPECT_EQ(rec.run.out.find(text) != std::string::npos, true);
}

// The record names the engine the run was on (--engine over VEXO_ENGINE;
// --coverage runs on Unicorn); a replay runs on the engine VEXO_ENGINE
// names, else on the recorded one.
TEST(RecordReplay, TheEngineRecordedAndReplayed) {
  // make coverage runs everything on Unicorn.
  const bool coverage = std::getenv("VEXO_COVERAGE_DIR") && *std::getenv("VEXO_COVERAGE_DIR");
  struct Row {
    const char* name;
    std::vector<std::string> args;
    std::string env;
    std::string engine;
  };
  TempTree io, root;
  lay_out(root);
  const Row rows[] = {
      {"the default", {}, "VEXO_ENGINE=", "tiered"},
      {"--engine", {"--engine", "unicorn"}, "VEXO_ENGINE=", "unicorn"},
      {"--engine over the environment", {"--engine", "dynarmic"}, "VEXO_ENGINE=unicorn", "dynarmic"},
      {"the environment", {}, "VEXO_ENGINE=dynarmic", "dynarmic"},
      {"--coverage", {"--coverage", io.path() + "/run.cov"}, "VEXO_ENGINE=", "unicorn"},
  };
  const std::string rec = io.path() + "/run.rec";
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    std::vector<std::string> args{"--record", rec, "--root", root.path()};
    args.insert(args.end(), row.args.begin(), row.args.end());
    args.push_back(kElf);
    const std::string engine = coverage ? "unicorn" : row.engine;
    const ToolResult made = run_tool(args, "pwd\n", {row.env, "VEXO_SIM_SHOW_ENGINE=1"});
    EXPECT_EQ(made.status, 0);
    EXPECT_EQ(made.err, "vexo-sim: engine " + engine + "\n");
    std::string error;
    const std::optional<Recording> r = Recording::load(rec, error);
    ASSERT_TRUE(r) << error;
    EXPECT_EQ(r->header.engine, engine);
    for (const std::string& env : {std::string(), std::string("dynarmic"), std::string("unicorn")}) {
      SCOPED_TRACE("VEXO_ENGINE=" + env);
      const ToolResult again = run_tool({"--replay", rec}, "", {"VEXO_ENGINE=" + env, "VEXO_SIM_SHOW_ENGINE=1"});
      EXPECT_EQ(again.status, 0);
      EXPECT_EQ(again.err, "vexo-sim: engine " + (coverage ? "unicorn" : env.empty() ? engine : env) + "\n");
      EXPECT_EQ(again.out, made.out);
    }
  }
}

// A session of a thousand commands, files, det, probes and roles mixed,
// replays to the same bytes (the size of such a record is a figure of
// make bench, 11c).
TEST(RecordReplay, ThousandCommandsReplayExactly) {
  const char* mix[] = {"ls /",    "pwd",    "cat /etc/motd", "ls -la /docs", "cd /docs",
                       "cd /",    "help",   "uname",         "detstat",      "abimem",
                       "ls /tmp", "abiiso", "detmode det",   "detreset",     "mkdir /tmp/d"};
  std::string input;
  for (int i = 0; i < 1000; ++i) {
    input += mix[i % std::size(mix)];
    if (i % std::size(mix) == std::size(mix) - 1) input += std::to_string(i);
    input += '\n';
  }
  input += "shutdown\n";
  TempTree io, root;
  lay_out(root);
  const Recorded rec = record(io, root.path(), input);
  ASSERT_EQ(rec.run.status, 0) << rec.run.err;
  EXPECT_GT(lines(rec.trace), 10000u);
  const ToolResult again = replay(io);
  EXPECT_EQ(again.status, 0) << again.err;
  EXPECT_EQ(again.out, rec.run.out);
}

// A record file that cannot be written or read is one line (the command
// line's other faults: cli_test).
TEST(RecordReplay, RecordFileFaults) {
  TempTree io;
  struct Row {
    const char* name;
    std::vector<std::string> args;
    int status;
    std::string err;
  };
  const Row rows[] = {
      {"a record nowhere",
       {"--record", io.path() + "/no/r.rec", kElf},
       1,
       "vexo-sim: " + io.path() + "/no/r.rec: No such file or directory\n"},
      {"no record",
       {"--replay", io.path() + "/none.rec"},
       8,
       "vexo-sim: " + io.path() + "/none.rec: cannot read the record: No such file or directory\n"},
      {"a record under a name with a line feed",
       {"--record", io.path() + "/no\n/r.rec", kElf},
       1,
       "vexo-sim: " + io.path() + "/no\\x0a/r.rec: No such file or directory\n"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    const ToolResult r = run_tool(row.args, "pwd\n");
    EXPECT_EQ(r.status, row.status);
    EXPECT_EQ(r.err, row.err);
    EXPECT_EQ(r.out, "");
  }
}

// In the machine: a record whose console input is changed makes the shell
// take another path, and the replay stops at the first call that differs,
// naming its index, the recorded call and the one made.
TEST(Replayer, StopsAtTheFirstCallThatDiffers) {
  RecordHeader h;
  Recorder recorder(h);
  Options o = default_options();
  o.record = &recorder;
  const vexo::test::Run rec = run_lines("pwd\nuname\n", o);
  ASSERT_EQ(rec.result.stop, Stop::kInputEnded);
  ASSERT_TRUE(recorder.finish(rec.result, rec.trace.back().insns + 1));
  std::string error;
  std::optional<Recording> recording = Recording::parse(recorder.bytes(), error);
  ASSERT_TRUE(recording) << error;
  ASSERT_EQ(recording->calls.size(), rec.trace.size());

  // Unchanged, the replay is the run.
  {
    Replayer replayer(*recording);
    Options r = default_options();
    r.replay = &replayer;
    const vexo::test::Run again = run_shell({}, r);
    EXPECT_EQ(again.out, rec.out);
    EXPECT_EQ(replayer.finish(again.result), "");
    EXPECT_EQ(replayer.position(), rec.trace.size());
  }

  // "pwd\n" read back as "pwz\n": the shell answers with a line of its own
  // where it asked for the directory.
  size_t read_at = 0;
  while (read_at < recording->calls.size()) {
    const RecordedCall& c = recording->calls[read_at];
    if (c.num == call::read && c.writes == 1 &&
        recording->data.substr(recording->writes[c.first_write].offset, 4) == "pwd\n")
      break;
    ++read_at;
  }
  ASSERT_LT(read_at, recording->calls.size());
  recording->data[recording->writes[recording->calls[read_at].first_write].offset + 2] = 'z';
  Replayer replayer(*recording);
  Options r = default_options();
  r.replay = &replayer;
  const vexo::test::Run diverged = run_shell({}, r);
  EXPECT_EQ(diverged.result.stop, Stop::kError);
  ASSERT_TRUE(replayer.diverged());
  const size_t next = read_at + 1;
  const std::string want = "replay diverged at call " + std::to_string(next) + ": recorded " +
                           describe_call(rec.trace[next].num, rec.trace[next].x);
  EXPECT_EQ(replayer.divergence().rfind(want, 0), 0u) << replayer.divergence();
  EXPECT_NE(replayer.divergence().find(", got write("), std::string::npos) << replayer.divergence();
  EXPECT_EQ(diverged.result.message, replayer.divergence());
  EXPECT_EQ(replayer.finish(diverged.result), replayer.divergence());
}

// In the machine: a run the host stopped between calls (a signal while
// the guest computed) replays to the recorded instruction and ends as
// recorded; the host of the replay stopping it is not a divergence.
TEST(Replayer, AHostEndBetweenCallsStopsAtTheRecordedInstruction) {
  RecordHeader h;
  Recorder recorder(h);
  Options o = default_options();
  o.record = &recorder;
  const vexo::test::Run rec = run_lines("pwd\nuname\n", o);
  ASSERT_TRUE(recorder.finish(rec.result, rec.trace.back().insns + 1));
  std::string error;
  std::optional<Recording> recording = Recording::parse(recorder.bytes(), error);
  ASSERT_TRUE(recording) << error;
  // The host stopped the guest 3 instructions after its last call's svc.
  const uint64_t stopped_at = recording->calls.back().insns + 4;
  recording->end = {Stop::kInterrupted, SIGINT, "", recording->calls.size(), stopped_at};
  Replayer replayer(*recording);
  ASSERT_EQ(replayer.budget(), stopped_at);
  Options r = default_options();
  r.replay = &replayer;
  r.max_insns = replayer.budget();
  const vexo::test::Run again = run_shell({}, r);
  ASSERT_EQ(again.result.stop, Stop::kBudget) << again.result.message;
  RunResult ended = again.result;
  EXPECT_EQ(replayer.finish(ended, stopped_at), "");
  EXPECT_EQ(ended.stop, Stop::kInterrupted);
  EXPECT_EQ(ended.status, SIGINT);
  EXPECT_EQ(again.out, rec.out);

  // Stopped by its own host before the end: that end, no divergence.
  Replayer early(*recording);
  RunResult own{Stop::kInterrupted, 0, {}};
  EXPECT_EQ(early.finish(own, 0), "");
  EXPECT_EQ(own.stop, Stop::kInterrupted);
  EXPECT_EQ(own.status, 0);
}

// What a debugger uses going back: the history kept in memory as the run
// goes, a call found by its index and by the instruction count it was made
// at, and a replay that writes nothing to the console.
TEST(Replayer, KeepsTheHistoryAndFindsCallsByInstructionCount) {
  RecordHeader h;
  h.argv = {"sh"};
  Recorder recorder(h);
  Recording live;
  recorder.keep_in(&live);
  Options o = default_options();
  o.record = &recorder;
  const vexo::test::Run rec = run_lines("ls /\ndetbench det 16\n", o);
  ASSERT_TRUE(recorder.finish(rec.result, 0));
  std::string error;
  const std::optional<Recording> recording = Recording::parse(recorder.bytes(), error);
  ASSERT_TRUE(recording) << error;
  // The history kept as the run went is the record read back.
  EXPECT_EQ(live.header.argv, recording->header.argv);
  EXPECT_EQ(live.data, recording->data);
  ASSERT_EQ(live.calls.size(), recording->calls.size());
  ASSERT_EQ(live.writes.size(), recording->writes.size());
  for (size_t i = 0; i < live.writes.size(); ++i) {
    EXPECT_EQ(live.writes[i].addr, recording->writes[i].addr);
    EXPECT_EQ(live.writes[i].offset, recording->writes[i].offset);
    EXPECT_EQ(live.writes[i].len, recording->writes[i].len);
  }
  EXPECT_EQ(live.end.calls, recording->end.calls);
  EXPECT_EQ(live.end.stop, recording->end.stop);
  ASSERT_EQ(recording->calls.size(), rec.trace.size());
  for (size_t i = 0; i < rec.trace.size(); ++i) {
    const RecordedCall& c = recording->calls[i];
    EXPECT_EQ(c.num, rec.trace[i].num);
    EXPECT_EQ(c.x, rec.trace[i].x);
    EXPECT_EQ(c.ret, rec.trace[i].ret);
    EXPECT_EQ(c.insns, rec.trace[i].insns);
    EXPECT_EQ(recording->call_at_insns(c.insns), i);
    EXPECT_EQ(recording->call_at_insns(c.insns + 1), i + 1);
    EXPECT_EQ(live.calls[i].first_write, c.first_write);
    EXPECT_EQ(live.calls[i].writes, c.writes);
    EXPECT_EQ(live.calls[i].ret, c.ret);
  }
  EXPECT_EQ(recording->call_at_insns(0), 0u);

  // Replayed with console writes answered from the record, the run is the
  // same and writes nothing.
  Replayer quiet(live);
  quiet.set_live_output(false);
  Options r = default_options();
  r.replay = &quiet;
  const vexo::test::Run again = run_shell({}, r);
  EXPECT_EQ(quiet.finish(again.result), "");
  EXPECT_TRUE(quiet.at_end());
  EXPECT_EQ(again.out, "");
  ASSERT_EQ(again.trace.size(), rec.trace.size());
  for (size_t i = 0; i < rec.trace.size(); ++i) EXPECT_EQ(again.trace[i].ret, rec.trace[i].ret) << i;
}

TEST(Sha256, KnownDigests) {
  const std::pair<std::string, const char*> rows[] = {
      {"", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
      {"abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
      {"abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq",
       "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1"},
      {std::string(1000000, 'a'), "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0"},
  };
  for (const auto& [text, digest] : rows) EXPECT_EQ(hex(sha256(text.data(), text.size())), digest) << text.size();
  // Streamed in uneven pieces, the same.
  const std::string text(1000, 'x');
  Sha256 s;
  for (size_t at = 0, step = 1; at < text.size(); at += step, step = step * 3 % 127 + 1)
    s.add(text.data() + at, std::min(step, text.size() - at));
  EXPECT_EQ(hex(s.finish()), hex(sha256(text.data(), text.size())));
}

}  // namespace
}  // namespace vexo::test
