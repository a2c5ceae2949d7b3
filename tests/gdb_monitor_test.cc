// The stub's `monitor` commands and --goto: the packets on byte strings
// against a real machine on a few-instruction guest (the 'O' output, the
// refusals, a goto's new stop), and Debian's gdb-multiarch in batch mode
// against the real tool on the shell, live and in replay: where a goto
// stops is where as many stepi stop, the call counts are the trace's, an
// injection and the trace from now on are what --inject and --trace give.
// ctest: no-coverage the debugger drives dynarmic
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <deque>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "sim/debug/machine_target.h"
#include "sim/debug/rsp.h"
#include "tests/child_process.h"
#include "tests/elf_image.h"
#include "tests/harness.h"
#include "tests/spawned.h"
#include "tests/tool_process.h"

namespace vexo::test {
namespace {

using debug::MachineTarget;
using debug::RspSession;

constexpr const char* kGdb = "/usr/bin/gdb-multiarch";

// ---- the packets, on a real machine -------------------------------------

// Reads come from a list of packets; nothing arrives while the guest runs.
class ScriptTransport : public debug::Transport {
 public:
  std::deque<std::string> reads;
  std::string during_run;  // what the stub finds without waiting, once
  std::string out;
  size_t read(uint8_t* buf, size_t cap) override {
    if (reads.empty()) return 0;
    std::string& s = reads.front();
    const size_t n = std::min(cap, s.size());
    std::memcpy(buf, s.data(), n);
    s.erase(0, n);
    if (s.empty()) reads.pop_front();
    return n;
  }
  size_t read_nowait(uint8_t* buf, size_t cap) override {
    const size_t n = std::min(cap, during_run.size());
    std::memcpy(buf, during_run.data(), n);
    during_run.erase(0, n);
    return n;
  }
  void write(std::string_view bytes) override { out += bytes; }
};

std::string framed(std::string_view payload) {
  unsigned sum = 0;
  for (unsigned char c : payload) sum += c;
  char cs[3];
  std::snprintf(cs, sizeof cs, "%02x", sum & 0xff);
  return "$" + std::string(payload) + "#" + cs;
}

std::string hex_of(std::string_view text) {
  return debug::to_hex(reinterpret_cast<const uint8_t*>(text.data()), text.size());
}

std::string rcmd(std::string_view command) { return framed("qRcmd," + hex_of(command)); }
// What the stub sends for output `text` then `reply`, after the packet's ack.
std::string answer(std::string_view text, std::string_view reply) {
  return "+" + (text.empty() ? "" : framed("O" + hex_of(text))) + framed(reply);
}

// nop; nop; nop; mov x0, #0; mov x8, #11; svc #0 (_exit).
const std::vector<uint32_t> kCode = {0xd503201fu, 0xd503201fu, 0xd503201fu, 0xd2800000u, 0xd2800168u, 0xd4000001u};

std::string pc_stop(uint64_t pc) {
  std::string le;
  for (int i = 0; i < 8; ++i) {
    char b[3];
    std::snprintf(b, sizeof b, "%02x", static_cast<unsigned>(pc >> (8 * i)) & 0xff);
    le += b;
  }
  return "T05thread:1;20:" + le + ";";
}

void expect_in_order(const std::string& text, const std::vector<std::string>& parts) {
  size_t at = 0;
  for (const std::string& p : parts) {
    const size_t found = text.find(p, at);
    ASSERT_NE(found, std::string::npos) << "no \"" << p << "\" after offset " << at << " in:\n" << text;
    at = found + p.size();
  }
}

struct PacketRow {
  const char* name;
  std::vector<std::string> in;
  std::string out;
};

TEST(MonitorPackets, OutputRefusalsAndAGotosStop) {
  const PacketRow rows[] = {
      {"odd hex", {framed("qRcmd,6")}, "+" + framed("E01")},
      {"not hex", {framed("qRcmd,zz")}, "+" + framed("E01")},
      {"an unknown command",
       {rcmd("frobnicate")},
       answer("monitor: no command 'frobnicate' ('monitor help' lists them)\n", "E01")},
      {"a byte the terminal would act on is shown, not sent",
       {rcmd("x\x1b[2J")},
       answer("monitor: no command 'x\\x1b[2J' ('monitor help' lists them)\n", "E01")},
      {"icount at the start",
       {rcmd("icount")},
       answer("icount: 0 instructions retired: stopped before instruction 1\n", "OK")},
      {"goto forward, then where it stands",
       {rcmd("goto 3"), framed("?")},
       answer("goto: 2 instructions retired: stopped before instruction 3\n", "OK") + "+" +
           framed(pc_stop(kLoadAddress + 8))},
      {"goto forward then back",
       {rcmd("goto 5"), rcmd("goto 2"), framed("?")},
       answer("goto: 4 instructions retired: stopped before instruction 5\n", "OK") +
           answer("goto: 1 instructions retired: stopped before instruction 2 (in the past: the run has reached 4 "
                  "retired)\n",
                  "OK") +
           "+" + framed(pc_stop(kLoadAddress + 4))},
      {"goto past the _exit stops before it",
       {rcmd("goto 100"), framed("?")},
       answer("goto: the run ends before instruction 100: 5 instructions retired: stopped before instruction 6\n",
              "OK") +
           "+" + framed(pc_stop(kLoadAddress + 20))},
      {"goto 0", {rcmd("goto 0")}, answer("goto: instructions count from 1\n", "E01")},
      {"goto past 2^64",
       {rcmd("goto 18446744073709551616")},
       answer("goto: '18446744073709551616' is not an instruction number (a decimal count from 1)\n", "E01")},
  };
  for (const PacketRow& row : rows) {
    SCOPED_TRACE(row.name);
    const Engine saved = Cpu::default_engine();
    Cpu::set_default_engine(Engine::kDynarmic);
    Machine m(default_options());
    ASSERT_EQ(m.load(tiny_elf(kCode)), "");
    {
      MachineTarget target(m, size_t{16} << 20);
      ScriptTransport tr;
      tr.reads.assign(row.in.begin(), row.in.end());
      RspSession session(target, tr);
      session.serve();
      EXPECT_EQ(tr.out, row.out);
    }
    Cpu::set_default_engine(saved);
  }
}

// Where a goto stops short of its count: the instruction budget's last
// instruction, and an interrupt from the debugger (taken before the first
// slice of the run, so at the count it started from).
TEST(MonitorPackets, AGotoStopsShortAtTheBudgetOrAnInterrupt) {
  const Engine saved = Cpu::default_engine();
  Cpu::set_default_engine(Engine::kDynarmic);
  {
    Options o = default_options();
    o.max_insns = 3;
    Machine m(o);
    ASSERT_EQ(m.load(tiny_elf(kCode)), "");
    MachineTarget target(m, size_t{16} << 20);
    ScriptTransport tr;
    tr.reads = {rcmd("goto 100"), rcmd("goto 100"), framed("?")};
    RspSession session(target, tr);
    session.serve();
    const std::string at_end =
        "goto: the run ends before instruction 100: 2 instructions retired: stopped before instruction 3\n";
    EXPECT_EQ(tr.out, answer(at_end, "OK") + answer(at_end, "OK") + "+" + framed(pc_stop(kLoadAddress + 8)));
  }
  {
    Machine m(default_options());
    ASSERT_EQ(m.load(tiny_elf({0x14000000u})), "");  // b .
    MachineTarget target(m, size_t{16} << 20);
    ScriptTransport tr;
    tr.reads = {rcmd("goto 1000000000000"), framed("?")};
    tr.during_run = "\x03";
    RspSession session(target, tr);
    session.serve();
    EXPECT_EQ(tr.out, answer("goto: interrupted at 0 instructions retired: stopped before instruction 1\n", "E01") +
                          "+" + framed("T02thread:1;20:0000002000000000;"));
  }
  Cpu::set_default_engine(saved);
}

// Output longer than a packet goes out in several 'O' packets, each within
// the packet size, and together the whole text: the checkpoints of a
// history that takes one every instruction, listed after a goto.
TEST(MonitorPackets, LongOutputIsSplitIntoPackets) {
  const Engine saved = Cpu::default_engine();
  Cpu::set_default_engine(Engine::kDynarmic);
  Machine m(default_options());
  ASSERT_EQ(m.load(tiny_elf({0x14000000u})), "");  // b .
  {
    MachineTarget target(m, size_t{64} << 20, 1);
    ScriptTransport tr;
    tr.reads = {rcmd("goto 3001"), rcmd("checkpoints")};
    RspSession session(target, tr);
    session.serve();
    const std::string first = answer("goto: 3000 instructions retired: stopped before instruction 3001\n", "OK");
    ASSERT_EQ(tr.out.substr(0, first.size()), first);
    const std::string rest = tr.out.substr(first.size());
    const std::regex packet("\\$O([0-9a-f]*)#[0-9a-f]{2}");
    std::string text;
    size_t packets = 0;
    for (auto it = std::sregex_iterator(rest.begin(), rest.end(), packet); it != std::sregex_iterator(); ++it) {
      EXPECT_LE(static_cast<size_t>((*it)[1].length()) + 1, debug::kMaxPacket);
      std::string part;
      ASSERT_TRUE(debug::from_hex((*it)[1].str(), part));
      text += part;
      ++packets;
    }
    EXPECT_GT(packets, 1u);
    std::string counts;
    for (int i = 0; i <= 3000; ++i) counts += " " + std::to_string(i);
    expect_in_order(text, {"checkpoints: 3001, one every", "retired:\n " + counts + "\n", " held of 64.0 MiB"});
    EXPECT_EQ(rest.substr(rest.size() - 6), framed("OK"));
  }
  Cpu::set_default_engine(saved);
}

// ---- the real tool under gdb-multiarch ----------------------------------

// Waits for `what` to hold, checking every 10 ms; false after a minute,
// which only a hung process reaches.
bool wait_for(const std::function<bool()>& what) {
  for (int i = 0; i < 6000; ++i) {
    if (what()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return false;
}

struct Debugged {
  int tool_status = -1, gdb_status = -1;
  std::string out, err, gdb;  // gdb: its standard output and error
};

// The tool (--gdb on a unix socket, then the `tool` words) with `input` on its
// console, and GDB in batch mode running `commands` against it.
Debugged debug_run(const std::vector<std::string>& tool, const std::string& input,
                   const std::vector<std::string>& commands) {
  Debugged d;
  TempTree io;
  SocketDir sockets;
  EXPECT_FALSE(sockets.path().empty()) << "mkdtemp in /tmp: " << strerror(errno);
  const std::string sock = sockets.path() + "/gdb.sock", in = io.path() + "/in";
  std::ofstream(in) << input;
  std::vector<std::string> args{VEXO_SIM_TOOL, "--gdb", "unix:" + sock};
  args.insert(args.end(), tool.begin(), tool.end());
  const pid_t t = spawn(args, in, io.path() + "/out", io.path() + "/err");
  EXPECT_GT(t, 0);
  const std::string listening = "vexo-sim: gdb: listening on unix:" + sock + "\n";
  bool exited = false;
  int st = 0;
  if (!wait_for([&] {
        if (waitpid(t, &st, WNOHANG) == t) exited = true;
        return exited || slurp(io.path() + "/err").find(listening) != std::string::npos;
      }) ||
      exited) {
    ADD_FAILURE() << "the tool did not listen within a minute, or exited; its standard error:\n"
                  << slurp(io.path() + "/err");
    if (!exited) {
      kill(t, SIGKILL);
      waitpid(t, nullptr, 0);
    }
    return d;
  }
  std::vector<std::string> g{kGdb, "-batch", "-nx", "-ex", "target remote " + sock};
  for (const std::string& c : commands) g.insert(g.end(), {"-ex", c});
  g.push_back(VEXO_SHELL_DEBUG_ELF);
  // GDB writes a monitor command's output and its errors to standard
  // error, what the other commands print to standard output: one file
  // keeps them in order.
  d.gdb_status = reap(spawn(g, "/dev/null", io.path() + "/gdb", io.path() + "/gdb"));
  d.tool_status = reap(t);
  d.out = slurp(io.path() + "/out");
  d.err = slurp(io.path() + "/err");
  d.gdb = slurp(io.path() + "/gdb");
  return d;
}

bool have_gdb() { return access(kGdb, X_OK) == 0; }

std::vector<std::string> matches(const std::string& text, const std::string& re, int group = 1) {
  std::vector<std::string> v;
  const std::regex r(re);
  for (auto it = std::sregex_iterator(text.begin(), text.end(), r); it != std::sregex_iterator(); ++it)
    v.push_back((*it)[group].str());
  return v;
}

// Each "pc  0x..." that `info registers pc` printed, in order.
std::vector<std::string> pcs(const std::string& gdb) { return matches(gdb, "\npc +(0x[0-9a-f]+)"); }
std::vector<std::string> icounts(const std::string& gdb) {
  return matches(gdb, "(?:icount|goto): (?:the run ends before instruction [0-9]+: )?([0-9]+) instructions retired");
}

const std::string kFlush = "maintenance flush register-cache";
const std::string kSession = "ls /\ndetbench det 8\npwd\nls /\n";

// Forward and back by count: each goto stops where as many stepi from the
// start stop, and icount says the count. The console is the plain run's.
TEST(MonitorGdb, GotoStopsWhereAsManyStepiStop) {
  if (!have_gdb()) GTEST_SKIP() << "gdb-multiarch is not installed (make deps installs it)";
  const Debugged d = debug_run({VEXO_SHELL_ELF}, kSession,
                               {"monitor help",
                                "monitor icount",
                                "stepi 300",
                                "monitor icount",
                                "info registers pc",
                                "monitor goto 101",
                                kFlush,
                                "monitor icount",
                                "info registers pc",
                                "monitor goto 1",
                                kFlush,
                                "stepi 100",
                                "info registers pc",
                                "monitor goto 301",
                                kFlush,
                                "info registers pc",
                                "monitor goto 3001",
                                kFlush,
                                "monitor icount",
                                "info registers pc",
                                "monitor goto 1",
                                kFlush,
                                "stepi 3000",
                                "monitor icount",
                                "info registers pc",
                                "continue"});
  EXPECT_EQ(d.gdb_status, 0) << d.gdb;
  EXPECT_EQ(d.tool_status, 0) << d.err;
  expect_in_order(d.gdb, {"monitor commands", "icount", "goto N", "checkpoints", "det",
                          "icount: 0 instructions retired: stopped before instruction 1\n"});
  EXPECT_EQ(icounts(d.gdb),
            (std::vector<std::string>{"0", "300", "100", "100", "0", "300", "3000", "3000", "0", "3000"}))
      << d.gdb;
  const std::vector<std::string> pc = pcs(d.gdb);
  ASSERT_EQ(pc.size(), 6u) << d.gdb;
  EXPECT_EQ(pc[1], pc[2]);  // goto 101 and stepi 100
  EXPECT_EQ(pc[0], pc[3]);  // stepi 300 and goto 301, forward through the past
  EXPECT_EQ(pc[4], pc[5]);  // goto 3001 past the present, and stepi 3000
  EXPECT_NE(pc[0], pc[1]);
  EXPECT_NE(d.gdb.find("exited normally"), std::string::npos) << d.gdb;
  const ToolResult plain = run_tool({VEXO_SHELL_ELF}, kSession);
  EXPECT_EQ(d.out, plain.out);
}

// The calls of a trace made by a stop with `retired` instructions retired:
// a call's insns count its svc.
std::map<std::string, uint64_t> counts_of(const std::string& trace, uint64_t retired) {
  std::map<std::string, uint64_t> n;
  const std::regex line("\"name\":\"([a-z_0-9]+)\".*\"insns\":([0-9]+)");
  std::smatch m;
  std::istringstream in(trace);
  for (std::string l; std::getline(in, l);)
    if (std::regex_search(l, m, line) && std::stoull(m[2].str()) <= retired) ++n[m[1].str()];
  return n;
}

// Every row of the one `monitor calls` table in `gdb` is the count of its
// calls in `trace` made by the stop at `retired`.
void expect_calls_table(const std::string& gdb, const std::string& trace, uint64_t retired) {
  const std::map<std::string, uint64_t> n = counts_of(trace, retired);
  const std::vector<std::string> names = matches(gdb, "\n +[0-9]+ ([a-z_0-9]+) +[0-9]+"),
                                 values = matches(gdb, "\n +[0-9]+ [a-z_0-9]+ +([0-9]+)");
  ASSERT_EQ(names.size(), values.size());
  EXPECT_GT(names.size(), 30u) << gdb;
  for (size_t i = 0; i < names.size(); ++i) {
    const auto it = n.find(names[i]);
    EXPECT_EQ(std::stoull(values[i]), it == n.end() ? 0 : it->second) << names[i];
  }
  EXPECT_GT(n.at("read"), 0u);
  EXPECT_GT(n.at("write"), 0u);
}

// The counts, the injection, the trace and the det pipeline of a live run:
// the trace from `trace on` to `trace off` is the part of --trace's that
// lies between; `calls` counts what it lists; an injection from the start
// is --inject's; det shows the burst the shell made.
TEST(MonitorGdb, CallsInjectTraceDetAndCheckpointsLive) {
  if (!have_gdb()) GTEST_SKIP() << "gdb-multiarch is not installed (make deps installs it)";
  const Debugged d =
      debug_run({"--history-mib", "64", VEXO_SHELL_ELF}, kSession,
                {"monitor checkpoints", "monitor inject getcwd#1=-5", "monitor trace on", "monitor trace on",
                 "break cmd_ls", "continue", "continue", "monitor icount", "monitor calls", "monitor det",
                 "monitor trace off", "monitor trace off", "delete", "continue"});
  EXPECT_EQ(d.gdb_status, 0) << d.gdb;
  EXPECT_EQ(d.tool_status, 0) << d.err;
  expect_in_order(d.gdb, {"checkpoints: 1, one every 4194304 instructions at most, at these counts retired:\n  0\n",
                          "held of 64.0 MiB (--history-mib)",
                          "inject: getcwd#1=-5 for the calls made from now on (0 getcwd calls made so far)\n",
                          "trace: on, one JSON line per call to the tool's standard error\n",
                          "trace: already on, to the tool's standard error\n", "calls made so far:\n",
                          "det: mode 1 (deterministic), 0 events queued\n", "trace: off\n", "trace: already off\n",
                          "exited normally"});
  const ToolResult plain = run_tool({"--inject", "getcwd#1=-5", "--trace", "-", VEXO_SHELL_ELF}, kSession);
  EXPECT_EQ(d.out, plain.out);
  EXPECT_NE(d.out.find("pwd failed: -5"), std::string::npos) << d.out;
  const std::vector<std::string> at = icounts(d.gdb);
  ASSERT_EQ(at.size(), 1u) << d.gdb;
  const uint64_t stop = std::stoull(at[0]);
  // The lines traced: the plain run's calls made by the stop, the same bytes.
  const std::string listening = d.err.substr(0, d.err.find('\n') + 1);
  const std::string traced = d.err.substr(listening.size());
  std::string before;
  {
    std::istringstream in(plain.err);
    for (std::string l; std::getline(in, l);)
      if (!counts_of(l + "\n", stop).empty()) before += l + "\n";
  }
  EXPECT_FALSE(traced.empty());
  EXPECT_EQ(traced, before);
  expect_calls_table(d.gdb, plain.err, stop);
  const std::map<std::string, uint64_t> n = counts_of(plain.err, stop);
  EXPECT_EQ(n.at("getcwd"), 1u);
  EXPECT_GT(n.at("det_read"), 0u);
  expect_in_order(d.gdb, {"irq_in 8 irq_drop 0", "user_out 8",
                          "  ring: 0 ready, 0 waiting for the worker; none to come; the worker idle\n"});
}

// Each refusal is one line, and GDB shows the command as failed.
TEST(MonitorGdb, RefusalsAreOneLineEach) {
  if (!have_gdb()) GTEST_SKIP() << "gdb-multiarch is not installed (make deps installs it)";
  const struct {
    const char* command;
    const char* line;
  } rows[] = {
      {"monitor frobnicate", "monitor: no command 'frobnicate' ('monitor help' lists them)"},
      {"monitor icount 3", "icount: takes no argument"},
      {"monitor calls all", "calls: takes no argument"},
      {"monitor goto", "goto: missing its argument: goto N"},
      {"monitor goto 1 2", "goto: one argument only: goto N"},
      {"monitor goto x", "goto: 'x' is not an instruction number (a decimal count from 1)"},
      {"monitor goto -4", "goto: '-4' is not an instruction number (a decimal count from 1)"},
      {"monitor goto 0", "goto: instructions count from 1"},
      {"monitor trace", "trace: missing its argument: trace on|off"},
      {"monitor trace maybe", "trace: want 'on' or 'off', not 'maybe'"},
      {"monitor inject", "inject: missing its argument: inject NAME[#K]=VALUE"},
      {"monitor inject nothing=1", "inject: injection 'nothing=1': no call named 'nothing'"},
      {"monitor inject getcwd", "inject: injection 'getcwd' has no '='"},
      {"monitor inject getcwd#0=1", "inject: injection 'getcwd#0=1': #K must be a count from 1"},
      {"monitor inject getcwd=x", "inject: injection 'getcwd=x': bad value"},
      {"monitor det now", "det: takes no argument"},
  };
  std::vector<std::string> commands;
  for (const auto& r : rows) commands.push_back(r.command);
  commands.push_back("kill");
  const Debugged d = debug_run({VEXO_SHELL_ELF}, "", commands);
  // The line, then GDB's own for the E01 that follows it.
  std::string want;
  for (const auto& r : rows) want += std::string(r.line) + "\nProtocol error with Rcmd\n";
  const size_t first = d.gdb.find(rows[0].line);
  ASSERT_NE(first, std::string::npos) << d.gdb;
  EXPECT_EQ(d.gdb.substr(first, want.size()), want);
}

struct Recorded {
  std::string out, trace;
};

// The session recorded to `rec` (its trace and console kept).
Recorded record_session(const std::string& rec, const std::string& trace) {
  const ToolResult r = run_tool({"--record", rec, "--trace", trace, VEXO_SHELL_ELF}, kSession + "shutdown\n");
  EXPECT_EQ(r.status, 0) << r.err;
  return {r.out, slurp(trace)};
}

// The last recorded call's count and pc (the trace's insns count the svc).
std::pair<uint64_t, std::string> last_call(const std::string& trace) {
  const std::vector<std::string> insns = matches(trace, "\"insns\":([0-9]+)"), pc = matches(trace, "\"pc\":([0-9]+)");
  char buf[24];
  std::snprintf(buf, sizeof buf, "0x%llx", std::stoull(pc.back()));
  return {std::stoull(insns.back()), buf};
}

// Live, a goto past the run's end stops before the power-off call, on
// its svc, as often as it is asked; continue then powers off.
TEST(MonitorGdb, LiveGotoStopsBeforeThePowerOff) {
  if (!have_gdb()) GTEST_SKIP() << "gdb-multiarch is not installed (make deps installs it)";
  const std::string input = "pwd\nshutdown\n";
  const Debugged d = debug_run(
      {VEXO_SHELL_ELF}, input,
      {"monitor goto 99999999", kFlush, "info registers pc", "monitor goto 99999999", "monitor icount", "continue"});
  EXPECT_EQ(d.gdb_status, 0) << d.gdb;
  EXPECT_EQ(d.tool_status, 0) << d.err;
  const ToolResult plain = run_tool({"--trace", "-", VEXO_SHELL_ELF}, input);
  const auto [end, end_pc] = last_call(plain.err);
  EXPECT_NE(plain.err.find("\"name\":\"reboot\""), std::string::npos) << plain.err;
  const std::string n = std::to_string(end - 1);
  EXPECT_EQ(icounts(d.gdb), (std::vector<std::string>{n, n, n})) << d.gdb;
  EXPECT_EQ(pcs(d.gdb), (std::vector<std::string>{end_pc})) << d.gdb;
  EXPECT_NE(d.gdb.find("exited normally"), std::string::npos) << d.gdb;
  EXPECT_EQ(d.out, plain.out);
}

// In replay: goto back and forth as live, the calls counted as replayed,
// injection refused, and a goto past the end stops before the last call.
TEST(MonitorGdb, InReplay) {
  if (!have_gdb()) GTEST_SKIP() << "gdb-multiarch is not installed (make deps installs it)";
  TempTree io;
  const std::string rec = io.path() + "/run.rec";
  const Recorded r = record_session(rec, io.path() + "/trace");
  const std::string trace = io.path() + "/replay-trace";
  const Debugged d = debug_run({"--replay", rec, "--trace", trace}, "",
                               {"monitor trace on",
                                "monitor trace off",
                                "monitor trace on",
                                "monitor icount",
                                "monitor goto 2001",
                                kFlush,
                                "info registers pc",
                                "monitor goto 501",
                                kFlush,
                                "info registers pc",
                                "monitor goto 1",
                                kFlush,
                                "stepi 2000",
                                "info registers pc",
                                "monitor calls",
                                "monitor inject getcwd=1",
                                "monitor goto 99999999",
                                kFlush,
                                "info registers pc",
                                "monitor checkpoints",
                                "continue"});
  EXPECT_EQ(d.gdb_status, 0) << d.gdb;
  EXPECT_EQ(d.tool_status, 0) << d.err;
  EXPECT_EQ(d.out, r.out);
  const auto [end, end_pc] = last_call(r.trace);
  EXPECT_EQ(icounts(d.gdb), (std::vector<std::string>{"0", "2000", "500", "0", std::to_string(end - 1)})) << d.gdb;
  const std::vector<std::string> pc = pcs(d.gdb);
  ASSERT_EQ(pc.size(), 4u) << d.gdb;
  EXPECT_EQ(pc[0], pc[2]);
  EXPECT_NE(pc[0], pc[1]);
  EXPECT_EQ(pc[3], end_pc);  // on the svc of the last call, shutdown's
  expect_in_order(d.gdb, {"trace: already on, to the --trace file\n", "trace: off\n",
                          "trace: on, one JSON line per call to the --trace file\n",
                          "inject: a replay answers every call from its record\n",
                          "goto: the run ends before instruction 99999999: ", "exited normally"});
  // At instruction 2001 the calls counted are the recorded ones before it,
  // and going back and forth traced each call once, as recorded.
  expect_calls_table(d.gdb, r.trace, 2000);
  EXPECT_EQ(slurp(trace), r.trace);
  EXPECT_EQ(matches(d.gdb, "(Protocol error with Rcmd)", 1).size(), 1u) << d.gdb;
}

// --goto N: the debugger finds the replay stopped before instruction N,
// where a goto in the session stops; past the end, at the end, said in a
// line.
TEST(MonitorGdb, GotoOnTheCommandLine) {
  if (!have_gdb()) GTEST_SKIP() << "gdb-multiarch is not installed (make deps installs it)";
  TempTree io;
  const std::string rec = io.path() + "/run.rec";
  const Recorded r = record_session(rec, io.path() + "/trace");
  const Debugged by_monitor =
      debug_run({"--replay", rec}, "", {"monitor goto 2501", kFlush, "info registers pc", "continue"});
  const Debugged d =
      debug_run({"--replay", rec, "--goto", "2501"}, "",
                {"monitor icount", "info registers pc", "monitor goto 1", kFlush, "info registers pc", "continue"});
  EXPECT_EQ(d.gdb_status, 0) << d.gdb;
  EXPECT_EQ(d.tool_status, 0) << d.err;
  EXPECT_EQ(d.out, r.out);
  EXPECT_EQ(icounts(d.gdb), (std::vector<std::string>{"2500", "0"})) << d.gdb;
  const std::vector<std::string> pc = pcs(d.gdb), want = pcs(by_monitor.gdb);
  ASSERT_EQ(pc.size(), 2u) << d.gdb;
  ASSERT_EQ(want.size(), 1u) << by_monitor.gdb;
  EXPECT_EQ(pc[0], want[0]);
  EXPECT_EQ(pc[1], "0x20000000");  // back to the entry: the history starts at the run's start

  const Debugged past = debug_run({"--replay", rec, "--goto", "99999999"}, "", {"monitor icount", "continue"});
  const auto [end, end_pc] = last_call(r.trace);
  EXPECT_EQ(past.tool_status, 0) << past.err;
  EXPECT_EQ(past.err.substr(0, past.err.find('\n') + 1),
            "vexo-sim: --goto 99999999: the run ends before it; the debugger finds the guest at instruction " +
                std::to_string(end) + "\n");
  EXPECT_EQ(icounts(past.gdb), (std::vector<std::string>{std::to_string(end - 1)})) << past.gdb;
  EXPECT_EQ(past.out, r.out);
}

// --goto is refused in one line without a replay under the debugger, or
// with a count that is not one.
TEST(MonitorCli, GotoRefusals) {
  TempTree io;
  const std::string rec = io.path() + "/run.rec";
  record_session(rec, io.path() + "/trace");
  const struct {
    const char* name;
    std::vector<std::string> args;
    std::string err;
  } rows[] = {
      {"a live run",
       {"--goto", "5", "--gdb", "0", VEXO_SHELL_ELF},
       "vexo-sim: --goto: needs --replay FILE and --gdb\n"},
      {"a replay without --gdb", {"--replay", rec, "--goto", "5"}, "vexo-sim: --goto: needs --replay FILE and --gdb\n"},
      {"zero", {"--replay", rec, "--gdb", "0", "--goto", "0"}, ""},
      {"not a number", {"--replay", rec, "--gdb", "0", "--goto", "x"}, ""},
      {"past 2^64", {"--replay", rec, "--gdb", "0", "--goto", "18446744073709551616"}, ""},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    const ToolResult t = run_tool(row.args, "");
    EXPECT_EQ(t.status, 1);
    EXPECT_EQ(t.out, "");
    if (!row.err.empty()) {
      EXPECT_EQ(t.err, row.err);
    } else {
      EXPECT_EQ(std::count(t.err.begin(), t.err.end(), '\n'), 1) << t.err;
      EXPECT_EQ(t.err.rfind("vexo-sim: --goto: ", 0), 0u) << t.err;
    }
  }
  const ToolResult help = run_tool({"--help"}, "");
  EXPECT_NE(help.out.find("--goto"), std::string::npos) << help.out;
}

}  // namespace
}  // namespace vexo::test
