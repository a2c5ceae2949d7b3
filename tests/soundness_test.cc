// vexo-sim under a careless user, a signal and a hostile guest: started
// without its standard descriptors, writing to a broken pipe or a full
// disk, stopped by a signal, run on a program for another system; and the
// guest's file tree on the host (modes, names, a bound, long host paths).
// Each row runs the real tool as a process, or the real shell in the model.
#include <gtest/gtest.h>
#include <sys/file.h>
#include <sys/resource.h>
#include <sys/stat.h>

#include <filesystem>
#include <functional>
#include <set>

#include "sim/base/errno.h"
#include "tests/child_process.h"
#include "tests/harness.h"
#include "tests/tool_process.h"

namespace vexo::test {
namespace {

namespace fs = std::filesystem;

const std::string kElf = VEXO_SHELL_ELF;

// ---- Standard descriptors.

struct ClosedRow {
  const char* name;
  std::array<bool, 3> closed;
  std::string input;
};

// Started with standard output (or all three) closed, the trace file must
// not become descriptor 1: it holds one JSON object a line and nothing else.
TEST(Soundness, ClosedStandardDescriptorsKeepTheTraceClean) {
  const ClosedRow rows[] = {
      {"standard output closed", {false, true, false}, "help\nls /\n"},
      {"all three closed", {true, true, true}, ""},
      {"standard error closed", {false, false, true}, "help\n"},
  };
  for (const ClosedRow& row : rows) {
    TempTree t, io;
    const std::string trace = io.path() + "/t.jsonl", in = io.path() + "/in";
    std::ofstream(in) << row.input;
    std::array<Stdio, 3> stdio{Stdio::file(in), Stdio::file(io.path() + "/out"), Stdio::file(io.path() + "/err")};
    for (int fd = 0; fd < 3; ++fd)
      if (row.closed[static_cast<size_t>(fd)]) stdio[static_cast<size_t>(fd)] = Stdio::closed();
    Child c({"--root", t.path(), "--trace", trace, kElf}, stdio);
    EXPECT_EQ(c.wait(), 0) << row.name;
    const std::string text = slurp(trace);
    std::istringstream lines(text);
    std::string line;
    size_t n = 0;
    while (std::getline(lines, line)) {
      ++n;
      EXPECT_EQ(line.rfind("{\"num\":", 0), 0u) << row.name << ": " << line;
      EXPECT_EQ(line.back(), '}') << row.name << ": " << line;
    }
    EXPECT_GE(n, 4u) << row.name;
    EXPECT_EQ(text.find("SHELL_SPAWN_OK"), std::string::npos) << row.name;
    EXPECT_EQ(text.back(), '\n') << row.name;
  }
}

// ---- Failed output.

struct OutputRow {
  const char* name;
  std::vector<std::string> extra;  // options before the ELF
  bool out_closed_pipe;            // standard output a pipe nobody reads
  std::string out_path;            // else standard output this file ("" for a file of the test's)
  std::string err;                 // exactly
};

// A console or trace write that fails ends the run with one line and
// status 7, the demo tree removed; SIGPIPE does not kill the tool.
TEST(Soundness, FailedOutputStopsTheRun) {
  const OutputRow rows[] = {
      {"standard output a full disk", {}, false, "/dev/full", "vexo-sim: standard output: No space left on device\n"},
      {"standard output a pipe whose reader is gone", {}, true, "", "vexo-sim: standard output: Broken pipe\n"},
      {"the trace on a full disk", {"--trace", "/dev/full"}, false, "", "vexo-sim: trace: No space left on device\n"},
      {"both on a full disk: the first failure is the one line",
       {"--trace", "/dev/full"},
       false,
       "/dev/full",
       "vexo-sim: standard output: No space left on device\n"},
  };
  for (const OutputRow& row : rows) {
    TempTree tmp, io;
    const std::string in = io.path() + "/in";
    std::ofstream(in) << "help\nls -la /\ncat /etc/motd\n";
    std::vector<std::string> args = row.extra;
    args.push_back(kElf);
    const Stdio out = row.out_closed_pipe ? Stdio::broken_pipe()
                                          : Stdio::file(row.out_path.empty() ? io.path() + "/out" : row.out_path);
    Child c(args, {Stdio::file(in), out, Stdio::file(io.path() + "/err")}, {"TMPDIR=" + tmp.path()});
    EXPECT_EQ(c.wait(), 7) << row.name;
    EXPECT_EQ(slurp(io.path() + "/err"), row.err) << row.name;
    EXPECT_TRUE(dir_is_empty(tmp.path())) << row.name << ": the demo tree was left behind";
  }
}

// ---- Unknown call numbers.

// x19 = n; n times: call 93, then 200, each must give -38; then _exit(0)
// (or _exit(1) at the first other result).
std::vector<uint32_t> unknown_calls_loop(uint32_t n) {
  return {0xd2800013u | (n << 5),
          0xd2800ba8,
          0xd4000001,
          0xb100981f,
          0x54000141,  // x8 = 93; svc; cmn x0, #38; b.ne bad
          0xd2801908,
          0xd4000001,
          0xb100981f,
          0x540000c1,  // x8 = 200; ...
          0xf1000673,
          0x54fffee1,  // subs x19, x19, #1; b.ne loop
          0xd2800000,
          0xd2800168,
          0xd4000001,  // _exit(0)
          0xd2800020,
          0xd2800168,
          0xd4000001};  // bad: _exit(1)
}

struct UnknownRow {
  uint32_t times;
  std::string counted;  // how the count reads
};

TEST(Soundness, UnknownCallsAreReportedOnceAndCounted) {
  const UnknownRow rows[] = {{1, "1 time"}, {1000, "1000 times"}, {65535, "65535 times"}};
  for (const UnknownRow& row : rows) {
    TempTree t;
    const std::string elf = t.path() + "/linux.elf";
    write_file(elf, tiny_elf(unknown_calls_loop(row.times)));
    const ToolResult r = run_tool({"--root", t.path(), elf});
    EXPECT_EQ(r.status, 0) << row.times << " (6: a call did not return -38)";
    EXPECT_EQ(r.err,
              "vexo-sim: unknown call 93 at pc 0x20000008 (it returns -38; later calls of it are counted, not shown)\n"
              "vexo-sim: unknown call 200 at pc 0x20000018 (it returns -38; later calls of it are counted, not shown)\n"
              "vexo-sim: unknown call 93 came " +
                  row.counted +
                  " (first at pc 0x20000008)\n"
                  "vexo-sim: unknown call 200 came " +
                  row.counted + " (first at pc 0x20000018)\n")
        << row.times;
    EXPECT_EQ(r.out, "");
  }
}

// A guest that calls a new number each time: the first 64 numbers are
// shown and counted one by one, the rest together, in one line each.
TEST(Soundness, ManyUnknownNumbersAreBounded) {
  // x19 from 100 to 169: call x19, which must give -38; then _exit(0).
  const std::vector<uint32_t> code = {0xd2800c93, 0xaa1303e8, 0xd4000001, 0xb100981f, 0x540000e1,
                                      0x91000673, 0xf102aa7f, 0x54ffff41, 0xd2800000, 0xd2800168,
                                      0xd4000001, 0xd2800020, 0xd2800168, 0xd4000001};
  TempTree t;
  const std::string elf = t.path() + "/many.elf";
  write_file(elf, tiny_elf(code));
  const ToolResult r = run_tool({"--root", t.path(), elf});
  EXPECT_EQ(r.status, 0);
  std::string want;
  for (int n = 100; n < 164; ++n)
    want += "vexo-sim: unknown call " + std::to_string(n) +
            " at pc 0x20000008 (it returns -38; later calls of it are counted, not shown)\n";
  want +=
      "vexo-sim: unknown call 164 at pc 0x20000008 is the 65th unknown number; further new ones are counted "
      "together, not shown\n";
  for (int n = 100; n < 164; ++n)
    want += "vexo-sim: unknown call " + std::to_string(n) + " came 1 time (first at pc 0x20000008)\n";
  want += "vexo-sim: 6 more calls of further unknown numbers\n";
  EXPECT_EQ(r.err, want);
}

// ---- Signals.

struct SignalRow {
  std::string name;
  int signal;  // 0: no signal, the row's own way to stop
  int status;
  std::string err;
  std::vector<std::string> env;
  std::string input;  // typed once the shell waits
};

// Whatever stops the run, the demo tree goes, and one line says why.
TEST(Soundness, SignalsStopTheRunCleanly) {
  const SignalRow rows[] = {
      {"SIGINT", SIGINT, 130, "vexo-sim: stopped by SIGINT\n", {}, ""},
      {"SIGTERM", SIGTERM, 143, "vexo-sim: stopped by SIGTERM\n", {}, ""},
      {"SIGHUP", SIGHUP, 129, "vexo-sim: stopped by SIGHUP\n", {}, ""},
      {"SIGQUIT", SIGQUIT, 131, "vexo-sim: stopped by SIGQUIT\n", {}, ""},
      {"SIGPIPE", SIGPIPE, 141, "vexo-sim: stopped by SIGPIPE\n", {}, ""},
      {"SIGUSR1", SIGUSR1, 138, "vexo-sim: stopped by SIGUSR1\n", {}, ""},
      {"SIGUSR2", SIGUSR2, 140, "vexo-sim: stopped by SIGUSR2\n", {}, ""},
      {"SIGALRM", SIGALRM, 142, "vexo-sim: stopped by SIGALRM\n", {}, ""},
      {"SIGVTALRM", SIGVTALRM, 154, "vexo-sim: stopped by SIGVTALRM\n", {}, ""},
      {"SIGPROF", SIGPROF, 155, "vexo-sim: stopped by SIGPROF\n", {}, ""},
      {"SIGXCPU", SIGXCPU, 152, "vexo-sim: stopped by SIGXCPU\n", {}, ""},
      {"SIGXFSZ", SIGXFSZ, 153, "vexo-sim: stopped by SIGXFSZ\n", {}, ""},
      {"SIGSTKFLT", SIGSTKFLT, 144, "vexo-sim: stopped by SIGSTKFLT\n", {}, ""},
      {"SIGIO", SIGIO, 157, "vexo-sim: stopped by SIGIO\n", {}, ""},
      {"SIGPWR", SIGPWR, 158, "vexo-sim: stopped by SIGPWR\n", {}, ""},
      {"the first real-time signal", SIGRTMIN, 128 + SIGRTMIN, "vexo-sim: stopped by SIGRTMIN+0\n", {}, ""},
      {"the last real-time signal",
       SIGRTMAX,
       128 + SIGRTMAX,
       "vexo-sim: stopped by SIGRTMIN+" + std::to_string(SIGRTMAX - SIGRTMIN) + "\n",
       {},
       ""},
      {"a model error",
       0,
       5,
       "vexo-sim: call uname failed: the handler was made to throw (test hook)\n",
       {"VEXO_SIM_THROW_IN=uname"},
       "uname\n"},
  };
  for (const SignalRow& row : rows) {
    TempTree tmp, io;
    std::vector<std::string> env = row.env;
    env.push_back("TMPDIR=" + tmp.path());
    Child c({kElf}, {Stdio::pipe(), Stdio::pipe(), Stdio::file(io.path() + "/err")}, env);
    EXPECT_EQ(c.read_until(1, "# "), kBanner) << row.name;
    EXPECT_FALSE(dir_is_empty(tmp.path())) << row.name << ": the demo tree is laid out in TMPDIR";
    ASSERT_TRUE(c.wait_blocked_in_poll()) << row.name;
    if (!row.input.empty()) c.write_input(row.input);
    if (row.signal) ::kill(c.pid(), row.signal);
    EXPECT_EQ(c.wait(), row.status) << row.name;
    EXPECT_EQ(slurp(io.path() + "/err"), row.err) << row.name;
    EXPECT_TRUE(dir_is_empty(tmp.path())) << row.name << ": the demo tree was left behind";
  }
}

// ---- The demo tree after a run that could not remove it.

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
TEST(Soundness, TheNextRunRemovesTheTreeOfAKilledOne) {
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

// What a run's sweep of TMPDIR removes: a tree laid out by a run that is
// gone (unlocked, holding root/), and nothing else: not a tree whose lock
// is held, not one without root/ (one being laid out, or an older tool's),
// not a link named like a tree, nor one whose root/ is a link, not a file,
// not other names; and it follows no link out of a stale tree. Each row
// lays out `dir` in TMPDIR, runs the shell on a demo tree, and looks.
TEST(Soundness, TheSweepRemovesOnlyStaleTrees) {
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
TEST(Soundness, TheSweepRemovesATreeDeeperThanTheDescriptorLimit) {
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

// A guest that computes without a call is stopped too: the signal halts
// the engine itself, whichever engine runs and also while the default
// engine moves from the first to the second (a halt that came while the
// second was awaited was lost, and the guest spun on). The delays after
// the guest's one call only spread the signal over those moments.
TEST(Soundness, SignalStopsAGuestThatNeverCalls) {
  // mkdirat(-100, "/started", 0755), then spin.
  const std::vector<uint32_t> code = {0x92800c60, 0x100000a1, 0xd2803da2, 0xd2800448, 0xd4000001,
                                      0x14000000, 0x6174732f, 0x64657472, 0x00000000};
  struct Row {
    int sig;
    int delay_ms;
  };
  const Row rows[] = {{SIGINT, 0}, {SIGTERM, 0}, {SIGINT, 5}, {SIGINT, 20}, {SIGTERM, 50}, {SIGINT, 120}};
  for (const auto& [sig, delay_ms] : rows) {
    TempTree t, io;
    const std::string elf = io.path() + "/spin.elf";
    write_file(elf, tiny_elf(code));
    Child c({"--root", t.path(), elf}, {Stdio::pipe(), Stdio::pipe(), Stdio::file(io.path() + "/err")});
    for (int i = 0; i < 30000 && !fs::exists(t.path() + "/started"); ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    ASSERT_TRUE(fs::exists(t.path() + "/started"));
    std::this_thread::sleep_for(std::chrono::milliseconds(delay_ms));
    ::kill(c.pid(), sig);
    EXPECT_EQ(c.wait(30), 128 + sig) << "signal " << sig << " " << delay_ms << " ms after the call";
    EXPECT_EQ(slurp(io.path() + "/err"),
              std::string("vexo-sim: stopped by ") + (sig == SIGINT ? "SIGINT\n" : "SIGTERM\n"));
  }
}

// A run waiting for room on standard output (a pipe nobody reads) is
// stopped by a signal too.
TEST(Soundness, SignalStopsARunBlockedOnOutput) {
  TempTree t, io;
  std::string big;
  while (big.size() < 4 * Console::kBufferSize) big += "a line of the big file\n";
  t.file("big", big);
  std::ofstream(io.path() + "/in") << "cat /big\n";
  Child c({"--root", t.path(), kElf}, {Stdio::file(io.path() + "/in"), Stdio::pipe(), Stdio::file(io.path() + "/err")});
  ASSERT_TRUE(c.wait_blocked_in_write());
  ::kill(c.pid(), SIGTERM);
  EXPECT_EQ(c.wait(), 143);
  EXPECT_EQ(slurp(io.path() + "/err"), "vexo-sim: stopped by SIGTERM\n");
}

// ---- The console's cost.

struct GatherRow {
  const char* command;
};

// Under the sanitizers the tool's count of write calls is not its output's
// alone: their runtime checks that memory is readable by writing it to a
// pipe of its own, now and then during a run.
#ifdef VEXO_SANITIZED
constexpr bool kWriteCallsAreOutputs = false;
#else
constexpr bool kWriteCallsAreOutputs = true;
#endif

// Output that is not a terminal goes out in one write per wait for input,
// byte for byte what the shell wrote in many (the count of writes is
// checked where the sanitizers do not add their own).
TEST(Soundness, ConsoleOutputIsGatheredBeforeEachRead) {
  TempTree t;
  t.file("etc/motd", "Welcome to VEXO.\n");
  t.dir("bin");
  Options o = default_options();
  o.files.root = t.path();
  const GatherRow rows[] = {{"help\n"}, {"ls -la /\n"}, {"cat /etc/motd\n"}, {"pwd\n"}};
  for (const GatherRow& row : rows) {
    const vexo::test::Run model = run_lines(row.command, o);
    const size_t writes = model.calls("write").size();
    ASSERT_GE(writes, 3u) << row.command;
    ASSERT_EQ(model.out.rfind(kBanner, 0), 0u);
    const std::string expected = model.out.substr(kBanner.size());

    TempTree io;
    Child c({"--root", t.path(), kElf}, {Stdio::pipe(), Stdio::pipe(), Stdio::file(io.path() + "/err")});
    EXPECT_EQ(c.read_until(1, "# "), kBanner);
    ASSERT_TRUE(c.wait_blocked_in_poll());
    const uint64_t before = c.write_calls();
    c.write_input(row.command);
    const std::string got = c.read_until(1, "# ");
    ASSERT_TRUE(c.wait_blocked_in_poll());
    const uint64_t host_writes = c.write_calls() - before;
    EXPECT_EQ(got, expected) << row.command;
    if (kWriteCallsAreOutputs) {
      EXPECT_EQ(host_writes, 1u) << row.command << ": " << writes << " guest writes";
    }
    c.close_fd(0);
    EXPECT_EQ(c.wait(), 0);
    EXPECT_EQ(slurp(io.path() + "/err"), "");
  }
}

// More than the buffer holds goes out in pieces of its size, in order.
TEST(Soundness, ConsoleOutputLargerThanTheBuffer) {
  TempTree t;
  std::string big;
  for (int i = 0; big.size() < 3 * Console::kBufferSize; ++i) big += "line " + std::to_string(i) + "\n";
  t.file("big", big);
  const ToolResult r = run_tool({"--root", t.path(), kElf}, "cat /big\n");
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, kBanner + big + "# ");
}

// ---- The guest's file tree on the host.

// mkdirat's mode is the permission bits cut by the umask, never set-id or
// sticky or world-writable.
TEST(Soundness, MkdirModeIsPermissionBitsUnderTheUmask) {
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
    c.num = 34;
    c.x[0] = static_cast<uint64_t>(-100);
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
// control bytes; the model's own lines show host names escaped.
TEST(Soundness, GuestNamesStayExactDiagnosticsEscapeThem) {
  TempTree t;
  Options o = default_options();
  o.files.root = t.path();
  const vexo::test::Run r = run_lines("mkdir a\x01z\nmkdir b\x1b[2Jz\nmkdir c\x02z\nmkdir d\x7fz\nls\n", o);
  EXPECT_EQ(r.out, kBanner + "# # # # a\x01z\nb\x1b[2Jz\nc\x02z\nd\x7fz\n# ");
  std::set<std::string> names;
  for (const auto& e : fs::directory_iterator(t.path())) names.insert(e.path().filename().string());
  EXPECT_EQ(names, (std::set<std::string>{"a\x01z", "b\x1b[2Jz", "c\x02z", "d\x7fz"}));

  struct Row {
    const char* name;
    std::vector<std::string> args;
    int status;
    std::string err;
  };
  const Row rows[] = {
      {"an ELF name with a line feed",
       {"--root", t.path(), "no\nsuch.elf"},
       2,
       "vexo-sim: no\\x0asuch.elf: cannot open: No such file or directory\n"},
      {"an ELF name with an escape sequence",
       {"--root", t.path(), "x\x1b[2J\\"},
       2,
       "vexo-sim: x\\x1b[2J\\x5c: cannot open: No such file or directory\n"},
      {"a root with a line feed", {"--root", "no\nroot", kElf}, 1, "vexo-sim: --root: no\\x0aroot: not a directory\n"},
      {"a trace with a control byte",
       {"--root", t.path(), "--trace", "/nonexistent/t\x07", kElf},
       1,
       "vexo-sim: /nonexistent/t\\x07: No such file or directory\n"},
  };
  for (const Row& row : rows) {
    const ToolResult tr = run_tool(row.args);
    EXPECT_EQ(tr.status, row.status) << row.name;
    EXPECT_EQ(tr.err, row.err) << row.name;
  }
  const ToolResult tmp = run_tool({kElf}, "", {"TMPDIR=/nonexistent/a\nb"});
  EXPECT_EQ(tmp.status, 5);
  EXPECT_EQ(tmp.err,
            "vexo-sim: cannot lay out the demo tree: cannot make the demo tree under "
            "/nonexistent/a\\x0ab/vexo-tree-XXXXXX: No such file or directory\n");
}

// What one run may add to the tree is bounded; past it mkdir is -28,
// an existing name still -17.
TEST(Soundness, TreeLimitRefusesWithNoSpace) {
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
  const ToolResult bad = run_tool({"--root", t.path(), "--tree-limit-entries", "-1", kElf});
  EXPECT_EQ(bad.status, 1);
  EXPECT_EQ(bad.err, "vexo-sim: --tree-limit-entries: must be from 0 to 4611686018427387904\n");
}

// A root at a host path of 3,526 characters: a deep directory the guest
// made can be entered, listed and opened like any other, its path limited
// by the guest's 4,095 bytes alone.
TEST(Soundness, DeepTreeUnderALongRootPath) {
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
