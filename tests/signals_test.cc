// vexo-sim stopped by a signal: whatever stops the run, one line says why,
// the status is 128 plus the signal and the demo tree goes; a guest that
// never calls, and a run blocked on its output, are stopped too. Each row
// runs the real tool as a process.
#include <gtest/gtest.h>

#include <filesystem>

#include "tests/child_process.h"
#include "tests/harness.h"
#include "tests/tool_process.h"

namespace vexo::test {
namespace {

namespace fs = std::filesystem;

const std::string kElf = VEXO_SHELL_ELF;

struct SignalRow {
  std::string name;
  int signal;  // 0: no signal, the row's own way to stop
  int status;
  std::string err;
  std::vector<std::string> env;
  std::string input;  // typed once the shell waits
};

// Whatever stops the run, the demo tree goes, and one line says why.
TEST(Signals, StopTheRunCleanly) {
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

// A guest that computes without a call is stopped too: the signal halts
// the engine itself, whichever engine runs and also while the default
// engine moves from the first to the second (a halt that came while the
// second was awaited was lost, and the guest spun on). The delays after
// the guest's one call only spread the signal over those moments.
TEST(Signals, StopAGuestThatNeverCalls) {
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
    // A guard against a hang, never a measure: the call comes within
    // milliseconds; a tool that ends first is named with what it said.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(120);
    while (!fs::exists(t.path() + "/started") && !c.ended() && std::chrono::steady_clock::now() < deadline)
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    ASSERT_TRUE(fs::exists(t.path() + "/started")) << "the guest's call did not come: the tool "
                                                   << (c.ended() ? "ended with " + std::to_string(c.wait()) : "ran on")
                                                   << "; its standard error: " << slurp(io.path() + "/err");
    std::this_thread::sleep_for(std::chrono::milliseconds(delay_ms));
    ::kill(c.pid(), sig);
    EXPECT_EQ(c.wait(30), 128 + sig) << "signal " << sig << " " << delay_ms << " ms after the call";
    EXPECT_EQ(slurp(io.path() + "/err"),
              std::string("vexo-sim: stopped by ") + (sig == SIGINT ? "SIGINT\n" : "SIGTERM\n"));
  }
}

// A run waiting for room on standard output (a pipe nobody reads) is
// stopped by a signal too.
TEST(Signals, StopARunBlockedOnOutput) {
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

}  // namespace
}  // namespace vexo::test
