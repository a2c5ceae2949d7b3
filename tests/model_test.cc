// The kernel model's own contract: the executable form it accepts, the
// refusals of vexo-sim, unknown calls, bad guest pointers, faults, the
// budget, the trace and injection on the command line.
// ctest: unicorn-when-sanitized
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <cstring>
#include <fstream>
#include <sstream>

#include "sim/kernel/elf.h"
#include "tests/harness.h"

namespace vexo::test {
namespace {

// A minimal ELF64 image: a header, `phnum` program headers and `code`.
struct ElfBuilder {
  uint16_t type = 2, machine = 183;
  uint8_t cls = 2, data = 1;
  std::vector<std::array<uint64_t, 4>> loads{{kLoadAddress, 0, 0, 0}};  // vaddr, -, filesz, memsz
  std::vector<uint32_t> extra_types;                                    // further program headers of these types
  int64_t entry_delta = 0;
  std::vector<uint32_t> code{0xd4000001, 0x14000000};  // svc #0; b .

  std::vector<uint8_t> build() const {
    const size_t nph = loads.size() + extra_types.size();
    const uint64_t code_off = 64 + 56 * nph;
    std::vector<uint8_t> img(code_off + 4 * code.size());
    auto put = [&](size_t off, uint64_t v, int n) { std::memcpy(&img[off], &v, n); };
    std::memcpy(img.data(),
                "\x7f"
                "ELF",
                4);
    img[4] = cls;
    img[5] = data;
    img[6] = 1;
    put(16, type, 2);
    put(18, machine, 2);
    put(20, 1, 4);
    put(24, kLoadAddress + entry_delta, 8);
    put(32, 64, 8);
    put(52, 64, 2);
    put(54, 56, 2);
    put(56, nph, 2);
    size_t ph = 64;
    for (const auto& l : loads) {
      put(ph, 1, 4);
      put(ph + 4, 7, 4);
      put(ph + 8, code_off, 8);
      put(ph + 16, l[0], 8);
      put(ph + 32, l[2] ? l[2] : 4 * code.size(), 8);
      put(ph + 40, l[3] ? l[3] : 4 * code.size(), 8);
      ph += 56;
    }
    for (uint32_t t : extra_types) {
      put(ph, t, 4);
      ph += 56;
    }
    std::memcpy(&img[code_off], code.data(), 4 * code.size());
    return img;
  }
};

TEST(Loader, AcceptsTheShellAndAMinimalImage) {
  ElfSegment seg;
  EXPECT_EQ(check_elf(shell_image(), seg), "");
  EXPECT_EQ(seg.vaddr, kLoadAddress);
  EXPECT_EQ(check_elf(ElfBuilder{}.build(), seg), "");
}

TEST(Loader, Refusals) {
  auto with = [](auto change) {
    ElfBuilder b;
    change(b);
    return b.build();
  };
  std::vector<uint8_t> truncated = shell_image();
  truncated.resize(200);
  std::vector<uint8_t> tiny(shell_image().begin(), shell_image().begin() + 40);
  const struct {
    const char* name;
    std::vector<uint8_t> image;
    const char* message;
  } cases[] = {
      {"empty", {}, "not an ELF file"},
      {"text", {'#', '!', '/', 'b', 'i', 'n'}, "not an ELF file"},
      {"header cut", tiny, "truncated ELF header"},
      {"32-bit", with([](ElfBuilder& b) { b.cls = 1; }), "not a 64-bit ELF (class 1)"},
      {"big-endian", with([](ElfBuilder& b) { b.data = 2; }), "not little-endian"},
      {"x86-64", with([](ElfBuilder& b) { b.machine = 62; }), "not an AArch64 ELF (machine 62)"},
      {"shared object", with([](ElfBuilder& b) { b.type = 3; }), "not an executable (ELF type 3, want ET_EXEC)"},
      {"two segments", with([](ElfBuilder& b) {
         b.loads.push_back({kLoadAddress + 0x10000, 0, 0, 0});
       }),
       "2 loadable segments (want exactly 1)"},
      {"no segment", with([](ElfBuilder& b) {
         b.loads.clear();
         b.extra_types = {6};
       }),
       "0 loadable segments (want exactly 1)"},
      {"interpreter", with([](ElfBuilder& b) { b.extra_types = {3}; }), "has an interpreter (dynamically linked)"},
      {"dynamic", with([](ElfBuilder& b) { b.extra_types = {2}; }), "has a dynamic section"},
      {"wrong address", with([](ElfBuilder& b) { b.loads[0][0] = 0x400000; }), "segment at 0x400000 (want 0x20000000)"},
      {"entry inside", with([](ElfBuilder& b) { b.entry_delta = 4; }),
       "entry point 0x20000004 is not the segment's first byte"},
      {"file size above memory size", with([](ElfBuilder& b) {
         b.loads[0][2] = 16;
         b.loads[0][3] = 8;
       }),
       "segment's file size exceeds its memory size"},
      {"huge segment", with([](ElfBuilder& b) { b.loads[0][3] = uint64_t{1} << 40; }), "segment size out of range"},
      {"segment past the end", with([](ElfBuilder& b) {
         b.loads[0][2] = 4096;
         b.loads[0][3] = 4096;
       }),
       "truncated segment"},
      {"shell cut short", truncated, "truncated segment"},
  };
  for (const auto& c : cases) {
    Machine m(default_options());
    EXPECT_EQ(m.load(c.image), c.message) << c.name;
  }
}

// The entry sees argc at sp, then argv, a null, envp (empty), a null.
TEST(Loader, InitialStack) {
  ElfBuilder b;
  b.code = {0x910003f3, 0xd2800168, 0xd4000001};  // mov x19, sp; mov x8, #11; svc #0
  Options o = default_options();
  o.argv = {"sh", "-x"};
  Machine m(o);
  ASSERT_EQ(m.load(b.build()), "");
  ASSERT_EQ(m.run().stop, Stop::kExit);
  const uint64_t sp = m.reg(19);
  EXPECT_EQ(sp % 16, 0u);
  uint64_t words[5];
  ASSERT_TRUE(m.mem().read(sp, words, sizeof words));
  EXPECT_EQ(words[0], 2u);
  std::string a0, a1;
  EXPECT_EQ(m.mem().read_string(words[1], 64, a0), 0);
  EXPECT_EQ(m.mem().read_string(words[2], 64, a1), 0);
  EXPECT_EQ(a0, "sh");
  EXPECT_EQ(a1, "-x");
  EXPECT_EQ(words[3], 0u);
  EXPECT_EQ(words[4], 0u);
}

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
      {13, {}, -38},               // fork: one process
      {1, {1, unmapped, 5}, -14},  // write from nowhere
      {0, {0, unmapped, 5}, -14},  // read into nowhere
      {1, {1, unmapped, 0}, 0},    // a length of 0 touches nothing
      {19, {unmapped}, -14},       // uname
      {36, {unmapped}, -14},       // det_stats
      {18, {1, unmapped}, -14},    // clock_gettime
      {18, {7, Machine::kStackTop - 64}, -22},
      {33, {unmapped, 128}, -14},  // getcwd
      {32, {unmapped}, -14},       // chdir
      {16, {}, 1},                 // getpid
      {30, {5}, -1},               // setuid to another user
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
  ElfBuilder b;
  b.code = {0xd2800101, 0xf9400020};
  Machine m(default_options());
  ASSERT_EQ(m.load(b.build()), "");
  RunResult r = m.run();
  EXPECT_EQ(r.stop, Stop::kFault);
  EXPECT_EQ(r.message, "guest fault: read of 8 bytes at 0x8 (unmapped or unreadable) at pc 0x20000004");

