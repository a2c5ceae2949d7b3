// The kernel model's own contract: unknown calls, bad guest pointers,
// faults, the budget, the trace and injection on the command line.
// ctest: unicorn-when-sanitized
#include <gtest/gtest.h>

#include <fstream>

#include "sim/kernel/elf.h"
#include "tests/calls.h"
#include "tests/elf_image.h"
#include "tests/harness.h"
#include "tests/tool_process.h"

namespace vexo::test {
namespace {

TEST(Calls, UnknownNumbersAndBadPointers) {
  Machine m(default_options());
  ASSERT_EQ(m.load(shell_image()), "");
  const uint64_t unmapped = 0x10;
  const struct {
    uint64_t num;
    std::array<uint64_t, 6> x;
    int64_t want;
  } cases[] = {
      {12, {}, -38},
      {21, {}, -38},
      {25, {}, -38},
      {44, {}, -38},
      {1000, {}, -38},
      {~0ull, {}, -38},
      {call::fork, {}, -38},                 // one process
      {call::write, {1, unmapped, 5}, -14},  // from nowhere
      {call::read, {0, unmapped, 5}, -14},   // into nowhere
      {call::write, {1, unmapped, 0}, 0},    // a length of 0 touches nothing
      {call::uname, {unmapped}, -14},
      {call::det_stats, {unmapped}, -14},
      {call::clock_gettime, {1, unmapped}, -14},
      {call::clock_gettime, {7, Machine::kStackTop - 64}, -22},
      {call::getcwd, {unmapped, 128}, -14},
      {call::chdir, {unmapped}, -14},
      {call::getpid, {}, 1},
      {call::setuid, {5}, -1},  // to another user
  };
  for (const auto& c : cases) {
    Call call;
    call.num = c.num;
    std::copy(c.x.begin(), c.x.end(), call.x);
    EXPECT_EQ(m.syscall(call), c.want) << "call " << c.num;
  }
}

TEST(Guest, FaultsAndBudget) {
  // ldr x0, [xzr-ish]: load from address 8 (unmapped): mov x1, #8; ldr x0, [x1]
  ElfImage b;
  b.code = {0xd2800101, 0xf9400020};
  Machine m(default_options());
  ASSERT_EQ(m.load(b.build()), "");
  RunResult r = m.run();
  EXPECT_EQ(r.stop, Stop::kFault);
  EXPECT_EQ(r.message, "guest fault: read of 8 bytes at 0x8 (unmapped or unreadable) at pc 0x20000004");

  // A fault stops the guest at once: the write later in the same block of
  // straight-line code never happens.
  ElfImage then_write;
  then_write.code = {0xd2800101, 0xf9400020, 0xd2800020, 0xd2800028, 0xd4000001};
  Machine m1(default_options());
  ASSERT_EQ(m1.load(then_write.build()), "");
  r = m1.run();
  EXPECT_EQ(r.stop, Stop::kFault);
  EXPECT_EQ(r.message, "guest fault: read of 8 bytes at 0x8 (unmapped or unreadable) at pc 0x20000004");
  EXPECT_TRUE(m1.trace().empty());

  // Bit 63 of a data address is an address bit like any other, not a mark
  // of an instruction fetch: a load from it faults.
  ElfImage high;
  high.code = {0xd2e00001 | (0x8000 << 5), 0xf9400020};  // mov x1, #1<<63; ldr x0, [x1]
  Machine m3(default_options());
  ASSERT_EQ(m3.load(high.build()), "");
  r = m3.run();
  EXPECT_EQ(r.stop, Stop::kFault);
  EXPECT_EQ(r.message, "guest fault: read of 8 bytes at 0x8000000000000000 (unmapped or unreadable) at pc 0x20000004");

  ElfImage spin;
  spin.code = {0x14000000};  // b .
  Options o = default_options();
  o.max_insns = 10000;
  Machine m2(o);
  ASSERT_EQ(m2.load(spin.build()), "");
  r = m2.run();
  EXPECT_EQ(r.stop, Stop::kBudget);
  EXPECT_EQ(r.message.rfind("instruction budget of 10000 exhausted at pc 0x20000000", 0), 0u) << r.message;
}

// Code whose page was unmapped is not run again from the engine's cache of
// translated code: the loop's second pass faults where it resumes.
TEST(Guest, UnmappedCodeFaults) {
  ElfImage b;
  b.code = {
      0xd2800001,  // 00 mov x1, #0          first pass: munmap of length 0 fails
      0xd2a40000,  // 04 mov x0, #0x20000000
      0xd2800128,  // 08 mov x8, #9 (munmap)
      0xd4000001,  // 0c svc #0
      0xb5000061,  // 10 cbnz x1, 1c
      0xd2820001,  // 14 mov x1, #4096      second pass unmaps the code
      0x17fffffb,  // 18 b 04
      0xd503201f,  // 1c nop
  };
  Machine m(default_options());
  ASSERT_EQ(m.load(b.build()), "");
  RunResult r = m.run();
  EXPECT_EQ(r.stop, Stop::kFault);
  EXPECT_EQ(r.message, "guest fault: instruction fetch from a non-executable address at pc 0x20000010");
}

// The virtual counter counts retired instructions: two reads a known
// number of instructions apart differ by exactly that.
TEST(Guest, VirtualCounter) {
  ElfImage b;
  // mrs x1, cntvct_el0; nop; nop; mrs x2, cntvct_el0; mov x8, #11; svc #0
  b.code = {0xd53be041, 0xd503201f, 0xd503201f, 0xd53be042, 0xd2800168, 0xd4000001};
  for (int i = 0; i < 2; ++i) {
    Machine m(default_options());
    ASSERT_EQ(m.load(b.build()), "");
    EXPECT_EQ(m.run().stop, Stop::kExit);
    EXPECT_EQ(m.reg(2) - m.reg(1), 3u);
    EXPECT_EQ(m.reg(1), 0u);
  }
}

// --- the tool --------------------------------------------------------------

TEST(Tool, RunsTheShell) {
  TempTree t;
  const std::string elf = VEXO_SHELL_ELF;
  ToolResult r = run_tool({"--root", t.path(), elf}, "help\nHelp\n\n  help  \n");
  EXPECT_EQ(r.status, 0);
  const std::string help =
      "commands: uname ls cd clear mkdir cat less shutdown pwd detstat detreset detmode detburst detbench abimem "
      "abiiso help\nls flags: -a -A -l -h\n";
  EXPECT_EQ(r.out, kBanner + help + "# unknown command\n# # " + help + "# ");
  EXPECT_EQ(r.err, "");

  // One line per read: the second line of the input is not lost.
  r = run_tool({"--root", t.path(), elf}, "uname\nshutdown\n");
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, kBanner + "VEXO\n# ");

