// Debian's lldb (lldb-14) in batch mode against the real tool: vexo-sim
// --gdb on a loopback port running the real shell, lldb on the shell's
// symbols, for breakpoints, registers, memory, stepping and a watchpoint.
// Each scenario checks what lldb printed and that the run ended as it does
// without a debugger.
// ctest: no-coverage the debugger's stops are dynarmic's
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <functional>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "tests/harness.h"
#include "tests/spawned.h"
#include "tests/tool_process.h"

namespace vexo::test {
namespace {

// The Debian package's binary, or its alternative's name.
std::string lldb_path() {
  for (const char* p : {"/usr/bin/lldb-14", "/usr/bin/lldb"})
    if (access(p, X_OK) == 0) return p;
  return "";
}

// The port from the tool's line on standard error; 0, with `why`, when it
// exits first or says nothing for a minute.
int wait_port(pid_t tool, const std::string& err, std::string& why) {
  const std::regex listening("vexo-sim: gdb: listening on 127\\.0\\.0\\.1:([0-9]+)\n");
  std::smatch m;
  for (int i = 0; i < 6000; ++i) {
    const std::string text = slurp(err);
    if (std::regex_search(text, m, listening)) return std::stoi(m[1].str());
    int st = 0;
    if (waitpid(tool, &st, WNOHANG) == tool) {
      why = "the tool exited before it listened; its standard error:\n" + text;
      return 0;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  why = "the tool did not say where it listens within a minute; its standard error:\n" + slurp(err);
  return 0;
}

struct Scenario {
  const char* name;
  std::string input;                  // console input, there from the start
  std::vector<std::string> commands;  // after connecting
  std::vector<std::string> expect;    // in lldb's output, in this order
  std::function<void(const std::string& out)> check = {};
};

// The values "pc = 0x..." printed by `register read pc`, in order.
std::vector<uint64_t> pcs(const std::string& out) {
  std::vector<uint64_t> v;
  const std::regex pc("\n +pc = 0x([0-9a-f]{16})");
  for (auto it = std::sregex_iterator(out.begin(), out.end(), pc); it != std::sregex_iterator(); ++it)
    v.push_back(std::stoull((*it)[1].str(), nullptr, 16));
  return v;
}

const Scenario kScenarios[] = {
    {"a breakpoint, registers, memory, an instruction step, next, bt, step out of the inlined option parser",
     "ls /\n",
     {"b cmd_ls", "c", "register read pc x0", "memory read --format x --size 4 --count 1 0x20000000",
      "thread step-inst", "register read pc", "next", "bt", "thread step-out", "breakpoint delete 1", "c"},
     {"Breakpoint 1: where = sh.debug.elf`cmd_ls", "stop reason = breakpoint 1.1", "sh.debug.elf`cmd_ls",
      "x0 = 0x0000000000000002", "0x20000000: 0xf94003e0", "stop reason = instruction step into",
      "stop reason = step over", "frame #1: 0x", "sh.debug.elf`main", "stop reason = step out",
      "sh.debug.elf`cmd_ls(argc=2, argv=0x", "Process 1 exited with status = 0"},
     [](const std::string& out) {
       const std::vector<uint64_t> v = pcs(out);
       ASSERT_EQ(v.size(), 2u) << out;
       EXPECT_EQ(v[1], v[0] + 4) << "one instruction on from the breakpoint";
     }},
    {"a write watchpoint stops at the store",
     "detbench det 8\n",
     {"b cmd_detbench", "c", "watchpoint set expression -w write -s 8 -- &samples[1]", "c", "watchpoint delete 1",
      "breakpoint delete 1", "c"},
     {"stop reason = breakpoint 1.1", "Watchpoint created: Watchpoint 1: addr = 0x", "size = 8", "type = w",
      "Watchpoint 1 hit:", "stop reason = watchpoint 1", "det.cc:", "*out++ = latency;",
      "Process 1 exited with status = 0"}},
};

class LldbScenario : public ::testing::TestWithParam<Scenario> {};

TEST_P(LldbScenario, Runs) {
  const std::string lldb = lldb_path();
  if (lldb.empty()) GTEST_SKIP() << "lldb-14 is not installed (make deps installs it)";
  const Scenario& s = GetParam();
  TempTree dir;
  const std::string d = dir.path();
  int in[2];
  ASSERT_EQ(pipe2(in, O_CLOEXEC), 0);
  const pid_t tool = spawn({VEXO_SIM_TOOL, "--gdb", "0", VEXO_SHELL_ELF}, in[0], d + "/out", d + "/err");
  close(in[0]);
  ASSERT_GT(tool, 0);
  ASSERT_EQ(write(in[1], s.input.data(), s.input.size()), static_cast<ssize_t>(s.input.size()));
  close(in[1]);
  std::string why;
  const int port = wait_port(tool, d + "/err", why);
  if (port == 0) {
    kill(tool, SIGKILL);
    waitpid(tool, nullptr, 0);
    FAIL() << why;
  }
  std::vector<std::string> words{
      lldb, "-b", "-x", VEXO_SHELL_DEBUG_ELF, "-o", "gdb-remote 127.0.0.1:" + std::to_string(port)};
  for (const std::string& c : s.commands) {
    words.push_back("-o");
    words.push_back(c);
  }
  const pid_t client = spawn(words, -1, d + "/lldb", d + "/lldb.err");
  ASSERT_GT(client, 0);
  const int lldb_status = reap(client);
  const int tool_status = reap(tool);
  const std::string out = slurp(d + "/lldb");
  EXPECT_EQ(lldb_status, 0) << out << slurp(d + "/lldb.err");
  EXPECT_EQ(tool_status, 0) << slurp(d + "/err");
  size_t at = 0;
  for (const std::string& e : s.expect) {
    const size_t found = out.find(e, at);
    ASSERT_NE(found, std::string::npos) << "no \"" << e << "\" after offset " << at << " in:\n" << out;
    at = found + e.size();
  }
  if (s.check) s.check(out);
  // The shell's console is what it is without a debugger.
  const ToolResult plain = run_tool({VEXO_SHELL_ELF}, s.input);
  EXPECT_EQ(slurp(d + "/out"), plain.out);
}

INSTANTIATE_TEST_SUITE_P(Lldb, LldbScenario, ::testing::ValuesIn(kScenarios),
                         [](const auto& info) { return "s" + std::to_string(info.index); });

}  // namespace
}  // namespace vexo::test