  // A fault stops the guest at once: the write later in the same block of
  // straight-line code never happens.
  ElfBuilder then_write;
  then_write.code = {0xd2800101, 0xf9400020, 0xd2800020, 0xd2800028, 0xd4000001};
  Machine m1(default_options());
  ASSERT_EQ(m1.load(then_write.build()), "");
  r = m1.run();
  EXPECT_EQ(r.stop, Stop::kFault);
  EXPECT_EQ(r.message, "guest fault: read of 8 bytes at 0x8 (unmapped or unreadable) at pc 0x20000004");
  EXPECT_TRUE(m1.trace().empty());

  // Bit 63 of a data address is an address bit like any other, not a mark
  // of an instruction fetch: a load from it faults.
  ElfBuilder high;
  high.code = {0xd2e00001 | (0x8000 << 5), 0xf9400020};  // mov x1, #1<<63; ldr x0, [x1]
  Machine m3(default_options());
  ASSERT_EQ(m3.load(high.build()), "");
  r = m3.run();
  EXPECT_EQ(r.stop, Stop::kFault);
  EXPECT_EQ(r.message, "guest fault: read of 8 bytes at 0x8000000000000000 (unmapped or unreadable) at pc 0x20000004");

  ElfBuilder spin;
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
  ElfBuilder b;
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
  ElfBuilder b;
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

struct ToolRun {
  int status;
  std::string out, err;
};

ToolRun tool(const std::string& args, const std::string& input = "") {
  TempTree io;
  const std::string in = io.path() + "/in", out = io.path() + "/out", err = io.path() + "/err";
  std::ofstream(in) << input;
  const std::string cmd = std::string(VEXO_SIM_TOOL) + " " + args + " <" + in + " >" + out + " 2>" + err;
  const int st = std::system(cmd.c_str());
  auto slurp = [](const std::string& p) {
    std::ifstream f(p);
    std::stringstream s;
    s << f.rdbuf();
    return s.str();
  };
  return {WIFEXITED(st) ? WEXITSTATUS(st) : -1, slurp(out), slurp(err)};
}

TEST(Tool, RefusesBadExecutables) {
  TempTree t;
  t.file("notes.txt", "not an executable\n");
  ElfBuilder two;
  two.loads.push_back({kLoadAddress + 0x10000, 0, 0, 0});
  const std::vector<uint8_t> img = two.build();
  t.file("two.elf", std::string(img.begin(), img.end()));
  const struct {
    std::string path;
    std::string line;
  } cases[] = {
      {t.path() + "/notes.txt", ": not an ELF file\n"},
      {"/bin/true", ": not an AArch64 ELF (machine 62)\n"},
      {t.path() + "/two.elf", ": 2 loadable segments (want exactly 1)\n"},
      {t.path() + "/missing", ": cannot open: No such file or directory\n"},
  };
  for (const auto& c : cases) {
    ToolRun r = tool("--root " + t.path() + " " + c.path);
    EXPECT_EQ(r.status, 2) << c.path;
    EXPECT_EQ(r.err, "vexo-sim: " + c.path + c.line);
    EXPECT_EQ(r.out, "");
  }
}

TEST(Tool, RunsTheShell) {
  TempTree t;
  const std::string elf = VEXO_SHELL_ELF;
  ToolRun r = tool("--root " + t.path() + " " + elf, "help\nHelp\n\n  help  \n");
  EXPECT_EQ(r.status, 0);
  const std::string help =
      "commands: uname ls cd clear mkdir cat less shutdown pwd detstat detreset detmode detburst detbench abimem "
      "abiiso help\nls flags: -a -A -l -h\n";
  EXPECT_EQ(r.out, kBanner + help + "# unknown command\n# # " + help + "# ");
  EXPECT_EQ(r.err, "");

  // One line per read: the second line of the input is not lost.
  r = tool("--root " + t.path() + " " + elf, "uname\nshutdown\n");
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, kBanner + "VEXO\n# ");

  r = tool("--root " + t.path() + " --inject reboot=-22 " + elf, "shutdown\n");
  EXPECT_EQ(r.out, kBanner + "shutdown failed\n# ");
  EXPECT_EQ(r.status, 0);

  r = tool("--root " + t.path() + " --max-insns 5000 --inject read=0 " + elf);
  EXPECT_EQ(r.status, 4);
  EXPECT_EQ(r.err.rfind("vexo-sim: instruction budget of 5000 exhausted", 0), 0u) << r.err;

  r = tool("--root " + t.path() + " --inject nosuch=1 " + elf);
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "vexo-sim: injection 'nosuch=1': no call named 'nosuch'\n");
}

TEST(Tool, TraceFile) {
  TempTree t;
  const std::string trace = t.path() + "/trace.jsonl";
  ToolRun r = tool("--root " + t.path() + " --trace " + trace + " --inject getpid=7 " + VEXO_SHELL_ELF, "uname\n");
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
