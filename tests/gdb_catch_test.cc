// Catching calls under the debugger: the target over a real Machine on a
// guest of a few calls (the stops' counts, PCs and results, forward and
// back, with breakpoints and steps among them), the stub's QCatchSyscalls
// packet as raw bytes against that target, and Debian's gdb-multiarch on
// the shell, live and replaying a record, with the call names of the data
// directory tools/gdb/data-dir.sh makes.
// ctest: no-coverage the debugger's stops are dynarmic's
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <deque>
#include <fstream>
#include <functional>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "sim/debug/machine_target.h"
#include "sim/debug/rsp.h"
#include "testing/fake_target.h"
#include "tests/elf_image.h"
#include "tests/harness.h"
#include "tests/spawned.h"
#include "tests/tool_process.h"

namespace vexo::test {
namespace {

using debug::BreakKind;
using debug::CallCatch;
using debug::MachineTarget;
using debug::Resume;
using debug::StopEvent;
using Reason = StopEvent::Reason;

// 0: mov x8, #16; svc (getpid); mov x8, #17; svc (gettid); mov x8, #16;
// svc (getpid); mov x8, #200; svc (no call: -38); mov x0, #0; mov x8, #11;
// svc (_exit).
const std::vector<uint32_t> kCode = {0xd2800208u, 0xd4000001u, 0xd2800228u, 0xd4000001u, 0xd2800208u, 0xd4000001u,
                                     0xd2801908u, 0xd4000001u, 0xd2800000u, 0xd2800168u, 0xd4000001u};
constexpr uint64_t kSvc1 = kLoadAddress + 0x04, kSvc2 = kLoadAddress + 0x0c, kSvc3 = kLoadAddress + 0x14,
                   kSvc4 = kLoadAddress + 0x1c, kSvcExit = kLoadAddress + 0x28;

struct NoInterrupt : debug::ResumeControl {
  bool interrupt_requested() override { return false; }
  int wake_fd() const override { return -1; }
};

class Guest {
 public:
  Guest() : saved_(Cpu::default_engine()) {
    Cpu::set_default_engine(Engine::kDynarmic);
    m_ = std::make_unique<Machine>(default_options());
    EXPECT_EQ(m_->load(tiny_elf(kCode)), "");
  }
  ~Guest() {
    m_.reset();
    Cpu::set_default_engine(saved_);
  }
  Machine& m() { return *m_; }

