// Debian's gdb-multiarch in batch mode against the real tool: vexo-sim
// --gdb on a unix socket, running the real shell (symbols and lines from
// build/sh.debug.elf) or a few-instruction guest. Each scenario checks what
// GDB printed, and a shell scenario also runs the same input without a
// debugger: the console bytes and the trace must be the same.
// ctest: no-coverage the debugger's stops are dynarmic's
#include <arpa/inet.h>
#include <fcntl.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "tests/child_process.h"
#include "tests/elf_image.h"
#include "tests/harness.h"
#include "tests/spawned.h"
#include "tests/tool_process.h"

namespace vexo::test {
namespace {

// An absolute path, because `access` and `posix_spawn` both take it as it stands and neither
// searches PATH.
constexpr const char* kGdb = "/usr/bin/gdb-multiarch";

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

// Where the tool listens, from its line on standard error (`err`, a
// file): "127.0.0.1:PORT" or "unix:PATH". Empty, with `why` saying what
// happened, when the tool exits first or says nothing for a minute.
std::string wait_listening(pid_t tool, const std::string& err, std::string& why) {
  const std::regex listening("vexo-sim: gdb: listening on ([^\n]+)\n");
  std::smatch m;
  for (int i = 0; i < 6000; ++i) {
    std::string text = slurp(err);
    if (std::regex_search(text, m, listening)) return m[1].str();
    int st = 0;
    if (waitpid(tool, &st, WNOHANG) == tool) {
      why = "the tool exited (status " + std::to_string(WIFEXITED(st) ? WEXITSTATUS(st) : -1) +
            ") before it listened; its standard error:\n" + slurp(err);
      return "";
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  why = "the tool did not say where it listens within a minute; its standard error:\n" + slurp(err);
  return "";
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

// GDB offers the process extensions, so the thread is named with the
// guest's pid.
constexpr const char* kWatchStop = "T05watch:([0-9a-f]+);thread:p1\\.1;20:([0-9a-f]{16});";

// Reads hex byte pairs, lowest byte first. `i` counts digits, four bits each, so the pair at `i` =
// 2 is shifted by 8: "04000020" gives 0x04 + (0x20 << 24) = 0x20000004. An empty string gives 0,
// and an odd last digit is ignored. At most 16 digits fit the result.
uint64_t le_hex(const std::string& h) {
  uint64_t v = 0;
  for (size_t i = 0; i + 1 < h.size(); i += 2) v |= std::stoull(h.substr(i, 2), nullptr, 16) << (4 * i);
  return v;
}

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
     .expect = {"Breakpoint 1, cmd_ls", "[Inferior 1 (process 1) detached]"}},
    {.name = "info proc mappings follows the guest's mappings forward and back; info auxv and info proc answer",
     .input = "abimem\n",
     .gdb = {"break cmd_abimem", "break mem_prefault", "continue", "continue", "info proc mappings", "info auxv",
             "info proc", "reverse-continue", "info proc mappings", "continue", "break munmap", "continue", "finish",
             "info proc mappings", "delete", "continue"},
     .expect = {"Breakpoint 2, mem_prefault (addr=0x40000000",
                "process 1\nMapped address spaces:", "process 1\ncmdline = '", "cwd = '/'", "Breakpoint 1, cmd_abimem",
                "Mapped address spaces:", "Mapped address spaces:", "exited normally"},
     .errors = {"Auxiliary vector is empty."},
     .check =
         [](const std::string& out) {
           // Three listings: the page mmap gave is there in the first only
           // (before the mmap, going back; after the munmap, going forward).
           const std::string elf = VEXO_SHELL_ELF;
           const std::regex segment("\n +0x20000000 +0x[0-9a-f]+ +0x[0-9a-f]+ +0x[0-9a-f]+ +rwxp +([^\n]+)\n");
           const std::regex page("\n +0x40000000 +0x40001000 +0x1000 +0x0 +rw-p *\n");
           const std::regex stack("\n +0xeff00000 +0xf0000000 +0x100000 +0x0 +rw-p +\\[stack\\]\n");
           std::vector<std::string> listings;
           for (size_t at = out.find("Mapped address spaces:"); at != std::string::npos;) {
             const size_t next = out.find("Mapped address spaces:", at + 1);
             listings.push_back(out.substr(at, next == std::string::npos ? std::string::npos : next - at));
             at = next;
           }
           ASSERT_EQ(listings.size(), 3u) << out;
           for (size_t i = 0; i < listings.size(); ++i) {
             SCOPED_TRACE("listing " + std::to_string(i));
             std::smatch m;
             ASSERT_TRUE(std::regex_search(listings[i], m, segment)) << listings[i];
             EXPECT_EQ(m[1].str(), elf);
             EXPECT_TRUE(std::regex_search(listings[i], stack)) << listings[i];
             EXPECT_EQ(std::regex_search(listings[i], page), i == 0) << listings[i];
           }
           EXPECT_NE(out.find("cmdline = '" + elf + "'\ncwd = '/'\nexe = '" + elf + "'\n"), std::string::npos) << out;
         }},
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

TEST_P(GdbScenario, Runs) {
  if (access(kGdb, X_OK) != 0) GTEST_SKIP() << "gdb-multiarch is not installed (make deps installs it)";
  const Scenario& s = GetParam();
  const bool shell = s.code.empty();
  TempTree dir;
  const std::string d = dir.path();
  std::string elf = VEXO_SHELL_ELF, symbols = VEXO_SHELL_DEBUG_ELF;
  if (!shell) {
    elf = symbols = d + "/guest.elf";
    const std::vector<uint8_t> image = tiny_elf(s.code);
    std::ofstream(elf, std::ios::binary).write(reinterpret_cast<const char*>(image.data()), image.size());
  }
  if (shell) {
    ASSERT_NE(slurp(symbols).find(".debug_line"), std::string::npos)
        << symbols << " has no line table: the shell's objects are built with -g";
  }
  SocketDir sockets;
  ASSERT_FALSE(sockets.path().empty()) << "mkdtemp in /tmp: " << strerror(errno);
  const std::string sock = sockets.path() + "/gdb.sock", trace = d + "/trace";

  int in[2];
  ASSERT_EQ(pipe2(in, O_CLOEXEC), 0);
  const pid_t tool = spawn({VEXO_SIM_TOOL, "--trace", trace, "--gdb", s.tcp ? "0" : "unix:" + sock, elf}, in[0],
                           d + "/out", d + "/err");
  close(in[0]);
  ASSERT_GT(tool, 0);
  ASSERT_EQ(write(in[1], s.input.data(), s.input.size()), static_cast<ssize_t>(s.input.size()));
  // The port the tool got, or its socket, from its one line on standard
  // error.
  std::string why;
  std::string where = wait_listening(tool, d + "/err", why);
  if (where.empty()) {
    close(in[1]);
    kill(tool, SIGKILL);
    waitpid(tool, nullptr, 0);
    FAIL() << why;
  }
  if (s.tcp)
    EXPECT_TRUE(std::regex_match(where, std::regex("127\\.0\\.0\\.1:[0-9]+"))) << where;
  else
    EXPECT_EQ(where, "unix:" + sock);
  if (where.rfind("unix:", 0) == 0) where.erase(0, 5);

  std::vector<std::string> words{kGdb, "-batch", "-nx", "-ex", "target remote " + where};
  for (const std::string& c : s.gdb) {
    words.push_back("-ex");
    words.push_back(c);
  }
  words.push_back(symbols);
  const pid_t gdb = spawn(words, -1, d + "/gdb", d + "/gdb.err");
  ASSERT_GT(gdb, 0);
  if (s.interrupt) {
    ASSERT_TRUE(wait_for([&] { return slurp(d + "/out").find("\n# ") != std::string::npos; }))
        << "waited a minute for the shell's prompt; its output:\n"
        << slurp(d + "/out");
    // The prompt is written just before the read: give the guest a moment
    // to reach it, so that the interrupt finds it waiting.
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    kill(gdb, SIGINT);
    ASSERT_TRUE(wait_for([&] { return slurp(d + "/gdb").find("SIGINT") != std::string::npos; }))
        << "waited a minute for GDB to show the stop by SIGINT; its output:\n"
        << slurp(d + "/gdb");
    ASSERT_EQ(write(in[1], s.later.data(), s.later.size()), static_cast<ssize_t>(s.later.size()));
  }
  close(in[1]);
  const int gdb_status = reap(gdb);
  const int tool_status = reap(tool);
  const std::string out = slurp(d + "/gdb");
  EXPECT_EQ(gdb_status, 0) << out;
  EXPECT_EQ(tool_status, s.status) << slurp(d + "/err");

  size_t at = 0;
  for (const std::string& e : s.expect) {
    const size_t found = out.find(e, at);
    ASSERT_NE(found, std::string::npos) << "no \"" << e << "\" after offset " << at << " in:\n" << out;
    at = found + e.size();
  }
  const std::string err = slurp(d + "/gdb.err");
  for (const std::string& e : s.errors) EXPECT_NE(err.find(e), std::string::npos) << e << " not in:\n" << err;
  if (s.check) s.check(err + out);

  if (shell) {
    const std::string plain = d + "/plain-trace";
    const ToolResult r = run_tool({"--trace", plain, elf}, s.input + s.later);
    EXPECT_EQ(slurp(d + "/out"), r.out);
    EXPECT_EQ(slurp(trace), slurp(plain));
    EXPECT_FALSE(slurp(plain).empty());
  }
}

// GoogleTest allows no spaces or punctuation in a test name, so the index stands in for the
// scenario's `name`.
INSTANTIATE_TEST_SUITE_P(Gdb, GdbScenario, ::testing::ValuesIn(kScenarios),
                         [](const auto& info) { return "s" + std::to_string(info.index); });

// A client of the stub, by hand: the tests below need the wire bytes and
// sockets of other users, which GDB does not give.
int connect_to(const std::string& where) {
  const size_t colon = where.rfind(':');
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(std::stoi(where.substr(colon + 1))));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd >= 0 && connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    close(fd);
    return -1;
  }
  return fd;
}

// Reads from `fd` until `until` is in what arrived, the peer closes, or 30
// s pass; what arrived. `closed` says whether the peer closed.
std::string read_from(int fd, const std::string& until, bool* closed = nullptr) {
  std::string got;
  if (closed) *closed = false;
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (until.empty() || got.find(until) == std::string::npos) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
    if (left.count() <= 0) break;
    pollfd p{fd, POLLIN, 0};
    if (poll(&p, 1, static_cast<int>(left.count())) <= 0) break;
    char buf[4096];
    const ssize_t n = recv(fd, buf, sizeof buf, 0);
    if (n <= 0) {
      if (closed) *closed = true;
      break;
    }
    got.append(buf, static_cast<size_t>(n));
  }
  return got;
}

bool send_all(int fd, const std::string& bytes) {
  return send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(bytes.size());
}

std::string framed(const std::string& payload) {
  unsigned sum = 0;
  for (char c : payload) sum += static_cast<uint8_t>(c);
  char cs[3];
  std::snprintf(cs, sizeof cs, "%02x", sum & 0xff);
  return "$" + payload + "#" + cs;
}

// The tool under --gdb on the shell, its input a pipe held open (so that
// the shell waits at its prompt) and its demo tree in a TMPDIR of its own,
// to be seen removed.
struct DebuggedTool {
  TempTree io, tmp;
  std::unique_ptr<Child> child;
  std::string where;