  r = run_tool({"--root", t.path(), "--inject", "reboot=-22", elf}, "shutdown\n");
  EXPECT_EQ(r.out, kBanner + "shutdown failed\n# ");
  EXPECT_EQ(r.status, 0);

  r = run_tool({"--root", t.path(), "--max-insns", "5000", "--inject", "read=0", elf});
  EXPECT_EQ(r.status, 4);
  EXPECT_EQ(r.err.rfind("vexo-sim: instruction budget of 5000 exhausted", 0), 0u) << r.err;
}

TEST(Tool, TraceFile) {
  TempTree t;
  const std::string trace = t.path() + "/trace.jsonl";
  ToolResult r = run_tool({"--root", t.path(), "--trace", trace, "--inject", "getpid=7", VEXO_SHELL_ELF}, "uname\n");
  EXPECT_EQ(r.status, 0);
  std::ifstream f(trace);
  std::vector<std::string> lines;
  for (std::string l; std::getline(f, l);) lines.push_back(l);
  ASSERT_GE(lines.size(), 4u);
  EXPECT_EQ(lines[0].rfind("{\"num\":1,\"name\":\"write\",\"x\":[1,", 0), 0u) << lines[0];
  EXPECT_NE(lines[0].find(",15,0,0,0],\"ret\":15,"), std::string::npos) << lines[0];
  EXPECT_NE(lines[3].find("\"name\":\"read\""), std::string::npos) << lines[3];
  bool saw_uname = false;
  for (const std::string& l : lines) saw_uname |= l.find("\"name\":\"uname\"") != std::string::npos;
  EXPECT_TRUE(saw_uname);
}

}  // namespace
}  // namespace vexo::test