 private:
  Engine saved_;
  std::unique_ptr<Machine> m_;
};

CallCatch only(std::vector<uint64_t> nums) { return {true, false, std::move(nums)}; }

// One stop as the target reports it and where the guest then stands.
struct Stop {
  Reason reason;
  uint64_t call;  // for the call stops
  uint64_t pc;
  uint64_t insns;
};

std::string show(Reason r) {
  switch (r) {
    case Reason::kCallEntry:
      return "entry";
    case Reason::kCallReturn:
      return "return";
    case Reason::kSoftwareBreak:
      return "break";
    case Reason::kSignal:
      return "signal";
    case Reason::kExited:
      return "exited";
    case Reason::kNoHistory:
      return "no history";
    default:
      return "other " + std::to_string(static_cast<int>(r));
  }
}

void expect_stop(MachineTarget& t, Machine& m, Resume kind, const Stop& want, const std::string& what) {
  NoInterrupt ctl;
  const StopEvent e = t.resume(kind, ctl);
  EXPECT_EQ(show(e.reason), show(want.reason)) << what;
  if (want.reason == Reason::kCallEntry || want.reason == Reason::kCallReturn) {
    EXPECT_EQ(e.call, want.call) << what;
  }
  if (want.reason == Reason::kExited) return;
  EXPECT_EQ(m.pc(), want.pc) << what;
  EXPECT_EQ(m.insns(), want.insns) << what;
}

TEST(CatchTarget, EntryThenReturnForwardThenTheSameBackward) {
  Guest g;
  MachineTarget t(g.m(), size_t{1} << 20, 2);
  ASSERT_TRUE(t.set_call_catch(only({16})));
  const Stop entry1{Reason::kCallEntry, 16, kSvc1, 1}, return1{Reason::kCallReturn, 16, kSvc1 + 4, 2},
      entry3{Reason::kCallEntry, 16, kSvc3, 5}, return3{Reason::kCallReturn, 16, kSvc3 + 4, 6};
  expect_stop(t, g.m(), Resume::kContinue, entry1, "first entry");
  EXPECT_EQ(g.m().reg(8), 16u);
  expect_stop(t, g.m(), Resume::kContinue, return1, "first return");
  const uint64_t pid = g.m().reg(0);
  EXPECT_GT(pid, 0u);
  EXPECT_EQ(g.m().trace().size(), 1u) << "the call made once";
  expect_stop(t, g.m(), Resume::kContinue, entry3, "second entry, past the uncaught gettid");
  expect_stop(t, g.m(), Resume::kContinue, return3, "second return");
  // Back: the same two points, in the reverse order.
  expect_stop(t, g.m(), Resume::kReverseContinue, entry3, "back to the second entry");
  expect_stop(t, g.m(), Resume::kReverseContinue, return1, "back to the first return");
  EXPECT_EQ(g.m().reg(0), pid);
  expect_stop(t, g.m(), Resume::kReverseContinue, entry1, "back to the first entry");
  expect_stop(t, g.m(), Resume::kReverseContinue, {Reason::kNoHistory, 0, kLoadAddress, 0}, "the start");
  // Forward again through the record: the same stops, the same result.
  expect_stop(t, g.m(), Resume::kContinue, entry1, "replayed first entry");
  expect_stop(t, g.m(), Resume::kContinue, return1, "replayed first return");
  EXPECT_EQ(g.m().reg(0), pid);
  ASSERT_TRUE(t.set_call_catch({}));
  expect_stop(t, g.m(), Resume::kContinue, {Reason::kExited, 0, 0, 0}, "catch off: on to the exit");
  EXPECT_EQ(g.m().trace().size(), 5u) << "each call once";
}

TEST(CatchTarget, AllCallsAndANumberNoCallHas) {
  Guest g;
  MachineTarget t(g.m(), size_t{1} << 20, 2);
  ASSERT_TRUE(t.set_call_catch({true, true, {}}));
  const uint64_t svcs[] = {kSvc1, kSvc2, kSvc3, kSvc4}, nums[] = {16, 17, 16, 200};
  for (int i = 0; i < 4; ++i) {
    const uint64_t n = 2 * static_cast<uint64_t>(i) + 1;
    expect_stop(t, g.m(), Resume::kContinue, {Reason::kCallEntry, nums[i], svcs[i], n}, "entry " + std::to_string(i));
    expect_stop(t, g.m(), Resume::kContinue, {Reason::kCallReturn, nums[i], svcs[i] + 4, n + 1},
                "return " + std::to_string(i));
  }
  EXPECT_EQ(static_cast<int64_t>(g.m().reg(0)), -38) << "no such call";
  expect_stop(t, g.m(), Resume::kContinue, {Reason::kCallEntry, 11, kSvcExit, 10}, "_exit's entry");
  // _exit has no return: the run ends.
  expect_stop(t, g.m(), Resume::kContinue, {Reason::kExited, 0, 0, 0}, "_exit");

  // Only a number no call has: the trap that makes it stops, nothing else.
  Guest h;
  MachineTarget u(h.m());
  ASSERT_TRUE(u.set_call_catch(only({200})));
  expect_stop(u, h.m(), Resume::kContinue, {Reason::kCallEntry, 200, kSvc4, 7}, "unknown entry");
  expect_stop(u, h.m(), Resume::kContinue, {Reason::kCallReturn, 200, kSvc4 + 4, 8}, "unknown return");
}

// A step runs an svc as any instruction, as GDB's own targets step: from
// the entry it makes the call and stops after it, with no return stop; a
// continue from a step onto a caught svc stops at its entry first.
TEST(CatchTarget, StepsAndBreakpointsAmongTheStops) {
  Guest g;
  MachineTarget t(g.m(), size_t{1} << 20, 2);
  ASSERT_TRUE(t.set_call_catch(only({16, 17})));
  expect_stop(t, g.m(), Resume::kStep, {Reason::kSignal, 0, kSvc1, 1}, "step onto the svc");
  expect_stop(t, g.m(), Resume::kStep, {Reason::kSignal, 0, kSvc1 + 4, 2}, "step over it: the call made");
  EXPECT_EQ(g.m().trace().size(), 1u);
  expect_stop(t, g.m(), Resume::kStep, {Reason::kSignal, 0, kSvc2, 3}, "step onto gettid's svc");
  expect_stop(t, g.m(), Resume::kContinue, {Reason::kCallEntry, 17, kSvc2, 3}, "continue: its entry");
  expect_stop(t, g.m(), Resume::kStep, {Reason::kSignal, 0, kSvc2 + 4, 4}, "step from the entry");
  EXPECT_EQ(g.m().trace().size(), 2u);
  // A breakpoint after the third call's svc: the return, then the point
  // (GDB steps over the point where it stands).
  ASSERT_TRUE(t.insert_breakpoint(BreakKind::kSoftware, kSvc3 + 4));
  expect_stop(t, g.m(), Resume::kContinue, {Reason::kCallEntry, 16, kSvc3, 5}, "third entry");
  expect_stop(t, g.m(), Resume::kContinue, {Reason::kCallReturn, 16, kSvc3 + 4, 6}, "third return");
  // Back from the return: the entry, then the step-made gettid's nothing,
  // then the first call's points.
  expect_stop(t, g.m(), Resume::kReverseContinue, {Reason::kCallEntry, 16, kSvc3, 5}, "back: third entry");
  expect_stop(t, g.m(), Resume::kReverseContinue, {Reason::kCallReturn, 17, kSvc2 + 4, 4}, "back: gettid's return");
  expect_stop(t, g.m(), Resume::kReverseContinue, {Reason::kCallEntry, 17, kSvc2, 3}, "back: gettid's entry");
  expect_stop(t, g.m(), Resume::kReverseStep, {Reason::kSignal, 0, kSvc2 - 4, 2}, "reverse-step: no stop of a call");
  // Forward from the past: the breakpoint after the return is reached once
  // the return has been reported there.
  expect_stop(t, g.m(), Resume::kContinue, {Reason::kCallEntry, 17, kSvc2, 3}, "forward: gettid's entry");
  ASSERT_TRUE(t.set_call_catch({}));
  expect_stop(t, g.m(), Resume::kContinue, {Reason::kSoftwareBreak, 0, kSvc3 + 4, 6}, "catch off: the breakpoint");
  ASSERT_TRUE(t.set_call_catch(only({16})));
  expect_stop(t, g.m(), Resume::kReverseContinue, {Reason::kCallReturn, 16, kSvc3 + 4, 6},
              "back from the breakpoint: the return at the same count");
  expect_stop(t, g.m(), Resume::kReverseContinue, {Reason::kCallEntry, 16, kSvc3, 5}, "then the entry");
}

// A caught console read that waits for input: Ctrl-C there is a SIGINT
// stop, and the read made once the input comes is the return stop.
struct Interrupting : debug::ResumeControl {
  int fd = -1;  // readable: the debugger sent something
  bool on = false;
  bool interrupt_requested() override { return on; }
  int wake_fd() const override { return fd; }
};

TEST(CatchTarget, AnInterruptWhileACaughtReadWaitsKeepsItsReturn) {
  int input[2], wake[2];
  ASSERT_EQ(pipe(input), 0);
  ASSERT_EQ(pipe(wake), 0);
  const Engine saved = Cpu::default_engine();
  Cpu::set_default_engine(Engine::kDynarmic);
  {
    Options o = default_options();
    o.console.input_fd = input[0];
    Machine m(o);
    // sub x1, sp, #64; mov x2, #8; mov x0, #0; mov x8, #0; svc (read);
    // mov x0, #0; mov x8, #11; svc (_exit).
    ASSERT_EQ(m.load(tiny_elf({0xd10103e1u, 0xd2800102u, 0xd2800000u, 0xd2800008u, 0xd4000001u, 0xd2800000u,
                               0xd2800168u, 0xd4000001u})),
              "");
    const uint64_t svc = kLoadAddress + 0x10;
    MachineTarget t(m, size_t{1} << 20, 2);
    ASSERT_TRUE(t.set_call_catch(only({0})));
    Interrupting ctl;
    ctl.fd = wake[0];
    StopEvent e = t.resume(Resume::kContinue, ctl);
    ASSERT_EQ(show(e.reason), "entry");
    EXPECT_EQ(m.pc(), svc);
    // The read waits; the debugger interrupts it.
    ASSERT_EQ(write(wake[1], "\x03", 1), 1);
    ctl.on = true;
    e = t.resume(Resume::kContinue, ctl);
    ASSERT_EQ(show(e.reason), "signal");
    EXPECT_EQ(e.signal, debug::Signal::kInt);
    EXPECT_TRUE(m.in_pending_read());
    // Input comes; the next continue makes the read and stops at its return.
    char drain;
    ASSERT_EQ(read(wake[0], &drain, 1), 1);
    ctl.on = false;
    ASSERT_EQ(write(input[1], "ls\n", 3), 3);
    e = t.resume(Resume::kContinue, ctl);
    ASSERT_EQ(show(e.reason), "return");
    EXPECT_EQ(e.call, 0u);
    EXPECT_EQ(m.pc(), svc + 4);
    EXPECT_EQ(m.reg(0), 3u);
    EXPECT_EQ(show(t.resume(Resume::kContinue, ctl).reason), "exited");
  }
  Cpu::set_default_engine(saved);
  for (int fd : {input[0], input[1], wake[0], wake[1]}) close(fd);
}

// The stub's packet, raw, against the target over the machine: what each
// form of QCatchSyscalls answers and what the run then reports.
class NoBytes : public debug::Transport {
 public:
  size_t read(uint8_t*, size_t) override { return 0; }
  size_t read_nowait(uint8_t*, size_t) override { return 0; }
  void write(std::string_view) override {}
};

struct PacketCase {
  const char* name;
  std::vector<std::pair<std::string, std::string>> exchange;  // packet, reply
};

const PacketCase kPackets[] = {
    {"a list: entry then return, hex numbers, the uncaught passed",
     {{"QCatchSyscalls:1;11;b", "OK"},
      {"c", "T05syscall_entry:11;thread:1;20:0c00002000000000;"},
      {"c", "T05syscall_return:11;thread:1;20:1000002000000000;"},
      {"c", "T05syscall_entry:b;thread:1;20:2800002000000000;"},
      {"c", "W00"}}},
    {"every call",
     {{"QCatchSyscalls:1", "OK"},
      {"c", "T05syscall_entry:10;thread:1;20:0400002000000000;"},
      {"c", "T05syscall_return:10;thread:1;20:0800002000000000;"},
      {"c", "T05syscall_entry:11;thread:1;20:0c00002000000000;"}}},
    {"a number no call has stops its trap, answered -38",
     {{"QCatchSyscalls:1;c8", "OK"},
      {"c", "T05syscall_entry:c8;thread:1;20:1c00002000000000;"},
      {"c", "T05syscall_return:c8;thread:1;20:2000002000000000;"},
      {"p0", "daffffffffffffff"}}},
    {"malformed forms are refused and leave the catch as it was",
     {{"QCatchSyscalls:1;11", "OK"},
      {"QCatchSyscalls:", "E01"},
      {"QCatchSyscalls:2", "E01"},
      {"QCatchSyscalls:1;", "E01"},
      {"QCatchSyscalls:1;11;", "E01"},
      {"QCatchSyscalls:1;;11", "E01"},
      {"QCatchSyscalls:1;zz", "E01"},
      {"QCatchSyscalls:1,10", "E01"},
      {"QCatchSyscalls:0;10", "E01"},
      {"QCatchSyscalls:10", "E01"},
      {"QCatchSyscalls:1;12345678901234567", "E01"},
      {"c", "T05syscall_entry:11;thread:1;20:0c00002000000000;"}}},
    {"off", {{"QCatchSyscalls:1", "OK"}, {"QCatchSyscalls:0", "OK"}, {"c", "W00"}}},
    {"off at an entry: the call is made, no return stop",
     {{"QCatchSyscalls:1;10", "OK"},
      {"c", "T05syscall_entry:10;thread:1;20:0400002000000000;"},
      {"QCatchSyscalls:0", "OK"},
      {"c", "W00"}}},
    {"a step from an entry makes the call and is a plain step",
     {{"QCatchSyscalls:1;10", "OK"},
      {"c", "T05syscall_entry:10;thread:1;20:0400002000000000;"},
      {"s", "T05thread:1;20:0800002000000000;"},
      {"c", "T05syscall_entry:10;thread:1;20:1400002000000000;"}}},
    {"backward: return, then entry, then the one before",
     {{"QCatchSyscalls:1;10", "OK"},
      {"c", "T05syscall_entry:10;thread:1;20:0400002000000000;"},
      {"c", "T05syscall_return:10;thread:1;20:0800002000000000;"},
      {"c", "T05syscall_entry:10;thread:1;20:1400002000000000;"},
      {"c", "T05syscall_return:10;thread:1;20:1800002000000000;"},
      {"bc", "T05syscall_entry:10;thread:1;20:1400002000000000;"},
      {"bc", "T05syscall_return:10;thread:1;20:0800002000000000;"},
      {"bc", "T05syscall_entry:10;thread:1;20:0400002000000000;"},
      {"bc", "T05replaylog:begin;thread:1;20:0000002000000000;"}}},
};

TEST(CatchPackets, EachFormAndWhatTheRunReports) {
  for (const PacketCase& c : kPackets) {
    SCOPED_TRACE(c.name);
    Guest g;
    MachineTarget t(g.m(), size_t{1} << 20, 2);
    NoBytes bytes;
    debug::RspSession session(t, bytes);
    for (const auto& [packet, reply] : c.exchange) EXPECT_EQ(session.handle(packet), reply) << packet;
  }
}

TEST(CatchPackets, OnlyATargetThatCatchesAdvertisesIt) {
  Guest g;
  MachineTarget t(g.m());
  NoBytes bytes;
  debug::RspSession session(t, bytes);
  EXPECT_NE(session.handle("qSupported:swbreak+").find(";QCatchSyscalls+"), std::string::npos);
  // One that cannot leaves the packet unknown, as GDB reads an empty reply.
  debug::FakeTarget fake;
  debug::RspSession other(fake, bytes);
  EXPECT_EQ(other.handle("qSupported").find("QCatchSyscalls"), std::string::npos);
  EXPECT_EQ(other.handle("QCatchSyscalls:1"), "");
}

// What the target is given: the list sorted, each number once.
TEST(CatchPackets, TheListAsTheTargetGetsIt) {
  debug::FakeTarget t;
  t.catch_calls = true;
  NoBytes bytes;
  debug::RspSession session(t, bytes);
  const std::pair<const char*, const char*> rows[] = {
      {"QCatchSyscalls:1;b;11;b;0", "catch 0 b 11"},
      {"QCatchSyscalls:1;FFFFFFFFFFFFFFFF", "catch ffffffffffffffff"},
      {"QCatchSyscalls:1", "catch all"},
      {"QCatchSyscalls:0", "catch off"},
  };
  for (const auto& [packet, logged] : rows) {
    t.log.clear();
    EXPECT_EQ(session.handle(packet), "OK") << packet;
    ASSERT_EQ(t.log.size(), 1u) << packet;
    EXPECT_EQ(t.log[0], logged) << packet;
  }
  t.log.clear();
  EXPECT_EQ(session.handle("QCatchSyscalls:1;5;"), "E01");
  EXPECT_TRUE(t.log.empty()) << "a refused packet reached the target";
}

// gdb-multiarch on the shell through the data directory make gdb uses.
constexpr const char* kGdb = "/usr/bin/gdb-multiarch";

// Waits (a minute at most) for the tool's line saying where it listens.
bool wait_listening(pid_t tool, const std::string& err, std::string& why) {
  for (int i = 0; i < 6000; ++i) {
    if (slurp(err).find("vexo-sim: gdb: listening on unix:") != std::string::npos) return true;
    int st = 0;
    if (waitpid(tool, &st, WNOHANG) == tool) {
      why = "the tool exited before it listened; its standard error:\n" + slurp(err);
      return false;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  why = "the tool did not say it listens within a minute; its standard error:\n" + slurp(err);
  return false;
}

struct GdbCase {
  const char* name;
  bool replay;                      // a record of the run, replayed under the debugger
  std::vector<std::string> gdb;     // commands after connecting
  std::vector<std::string> expect;  // in GDB's output, in this order
  std::function<void(const std::string& gdb_out)> check = {};
};

// "detbench det 2" reads the det pipeline 16 times (det_read, 35); the
// console read (read, 0) and mem_pin (43) come before, each once.
const std::vector<std::string> kDetReadBackAndForth = {"catch syscall det_read",
                                                       "set debug remote 1",
                                                       "continue",
                                                       "set debug remote 0",
                                                       "p $x8",
                                                       "x/i $pc",
                                                       "continue",
                                                       "x/i $pc - 4",
                                                       "continue",
                                                       "continue",
                                                       "reverse-continue",
                                                       "reverse-continue",
                                                       "reverse-continue",
                                                       "delete",
                                                       "continue"};
const std::vector<std::string> kDetReadSeen = {
    "Catchpoint 1 (syscall 'det_read' [35])", "Catchpoint 1 (call to syscall det_read)", "$1 = 35", "svc\t#0",
    "Catchpoint 1 (returned from syscall det_read)", "svc\t#0", "Catchpoint 1 (call to syscall det_read)",
    "Catchpoint 1 (returned from syscall det_read)",
    // Back: the second call's entry, the first's return, its entry.
    "Catchpoint 1 (call to syscall det_read)", "Catchpoint 1 (returned from syscall det_read)",
    "Catchpoint 1 (call to syscall det_read)", "exited normally"};

void wire_has_entry(const std::string& out) {
  EXPECT_TRUE(std::regex_search(out, std::regex("T05syscall_entry:23;thread:p1\\.1;20:[0-9a-f]{16};"))) << out;
}

const GdbCase kGdbCases[] = {
    {"det_read: entry and return, forward and back", false, kDetReadBackAndForth, kDetReadSeen, wire_has_entry},
    {"det_read in a replay", true, kDetReadBackAndForth, kDetReadSeen, wire_has_entry},
    {"every call, by the VEXO names",
     false,
     {"catch syscall", "continue", "continue", "delete", "continue"},
     {"Catchpoint 1 (any syscall)", "Catchpoint 1 (call to syscall write)",
      "Catchpoint 1 (returned from syscall write)", "exited normally"}},
    {"a list: the console read and mem_pin, nothing between",
     false,
     {"catch syscall read mem_pin", "continue", "continue", "continue", "continue", "reverse-continue", "delete",
      "continue"},
     {"Catchpoint 1 (syscalls 'read' [0] 'mem_pin' [43])", "Catchpoint 1 (call to syscall read)",
      "Catchpoint 1 (returned from syscall read)", "Catchpoint 1 (call to syscall mem_pin)",
      "Catchpoint 1 (returned from syscall mem_pin)", "Catchpoint 1 (call to syscall mem_pin)", "exited normally"},
     [](const std::string& out) {
       EXPECT_EQ(out.find("det_ctl"), std::string::npos) << "stopped at an uncaught call:\n" << out;
     }},
    {"a breakpoint first, a step from an entry makes the call, catches while a watchpoint is set",
     false,
     {"break cmd_detbench", "catch syscall det_read", "continue", "continue", "stepi", "x/i $pc - 4", "continue",
      "watch samples[1]", "continue", "continue", "delete", "continue"},
     {"Breakpoint 1, cmd_detbench", "Catchpoint 2 (call to syscall det_read)", "svc\t#0",
      "Catchpoint 2 (call to syscall det_read)", "Hardware watchpoint 3: samples[1]",
      "Catchpoint 2 (returned from syscall det_read)", "Catchpoint 2 (call to syscall det_read)", "exited normally"},
     [](const std::string& out) {
       // The step stopped after the svc as a step: no return stop before
       // the next entry.
       const size_t first = out.find("(call to syscall"), second = out.find("(call to syscall", first + 1);
       ASSERT_NE(second, std::string::npos) << out;
       EXPECT_EQ(out.substr(first, second - first).find("returned from"), std::string::npos) << out;
     }},
    {"a number, named from the file",
     false,
     {"catch syscall 43", "continue", "info registers x8", "delete", "continue"},
     {"Catchpoint 1 (syscall 'mem_pin' [43])", "Catchpoint 1 (call to syscall mem_pin)", "x8             0x2b",
      "exited normally"}},
};

class CatchGdb : public ::testing::TestWithParam<GdbCase> {};

TEST_P(CatchGdb, Runs) {
  if (access(kGdb, X_OK) != 0) GTEST_SKIP() << "gdb-multiarch is not installed (make deps installs it)";
  const GdbCase& c = GetParam();
  TempTree dir;
  const std::string d = dir.path(), data = d + "/data", input = "detbench det 2\n";
  // The data directory as make gdb makes it.
  const pid_t made = spawn({"/bin/sh", std::string(VEXO_SOURCE_DIR) + "/tools/gdb/data-dir.sh", data,
                            std::string(VEXO_SOURCE_DIR) + "/abi/calls.def"},
                           -1, d + "/dd.out", d + "/dd.err");
  ASSERT_GT(made, 0);
  ASSERT_EQ(reap(made), 0) << slurp(d + "/dd.err");
  ASSERT_NE(slurp(data + "/syscalls/aarch64-linux.xml").find("<syscall name=\"det_read\" number=\"35\"/>"),
            std::string::npos);

  std::vector<std::string> tool{VEXO_SIM_TOOL};
  std::string plain_out;
  if (c.replay) {
    const ToolResult r = run_tool({"--record", d + "/rec", VEXO_SHELL_ELF}, input);
    ASSERT_EQ(r.status, 0) << r.err;
    plain_out = r.out;
    tool.insert(tool.end(), {"--replay", d + "/rec"});
  } else {
    plain_out = run_tool({VEXO_SHELL_ELF}, input).out;
  }
  // Live, the input is there from the start; a replay reads the record.
  std::ofstream(d + "/in") << (c.replay ? "" : input);
  SocketDir sockets;
  ASSERT_FALSE(sockets.path().empty()) << "mkdtemp in /tmp: " << strerror(errno);
  const std::string sock = sockets.path() + "/gdb.sock";
  tool.insert(tool.end(), {"--gdb", "unix:" + sock, VEXO_SHELL_ELF});
  const pid_t sim = spawn(tool, d + "/in", d + "/out", d + "/err");
  ASSERT_GT(sim, 0);
  std::string why;
  if (!wait_listening(sim, d + "/err", why)) {
    kill(sim, SIGKILL);
    waitpid(sim, nullptr, 0);
    FAIL() << why;
  }
  std::vector<std::string> words{kGdb, "-batch", "-nx", "-data-directory", data, "-ex", "target remote " + sock};
  for (const std::string& cmd : c.gdb) words.insert(words.end(), {"-ex", cmd});
  words.push_back(VEXO_SHELL_DEBUG_ELF);
  const pid_t gdb = spawn(words, -1, d + "/gdb", d + "/gdb.err");
  ASSERT_GT(gdb, 0);
  const int gdb_status = reap(gdb), sim_status = reap(sim);
  const std::string out = slurp(d + "/gdb");
  EXPECT_EQ(gdb_status, 0) << out;
  EXPECT_EQ(sim_status, 0) << slurp(d + "/err");
  size_t at = 0;
  for (const std::string& e : c.expect) {
    const size_t found = out.find(e, at);
    ASSERT_NE(found, std::string::npos) << "no \"" << e << "\" after offset " << at << " in:\n" << out;
    at = found + e.size();
  }
  if (c.check) c.check(slurp(d + "/gdb.err") + out);
  // Going back and forth wrote each console byte once.
  EXPECT_EQ(slurp(d + "/out"), plain_out);
}

INSTANTIATE_TEST_SUITE_P(Gdb, CatchGdb, ::testing::ValuesIn(kGdbCases),
                         [](const auto& info) { return "s" + std::to_string(info.index); });

}  // namespace
}  // namespace vexo::test