  explicit DebuggedTool(std::vector<std::string> args) {
    args.push_back(VEXO_SHELL_ELF);
    child = std::make_unique<Child>(args, std::array{Stdio::pipe(), Stdio::file(out()), Stdio::file(err())},
                                    std::vector<std::string>{"TMPDIR=" + tmp.path()});
  }
  std::string out() const { return io.path() + "/out"; }
  std::string err() const { return io.path() + "/err"; }
};

constexpr const char* kRefusedLine =
    "vexo-sim: gdb: refused a connection from uid 65534: only uid 0, who started the tool, is served "
    "(--gdb-allow-any-user serves anyone)\n";

// In a child turned uid 65534: connects to `port`, asks '?', and reads
// until the stub closes or answers. Its exit status: 10 when closed with
// nothing said, 11 when answered with a stop reply, else what went wrong.
// Everything it touches is made before the fork.
int as_nobody(uint16_t port) {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  static const char kAsk[] = "$?#3f";
  const pid_t pid = fork();
  if (pid < 0) return -1;
  if (pid == 0) {
    if (setgroups(0, nullptr) != 0 || setgid(65534) != 0 || setuid(65534) != 0) _exit(2);
    const int fd = socket(AF_INET, SOCK_STREAM, 0);
    if (fd < 0 || connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) _exit(3);
    if (send(fd, kAsk, sizeof kAsk - 1, MSG_NOSIGNAL) != static_cast<ssize_t>(sizeof kAsk - 1)) _exit(4);
    char buf[256];
    size_t have = 0;
    for (;;) {
      pollfd p{fd, POLLIN, 0};
      if (poll(&p, 1, 30000) <= 0) _exit(5);  // neither closed nor answered in 30 s
      const ssize_t n = recv(fd, buf + have, sizeof buf - have, 0);
      if (n <= 0) _exit(have == 0 ? 10 : 6);
      have += static_cast<size_t>(n);
      for (size_t i = 0; i + 2 < have; ++i)
        if (buf[i] == '$' && buf[i + 1] == 'T' && buf[i + 2] == '0') _exit(11);
      if (have == sizeof buf) _exit(7);
    }
  }
  int st = 0;
  for (int i = 0; i < 6000; ++i) {
    if (waitpid(pid, &st, WNOHANG) == pid) return WIFEXITED(st) ? WEXITSTATUS(st) : -1;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  kill(pid, SIGKILL);
  waitpid(pid, nullptr, 0);
  return -2;
}

struct DoorCase {
  const char* name;
  bool any_user;
  int client;       // as_nobody's status
  std::string err;  // the tool's standard error after its listening line
};

TEST(GdbDoor, ATcpConnectionOfAnotherUserIsRefusedUnlessAnyUserIsAllowed) {
  if (geteuid() != 0)
    GTEST_SKIP() << "a connection of another user needs root to make (setuid in a child); running as uid " << geteuid();
  const DoorCase cases[] = {
      {"the user's own door", false, 10, kRefusedLine},
      {"--gdb-allow-any-user", true, 11, ""},
  };
  for (const DoorCase& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> args{"--gdb", "0"};
    if (c.any_user) args.push_back("--gdb-allow-any-user");
    DebuggedTool t(args);
    std::string why;
    const std::string where = wait_listening(t.child->pid(), t.err(), why);
    ASSERT_FALSE(where.empty()) << why;
    const std::string listening = "vexo-sim: gdb: listening on " + where + "\n";
    EXPECT_EQ(as_nobody(static_cast<uint16_t>(std::stoi(where.substr(where.rfind(':') + 1)))), c.client);
    if (!c.any_user) {
      // Refused, and still listening: the user's own debugger is served.
      const int fd = connect_to(where);
      ASSERT_GE(fd, 0) << strerror(errno);
      ASSERT_TRUE(send_all(fd, "$?#3f"));
      EXPECT_EQ(read_from(fd, "#b0"), "+$T05thread:1;20:0000002000000000;#b0");
      close(fd);
    }
    // The debugger gone, the shell runs on by itself to the end of input.
    t.child->close_fd(0);
    EXPECT_EQ(t.child->wait(), 0) << slurp(t.err());
    EXPECT_EQ(slurp(t.err()), listening + c.err);
  }
}

// Where the stub waits when the signal comes.
enum class Wait { kConnect, kIdle, kInput, kSend };

struct SignalCase {
  int signal;
  const char* name;
  Wait wait;
};

const SignalCase kSignalCases[] = {
    {SIGINT, "SIGINT", Wait::kConnect}, {SIGTERM, "SIGTERM", Wait::kConnect}, {SIGHUP, "SIGHUP", Wait::kConnect},
    {SIGINT, "SIGINT", Wait::kIdle},    {SIGTERM, "SIGTERM", Wait::kIdle},    {SIGHUP, "SIGHUP", Wait::kIdle},
    {SIGINT, "SIGINT", Wait::kInput},   {SIGTERM, "SIGTERM", Wait::kInput},   {SIGHUP, "SIGHUP", Wait::kInput},
    {SIGTERM, "SIGTERM", Wait::kSend},
};

void PrintTo(const SignalCase& c, std::ostream* os) { *os << c.name << " at wait " << static_cast<int>(c.wait); }

class GdbSignal : public ::testing::TestWithParam<SignalCase> {};

TEST_P(GdbSignal, EndsTheRunWithItsStatusWhereverTheStubWaits) {
  const SignalCase& c = GetParam();
  DebuggedTool t({"--gdb", "0"});
  std::string why;
  const std::string where = wait_listening(t.child->pid(), t.err(), why);
  ASSERT_FALSE(where.empty()) << why;
  int fd = -1;
  if (c.wait != Wait::kConnect) {
    fd = connect_to(where);
    ASSERT_GE(fd, 0) << strerror(errno);
    ASSERT_TRUE(send_all(fd, "$?#3f"));
    ASSERT_EQ(read_from(fd, "#b0"), "+$T05thread:1;20:0000002000000000;#b0");
    ASSERT_TRUE(send_all(fd, "+"));
  }
  if (c.wait == Wait::kInput) {
    ASSERT_TRUE(send_all(fd, "$c#63"));
    EXPECT_EQ(read_from(fd, "+"), "+");
    ASSERT_TRUE(wait_for([&] { return slurp(t.out()).find("\n# ") != std::string::npos; }))
        << "waited a minute for the shell's prompt; its output:\n"
        << slurp(t.out());
  }
  if (c.wait == Wait::kSend) {
    // Reads of 4 KiB of guest memory that nobody takes: 16 MiB of replies,
    // more than the socket buffers of both ends hold.
    std::string asks;
    for (int i = 0; i < 2048; ++i) asks += framed("m20000000,1000");
    ASSERT_TRUE(send_all(fd, asks));
  }
  ASSERT_TRUE(t.child->wait_blocked_in_poll()) << "waited 30 s for the tool to wait";
  kill(t.child->pid(), c.signal);
  EXPECT_EQ(t.child->wait(), 128 + c.signal) << slurp(t.err());
  const std::string line = std::string("vexo-sim: stopped by ") + c.name + "\n";
  EXPECT_EQ(slurp(t.err()), "vexo-sim: gdb: listening on " + where + "\n" + line);
  if (c.wait == Wait::kInput) {
    // The debugger hears that the program was terminated by the signal.
    bool closed = false;
    char x[4];
    std::snprintf(x, sizeof x, "X%02x", c.signal);
    EXPECT_EQ(read_from(fd, "", &closed), framed(x));
    EXPECT_TRUE(closed);
  }
  if (fd >= 0) close(fd);
  EXPECT_TRUE(dir_is_empty(t.tmp.path())) << "the demo tree was left in " << t.tmp.path();
}

std::string signal_case_name(const ::testing::TestParamInfo<SignalCase>& info) {
  static const char* const kWaits[] = {"BeforeConnect", "ConnectedIdle", "WaitingForInput", "BlockedSending"};
  return std::string(kWaits[static_cast<int>(info.param.wait)]) + "_" + info.param.name;
}

INSTANTIATE_TEST_SUITE_P(Waits, GdbSignal, ::testing::ValuesIn(kSignalCases), signal_case_name);

std::string hex_of(const std::string& s) {
  static const char kDigits[] = "0123456789abcdef";
  std::string h;
  for (unsigned char c : s) h += {kDigits[c >> 4], kDigits[c & 15]};
  return h;
}

// Host I/O through the real tool reaches the guest's virtual files and
// nothing of the host's: a file that exists on the host (the password
// file, the ELF the tool runs, the record it writes) is not one of them,
// and a name that climbs out of /proc/1 is refused before it is looked up.
TEST(GdbHostIo, OpensOnlyTheVirtualFiles) {
  TempTree rec;
  const std::string record = rec.path() + "/run.rec";
  DebuggedTool t({"--record", record, "--gdb", "0"});
  std::string why;
  const std::string where = wait_listening(t.child->pid(), t.err(), why);
  ASSERT_FALSE(where.empty()) << why;
  const int fd = connect_to(where);
  ASSERT_GE(fd, 0) << strerror(errno);
  // No ack mode: each answer is "$reply#cs", read to its '#' (no reply
  // here holds one), the checksum left to the next read.
  ASSERT_TRUE(send_all(fd, framed("QStartNoAckMode")));
  ASSERT_NE(read_from(fd, "OK#"), "");
  auto ask = [&](const std::string& packet) {
    EXPECT_TRUE(send_all(fd, framed(packet)));
    std::string got = read_from(fd, "#");
    while (got.find('$') == std::string::npos || got.find('#', got.find('$')) == std::string::npos) {
      const std::string more = read_from(fd, "#");
      if (more.empty()) return "no reply to " + packet + ": " + got;
      got += more;
    }
    const size_t dollar = got.find('$');
    return got.substr(dollar + 1, got.find('#', dollar) - dollar - 1);
  };
  ASSERT_TRUE(access("/etc/passwd", R_OK) == 0 && access(VEXO_SHELL_ELF, R_OK) == 0);
  ASSERT_EQ(ask("qSupported:multiprocess+").find("multiprocess+") != std::string::npos, true);
  EXPECT_EQ(ask("vFile:setfs:0"), "F0");
  struct Refused {
    std::string name;
    const char* reply;
  };
  const Refused refused[] = {
      {"/etc/passwd", "F-1,2"}, {VEXO_SHELL_ELF, "F-1,2"}, {record, "F-1,2"}, {"/proc/1/../../etc/passwd", "F-1,d"},
      {"/proc/1/exe", "F-1,d"},
  };
  for (const Refused& r : refused) EXPECT_EQ(ask("vFile:open:" + hex_of(r.name) + ",0,1c0"), r.reply) << r.name;
  EXPECT_EQ(ask("vFile:open:" + hex_of("/etc/passwd") + ",2,1c0"), "F-1,1e") << "opened for writing";
  EXPECT_EQ(ask("vFile:unlink:" + hex_of(record)), "F-1,1e");
  // The program's name is what the guest was given as its argv[0].
  char length[24];
  std::snprintf(length, sizeof length, "F%zx;", std::string(VEXO_SHELL_ELF).size());
  EXPECT_EQ(ask("vFile:readlink:" + hex_of("/proc/1/exe")), length + std::string(VEXO_SHELL_ELF));
  // The one served file is read: the guest's stack is in it.
  const std::string opened = ask("vFile:open:" + hex_of("/proc/1/maps") + ",0,0");
  ASSERT_EQ(opened, "F0");
  const std::string maps = ask("vFile:pread:0,1000,0");
  EXPECT_NE(maps.find("eff00000-f0000000 rw-p 00000000 00:00 0"), std::string::npos) << maps;
  EXPECT_NE(maps.find(" [stack]\n"), std::string::npos) << maps;
  EXPECT_EQ(ask("vFile:close:0"), "F0");
  close(fd);
  // The debugger gone, the shell runs on by itself to the end of input, and
  // the record it wrote is the run's.
  t.child->close_fd(0);
  EXPECT_EQ(t.child->wait(), 0) << slurp(t.err());
  EXPECT_FALSE(slurp(record).empty());
}

// The same view of a recorded run replayed under the debugger: the guest's
// mappings are the replay's own, met at the same point.
TEST(GdbReplay, InfoProcMappingsInAReplay) {
  if (access(kGdb, X_OK) != 0) GTEST_SKIP() << "gdb-multiarch is not installed (make deps installs it)";
  TempTree dir;
  const std::string d = dir.path(), record = d + "/run.rec";
  const ToolResult recorded = run_tool({"--record", record, VEXO_SHELL_ELF}, "abimem\n");
  ASSERT_EQ(recorded.status, 0) << recorded.err;
  SocketDir sockets;
  ASSERT_FALSE(sockets.path().empty()) << "mkdtemp in /tmp: " << strerror(errno);
  const std::string sock = sockets.path() + "/gdb.sock";
  const pid_t tool = spawn({VEXO_SIM_TOOL, "--replay", record, "--gdb", "unix:" + sock}, -1, d + "/out", d + "/err");
  ASSERT_GT(tool, 0);
  std::string why;
  if (wait_listening(tool, d + "/err", why).empty()) {
    kill(tool, SIGKILL);
    waitpid(tool, nullptr, 0);
    FAIL() << why;
  }
  const pid_t gdb =
      spawn({kGdb, "-batch", "-nx", "-ex", "target remote " + sock, "-ex", "break mem_prefault", "-ex", "continue",
             "-ex", "info proc mappings", "-ex", "info auxv", "-ex", "delete", "-ex", "continue", VEXO_SHELL_DEBUG_ELF},
            -1, d + "/gdb", d + "/gdb.err");
  ASSERT_GT(gdb, 0);
  EXPECT_EQ(reap(gdb), 0);
  EXPECT_EQ(reap(tool), 0) << slurp(d + "/err");
  const std::string out = slurp(d + "/gdb");
  EXPECT_TRUE(std::regex_search(out, std::regex("\n +0x40000000 +0x40001000 +0x1000 +0x0 +rw-p *\n"))) << out;
  EXPECT_TRUE(std::regex_search(out, std::regex("\n +0xeff00000 +0xf0000000 +0x100000 +0x0 +rw-p +\\[stack\\]\n")))
      << out;
  EXPECT_NE(out.find("exited normally"), std::string::npos) << out;
  EXPECT_NE(slurp(d + "/gdb.err").find("Auxiliary vector is empty."), std::string::npos) << slurp(d + "/gdb.err");
  EXPECT_EQ(slurp(d + "/out"), recorded.out) << "the replay's console";
}

TEST(GdbUnixSocket, ALiveSocketIsNotTakenOver) {
  SocketDir dir;
  ASSERT_FALSE(dir.path().empty()) << "mkdtemp in /tmp: " << strerror(errno);
  const std::string path = dir.path() + "/gdb.sock";
  sockaddr_un a{};
  a.sun_family = AF_UNIX;
  std::snprintf(a.sun_path, sizeof a.sun_path, "%s", path.c_str());
  const int live = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_EQ(bind(live, reinterpret_cast<sockaddr*>(&a), sizeof a), 0) << strerror(errno);
  ASSERT_EQ(listen(live, 4), 0);
  const ToolResult r = run_tool({"--gdb", "unix:" + path, VEXO_SHELL_ELF});
  EXPECT_EQ(r.status, exit_status::kUsage);
  EXPECT_EQ(r.err, "vexo-sim: gdb: " + path + ": another process listens there\n");
  // Still the other process's: a connect there reaches its listener.
  const int client = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  EXPECT_EQ(connect(client, reinterpret_cast<sockaddr*>(&a), sizeof a), 0) << strerror(errno);
  pollfd p{live, POLLIN, 0};
  EXPECT_EQ(poll(&p, 1, 0), 1) << "the connection did not reach the live socket's listener";
  close(client);
  close(live);

  // Nobody listens any more: the socket file is stale, and replaced.
  DebuggedTool t({"--gdb", "unix:" + path});
  std::string why;
  EXPECT_EQ(wait_listening(t.child->pid(), t.err(), why), "unix:" + path) << why;
  struct stat st;
  ASSERT_EQ(lstat(path.c_str(), &st), 0);
  EXPECT_TRUE(S_ISSOCK(st.st_mode));
  EXPECT_EQ(st.st_mode & 07777, 0600u) << "the socket is the user's own";
  kill(t.child->pid(), SIGTERM);
  EXPECT_EQ(t.child->wait(), 143);
  EXPECT_NE(lstat(path.c_str(), &st), 0) << "the socket file outlived the run";
}

}  // namespace
}  // namespace vexo::test
