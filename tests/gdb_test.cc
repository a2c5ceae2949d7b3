// Debian's gdb-multiarch in batch mode against the real tool: vexo-sim
// --gdb on a unix socket, running the real shell (symbols and lines from
// build/sh.debug.elf) or a few-instruction guest. Each scenario checks what
// GDB printed, and a shell scenario also runs the same input without a
// debugger: the console bytes and the trace must be the same.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <functional>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "tests/harness.h"
#include "tests/tiny_guest.h"
#include "tests/tool_process.h"

namespace vexo::test {
namespace {

// An absolute path, because `access` and `posix_spawn` both take it as it stands and neither
// searches PATH.
constexpr const char* kGdb = "/usr/bin/gdb-multiarch";

// Starts `words[0]` with standard output and error going to files, and returns its pid, or -1 when
// it could not be started. A negative `in_fd` gives the child /dev/null as its input. `words` is
// taken by value because `argv` needs writable strings that stay in place until the spawn call
// returns.
pid_t spawn(std::vector<std::string> words, int in_fd, const std::string& out, const std::string& err) {
  std::vector<char*> argv;
  for (std::string& w : words) argv.push_back(w.data());
  // The argument array of an exec call ends with a null pointer.
  argv.push_back(nullptr);
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  // The copy on descriptor 0 does not inherit close-on-exec, so the child keeps its input although
  // the pipe was opened with O_CLOEXEC.
  if (in_fd >= 0)
    posix_spawn_file_actions_adddup2(&fa, in_fd, 0);
  else
    posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&fa, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  posix_spawn_file_actions_addopen(&fa, 2, err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  pid_t pid = -1;
  // `posix_spawn` returns an error number rather than -1, and leaves `pid` unspecified on failure,
  // hence the explicit reset.
  if (posix_spawn(&pid, argv[0], &fa, nullptr, argv.data(), environ) != 0) pid = -1;
  posix_spawn_file_actions_destroy(&fa);
  return pid;
}

// Waits for `what` to hold, checking every 10 ms; false after a minute,
// which only a hung process reaches.
bool wait_for(const std::function<bool()>& what) {
  // 6000 rounds of 10 ms make the 60 seconds; time spent in `what` itself comes on top.
  for (int i = 0; i < 6000; ++i) {
    if (what()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return false;
}

// The exit status, or -1 when the process had to be killed.
int reap(pid_t pid) {
  int st = 0;
  // With WNOHANG, `waitpid` returns 0 while the child still runs, so only a return equal to `pid`
  // means that `st` has been filled in.
  if (!wait_for([&] { return waitpid(pid, &st, WNOHANG) == pid; })) {
    kill(pid, SIGKILL);
    // SIGKILL cannot be caught, so this blocking wait ends soon and leaves no zombie behind.
    waitpid(pid, &st, 0);
    return -1;
  }
  // A process ended by a signal also yields -1, which no expected status equals.
  return WIFEXITED(st) ? WEXITSTATUS(st) : -1;
}

// One GDB session and what it must show. The table fills it with designated initializers, which
// C++ accepts only in the order of declaration, so a new field's place here fixes its place in
// each entry.
struct Scenario {
  const char* name = "";
  std::vector<uint32_t> code = {};       // a tiny guest; empty: the shell
  std::string input = {};                // console input there from the start
  std::vector<std::string> gdb = {};     // commands after connecting
  // Each search starts where the previous match ended, so a string listed twice must appear twice.
  std::vector<std::string> expect = {};  // in GDB's standard output, in this order
  // Searched from the start each time, so their order does not matter.
  std::vector<std::string> errors = {};  // in its standard error
  // Sends GDB an interrupt (SIGINT, as Ctrl-C does) once the shell shows
  // its prompt, waits for the stop, then types `later`.
  bool interrupt = false;
  // Used only with `interrupt` for the live session, but always appended to `input` for the run
  // without a debugger.
  std::string later = {};
  int status = 0;  // of the tool
  // Receives GDB's standard error followed by its standard output, as one string.
  std::function<void(const std::string& gdb_out)> check = {};
  bool tcp = false;  // --gdb 0 (a free port, read from the tool's line) rather than a unix socket
};

// The remote protocol's stop reply for a write watchpoint, as GDB's remote debug log shows it. The
// first group is the address, as an ordinary hex number. The second is register 0x20 (32, the pc
// on AArch64), as 16 digits in the target's byte order, so it needs `le_hex`.
constexpr const char* kWatchStop = "T05watch:([0-9a-f]+);thread:1;20:([0-9a-f]{16});";

// Reads hex byte pairs, lowest byte first. `i` counts digits, four bits each, so the pair at `i` =
// 2 is shifted by 8: "04000020" gives 0x04 + (0x20 << 24) = 0x20000004. An empty string gives 0,
// and an odd last digit is ignored. At most 16 digits fit the result.
uint64_t le_hex(const std::string& h) {
  uint64_t v = 0;
  for (size_t i = 0; i + 1 < h.size(); i += 2) v |= std::stoull(h.substr(i, 2), nullptr, 16) << (4 * i);
  return v;
}

// The position in this table becomes the test's name, so inserting an entry renames those after
// it. The tiny guests start at 0x20000000, so a pc of 0x20000004 in their expectations is the
// second instruction.
const Scenario kScenarios[] = {
    {.name = "break at cmd_ls, bt, registers, the line buffer, finish, next, step",
     .input = "ls /\n",
     .gdb = {"break cmd_ls", "continue", "bt", "info registers pc", "up", "x/2s line", "down", "finish", "frame",
             "next", "frame", "step", "bt 2", "continue"},
     .expect = {"Breakpoint 1, cmd_ls (argc=2, argv=", "#0  cmd_ls (argc=2,", "#1  0x", " in main () at shell/sh.cc:",
                "<cmd_ls(int, char**)+", ":\t\"ls\"", ":\t\"/\"", "#0  cmd_ls", " in main () at shell/sh.cc:", "#0  0x",
                " in main () at shell/sh.cc:", "#0  main () at shell/sh.cc:", "read (fd=0, buf=", "exited normally"}},
    {.name = "a write watchpoint on detbench's samples stops on the store",
     .input = "detbench det 8\n",
     .gdb = {"watch samples[1]", "set debug remote 1", "continue", "set debug remote 0", "p/x &samples[1]",
             "p/x $pc - 4", "x/i $pc - 4", "p samples[1] != 0", "delete", "continue"},
     .expect = {"Hardware watchpoint 1: samples[1]", "Old value = 0", "New value = ", "\tstr", "= true",
                "exited normally"},
     .check =
         [](const std::string& out) {
           std::smatch m;
           ASSERT_TRUE(std::regex_search(out, m, std::regex(kWatchStop))) << out;
           // The two numbers in the packet are written differently: the address reads as it
           // stands, the pc byte by byte.
           const uint64_t addr = std::stoull(m[1].str(), nullptr, 16), pc = le_hex(m[2].str());
           std::smatch a, p;
           // GDB numbers printed values in order: `p/x &samples[1]` is $1 and `p/x $pc - 4` is $2.
           ASSERT_TRUE(std::regex_search(out, a, std::regex("\\$1 = 0x([0-9a-f]+)")));
           ASSERT_TRUE(std::regex_search(out, p, std::regex("\\$2 = 0x([0-9a-f]+)")));
           EXPECT_EQ(addr, std::stoull(a[1].str(), nullptr, 16));
           // GDB stepped over the store before it showed the values: the
           // stop named the store itself.
           EXPECT_EQ(pc, std::stoull(p[1].str(), nullptr, 16));
         }},
    {.name = "reverse-stepi twice, reverse-continue to the last hits, forward again through the same hits",
     .input = "ls /\npwd\nls /\n",
     .gdb = {"break cmd_ls",     "continue",         "p/x $pc",          "p/x $x1",  "p/x $sp", "stepi",    "stepi",
             "reverse-stepi",    "reverse-stepi",    "p/x $pc",          "p/x $x1",  "p/x $sp", "continue", "next",
             "reverse-continue", "reverse-continue", "reverse-continue", "continue", "p/x $pc", "delete",   "continue"},
     .expect = {"Breakpoint 1, cmd_ls", "Breakpoint 1, cmd_ls", "Breakpoint 1, cmd_ls", "Breakpoint 1, cmd_ls",
                "No more reverse-execution history.", "Breakpoint 1, cmd_ls", "exited normally"},
     .check =
         [](const std::string& out) {
           std::vector<std::string> v;
           const std::regex value("\\$([0-9]+) = (0x[0-9a-f]+)");
           // Collects the values in the order printed. The pattern wants 0x after the equals sign,
           // so only hexadecimal results count.
           for (auto it = std::sregex_iterator(out.begin(), out.end(), value); it != std::sregex_iterator(); ++it)
             v.push_back((*it)[2].str());
           // Three values (pc, x1, sp) at the first hit, the same three after two steps forward
           // and two back, and one pc after running back to the start and forward again: 3 + 3 + 1
           // = 7.
           ASSERT_EQ(v.size(), 7u) << out;
           // Two instructions back: the breakpoint's pc and its registers.
           EXPECT_EQ(v[0], v[3]);
           EXPECT_EQ(v[1], v[4]);
           EXPECT_EQ(v[2], v[5]);
           EXPECT_EQ(v[0], v[6]);  // forward again from the start: the first hit
         }},
    {.name = "reverse-next, reverse-step and reverse-finish as on a recorded native program",
     .input = "ls /\n",
     .gdb = {"break cmd_ls", "continue", "next", "next", "next", "frame", "reverse-next", "frame", "reverse-step",
             "frame", "delete", "reverse-finish", "frame", "continue"},
     .expect = {"Breakpoint 1, cmd_ls", "#0  cmd_ls (argc=2, argv=", ") at shell/files.cc:243",
                " in cmd_ls (argc=2, argv=", ") at shell/files.cc:244", "#0  cmd_ls (argc=2, argv=",
                ") at shell/files.cc:230", "#0  0x", " in main () at shell/sh.cc:", "exited normally"}},
    {.name = "Ctrl-C stops a guest waiting for console input; continue reads the next line",
     .gdb = {"continue", "bt", "continue"},
     .expect = {"Program received signal SIGINT", "#0  read (", " in main () at shell/sh.cc:", "exited normally"},
     .interrupt = true,
     .later = "pwd\n"},
    {.name = "stepping through a session leaves it as it was",
     .input = "ls /\ndetbench det 4\n",
     .gdb = {"break cmd_ls", "break cmd_detbench", "continue", "stepi 40", "next 3", "continue", "next 2", "step 5",
             "delete", "continue"},
     .expect = {"Breakpoint 1, cmd_ls", "Breakpoint 2, cmd_detbench", "exited normally"}},
    {.name = "over TCP: a hardware breakpoint, unmapped memory refused, a read watchpoint",
     .input = "ls /\ndetbench det 2\n",
     .gdb = {"hbreak cmd_ls", "continue", "x/x 0", "delete", "rwatch events[0].kind", "continue", "delete", "continue"},
     .expect = {"Hardware assisted breakpoint 1 at", "Breakpoint 1, cmd_ls",
                "Hardware read watchpoint 2: events[0].kind", "Value = 2", "exited normally"},
     .errors = {"Cannot access memory at address 0x0"},
     .tcp = true},
    {.name = "after a detach the shell runs on by itself",
     .input = "ls /\npwd\n",
     .gdb = {"break cmd_ls", "continue", "detach"},
     .expect = {"Breakpoint 1, cmd_ls", "[Inferior 1 (Remote target) detached]"}},
    {.name = "a load from an unmapped address stops as SIGSEGV on it",
     .code = {0xd2800200u, 0xf9400001u},  // mov x0, #16; ldr x1, [x0]
     .gdb = {"continue", "info registers pc x0", "kill"},
     .expect = {"Program received signal SIGSEGV", "pc             0x20000004", "x0             0x10"}},
    {.name = "an undefined instruction stops as SIGILL on it",
     .code = {0xd503201fu, 0x00000000u},  // nop; udf #0
     .gdb = {"continue", "info registers pc", "kill"},
     .expect = {"Program received signal SIGILL", "pc             0x20000004"}},
    {.name = "_exit is an exit with the guest's status",
     .code = {0xd2800060u, 0xd2800168u, 0xd4000001u},  // mov x0, #3; mov x8, #11; svc #0
     .gdb = {"stepi", "info registers pc", "continue"},
     .expect = {"pc             0x20000004", "exited with code 03"},
     .status = 6},
};

class GdbScenario : public ::testing::TestWithParam<Scenario> {};

// Starts the tool, waits until it listens, runs GDB against it with the scenario's commands, and
// reaps both before judging the output files.
TEST_P(GdbScenario, Runs) {
  if (access(kGdb, X_OK) != 0) GTEST_SKIP() << "gdb-multiarch is not installed (make deps installs it)";
  const Scenario& s = GetParam();
  const bool shell = s.code.empty();
  TempTree dir;
  const std::string d = dir.path();
  std::string elf = VEXO_SHELL_ELF, symbols = VEXO_SHELL_DEBUG_ELF;
  if (!shell) {
    elf = symbols = d + "/guest.elf";
    const std::vector<uint8_t> image = tiny_guest(s.code);
    // The stream is a temporary, so the file is flushed and closed at the end of this statement,
    // before the tool opens it.
    std::ofstream(elf, std::ios::binary).write(reinterpret_cast<const char*>(image.data()), image.size());
  }
  if (shell) {
    // Without a line table GDB could not print places such as "at shell/sh.cc:", and the failure
    // would show up far from its cause.
    ASSERT_NE(slurp(symbols).find(".debug_line"), std::string::npos)
        << symbols << " has no line table: the shell's objects are built with -g";
  }
  const std::string sock = d + "/gdb.sock", trace = d + "/trace";

  int in[2];
  // Close-on-exec keeps the write end out of both children. A child holding a copy would keep the
  // pipe open, and the guest would never see the end of its input.
  ASSERT_EQ(pipe2(in, O_CLOEXEC), 0);
  const pid_t tool = spawn({VEXO_SIM_TOOL, "--trace", trace, "--gdb", s.tcp ? "0" : "unix:" + sock, elf}, in[0],
                           d + "/out", d + "/err");
  close(in[0]);
  ASSERT_GT(tool, 0);
  // These few bytes fit in the pipe's buffer, so the write does not wait for the guest to read.
  // The write end stays open for now, so a guest that has used up its input waits instead of
  // seeing the end.
  ASSERT_EQ(write(in[1], s.input.data(), s.input.size()), static_cast<ssize_t>(s.input.size()));
  std::string where = sock;
  if (s.tcp) {
    // The port the tool got, from its one line on standard error.
    const std::regex listening("vexo-sim: gdb: listening on (127\\.0\\.0\\.1:[0-9]+)\n");
    std::smatch m;
    std::string err;
    // `m` holds iterators into `err`, so the text is stored in a variable that outlives the match,
    // not searched as a temporary.
    ASSERT_TRUE(wait_for([&] { return std::regex_search(err = slurp(d + "/err"), m, listening); })) << err;
    where = m[1].str();
  } else {
    struct stat st;
    // The path does not exist until the tool has bound its socket, so a failing `stat` just means
    // another round.
    ASSERT_TRUE(wait_for([&] { return stat(sock.c_str(), &st) == 0 && S_ISSOCK(st.st_mode); })) << slurp(d + "/err");
  }

  // `-nx` keeps the user's own GDB start-up files from changing the output, and `-batch` makes GDB
  // exit after the last command. Connecting comes first, since the scenario's commands need the
  // target.
  std::vector<std::string> words{kGdb, "-batch", "-nx", "-ex", "target remote " + where};
  for (const std::string& c : s.gdb) {
    words.push_back("-ex");
    words.push_back(c);
  }
  // GDB loads this file before it runs the `-ex` commands. For the shell it is the debug ELF,
  // while the tool runs the other one.
  words.push_back(symbols);
  const pid_t gdb = spawn(words, -1, d + "/gdb", d + "/gdb.err");
  ASSERT_GT(gdb, 0);
  if (s.interrupt) {
    ASSERT_TRUE(wait_for([&] { return slurp(d + "/out").find("\n# ") != std::string::npos; }));
    // The prompt is written just before the read: give the guest a moment
    // to reach it, so that the interrupt finds it waiting.
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    kill(gdb, SIGINT);
    // Typing before GDB has reported the stop could let the guest's read finish first, and the
    // interrupt would then land somewhere else.
    ASSERT_TRUE(wait_for([&] { return slurp(d + "/gdb").find("SIGINT") != std::string::npos; })) << slurp(d + "/gdb");
    ASSERT_EQ(write(in[1], s.later.data(), s.later.size()), static_cast<ssize_t>(s.later.size()));
  }
  // Closes the last write end, so a guest that reads on sees the end of input. It must come after
  // `later` is written and before the reaping, which would otherwise wait for a shell that is
  // still waiting for input.
  close(in[1]);
  const int gdb_status = reap(gdb);
  const int tool_status = reap(tool);
  // Read only after both processes have ended, so the file is complete.
  const std::string out = slurp(d + "/gdb");
  EXPECT_EQ(gdb_status, 0) << out;
  EXPECT_EQ(tool_status, s.status) << slurp(d + "/err");

  // The end of the last match. "Breakpoint 1, cmd_ls" listed four times in a row therefore needs
  // four separate stops.
  size_t at = 0;
  for (const std::string& e : s.expect) {
    const size_t found = out.find(e, at);
    ASSERT_NE(found, std::string::npos) << "no \"" << e << "\" after offset " << at << " in:\n" << out;
    at = found + e.size();
  }
  const std::string err = slurp(d + "/gdb.err");
  for (const std::string& e : s.errors) EXPECT_NE(err.find(e), std::string::npos) << e << " not in:\n" << err;
  if (s.check) s.check(err + out);

  // The same input, given in one piece to a run without GDB, must yield the same console bytes and
  // trace, whatever stops, steps or reversals the session went through.
  if (shell) {
    const std::string plain = d + "/plain-trace";
    const ToolResult r = run_tool({"--trace", plain, elf}, s.input + s.later);
    EXPECT_EQ(slurp(d + "/out"), r.out);
    EXPECT_EQ(slurp(trace), slurp(plain));
    // Two empty traces would compare equal and prove nothing.
    EXPECT_FALSE(slurp(plain).empty());
  }
}

// GoogleTest allows no spaces or punctuation in a test name, so the index stands in for the
// scenario's `name`.
INSTANTIATE_TEST_SUITE_P(Gdb, GdbScenario, ::testing::ValuesIn(kScenarios),
                         [](const auto& info) { return "s" + std::to_string(info.index); });

// A value for `--gdb` and the whole of standard error it must produce.
struct BadAddress {
  const char* value;
  const char* line;
};

// 70000 is a number but lies above 65535, the highest port; "-1" is refused as no port at all
// rather than as out of range.
const BadAddress kBadAddresses[] = {
    {"x", "vexo-sim: --gdb: not a port or unix:PATH: x\n"},
    {"70000", "vexo-sim: --gdb: port out of range: 70000\n"},
    {"-1", "vexo-sim: --gdb: not a port or unix:PATH: -1\n"},
    {"unix:", "vexo-sim: --gdb: unix: needs a socket path\n"},
};

TEST(GdbOption, RefusesWhatIsNoPlaceToListen) {
  for (const BadAddress& b : kBadAddresses) {
    const ToolResult r = run_tool({"--gdb", b.value, VEXO_SHELL_ELF});
    EXPECT_EQ(r.status, exit_status::kUsage) << b.value;
    EXPECT_EQ(r.err, b.line);
    // Empty console output shows that the option was refused before the shell printed anything.
    EXPECT_EQ(r.out, "");
  }
}

}  // namespace
}  // namespace vexo::test
