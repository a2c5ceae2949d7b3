// Guest coverage: the blocks recorded are exactly those the guest ran, as
// often as it ran them, with the steps between them; the counts are those
// of a run recorded instruction by instruction; a run records the same
// every time and by every way of turning it on; and recording changes
// neither the console bytes nor the trace.
#include "sim/engine/coverage.h"

#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <sstream>
#include <tuple>

#include "sim/kernel/elf.h"
#include "tests/elf_image.h"
#include "tests/harness.h"

namespace vexo {

// Blocks as a failing check prints them: ADDR+SIZE in hex.
void PrintTo(const Coverage::Block& b, std::ostream* os) {
  *os << std::hex << b.addr << "+" << b.size << std::dec << "x" << b.count;
}
void PrintTo(const Coverage::Edge& e, std::ostream* os) {
  *os << std::hex << e.from << "->" << e.to << std::dec << "x" << e.count;
}

namespace test {
namespace {

using Blocks = std::vector<Coverage::Block>;
using Edges = std::vector<Coverage::Edge>;

// Runs `body` with every engine acquired meanwhile recording into a file
// of its own (Coverage::open, as the tool's --coverage does), and returns
// what the file holds.
std::vector<Coverage::Program> recorded(const std::function<void()>& body, std::string path = "") {
  TempTree t;
  if (path.empty()) path = t.path() + "/run.cov";
  std::string error;
  EXPECT_TRUE(Coverage::open(path, &error)) << error;
  body();
  Coverage::close(path);
  std::vector<Coverage::Program> progs;
  EXPECT_TRUE(Coverage::parse(slurp(path), progs, &error)) << error;
  return progs;
}

// The one program in `progs`, which must be `image`'s.
Coverage::Program program_of(const std::vector<Coverage::Program>& progs, const std::vector<uint8_t>& image) {
  ElfSegment seg;
  EXPECT_EQ(check_elf(image, seg), "");
  EXPECT_EQ(progs.size(), 1u);
  if (progs.size() != 1) return {};
  EXPECT_EQ(progs[0].hash, Coverage::image_hash(image.data() + seg.offset, seg.filesz));
  EXPECT_EQ(progs[0].base, seg.vaddr);
  EXPECT_EQ(progs[0].size, seg.filesz);
  return progs[0];
}
Blocks blocks_of(const std::vector<Coverage::Program>& progs, const std::vector<uint8_t>& image) {
  return program_of(progs, image).blocks;
}

// Blocks at offsets from the load address: {offset, size, count}.
Blocks at(std::vector<std::tuple<uint64_t, uint32_t, uint64_t>> offs) {
  Blocks b;
  for (auto [off, size, n] : offs) b.push_back({kLoadAddress + off, size, n});
  std::sort(b.begin(), b.end());
  return b;
}
// Edges between offsets from the load address: {from, to, count}.
Edges steps(std::vector<std::tuple<uint64_t, uint64_t, uint64_t>> offs) {
  Edges e;
  for (auto [from, to, n] : offs) e.push_back({kLoadAddress + from, kLoadAddress + to, n});
  std::sort(e.begin(), e.end());
  return e;
}

// How often each instruction ran: every instruction of a block ran each
// time the block did.
std::map<uint64_t, uint64_t> per_instruction(const Blocks& blocks) {
  std::map<uint64_t, uint64_t> n;
  for (const auto& b : blocks)
    for (uint64_t a = b.addr; a < b.addr + b.size; a += 4) n[a] += b.count;
  return n;
}

// The target of a conditional branch (b.cond, cbz, cbnz, tbz, tbnz) at
// `pc`, or 0 when `i` is none.
uint64_t cond_target(uint32_t i, uint64_t pc) {
  auto sext = [](uint32_t v, int bits) { return int64_t(uint64_t(v) << (64 - bits)) >> (64 - bits); };
  if ((i & 0xff000010) == 0x54000000 || (i & 0x7e000000) == 0x34000000) return pc + sext((i >> 5) & 0x7ffff, 19) * 4;
  if ((i & 0x7e000000) == 0x36000000) return pc + sext((i >> 5) & 0x3fff, 14) * 4;
  return 0;
}

// Per conditional branch: {times taken, times not taken}, from the edges
// out of the block it ends.
std::map<uint64_t, std::pair<uint64_t, uint64_t>> branches(const Coverage::Program& p,
                                                           const std::function<uint32_t(uint64_t)>& insn) {
  std::map<uint64_t, std::pair<uint64_t, uint64_t>> out;
  for (const auto& e : p.edges) {
    const uint64_t at = e.from - 4;
    const uint64_t target = cond_target(insn(at), at);
    if (!target) continue;
    if (e.to == target) out[at].first += e.count;
    if (e.to == e.from) out[at].second += e.count;
  }
  return out;
}

TEST(Coverage, RecordsExactlyTheBlocksRun) {
  const struct {
    const char* name;
    std::vector<uint32_t> code;
    Stop stop;
    Blocks want;
    Edges want_edges;
    uint64_t max_insns = 0;  // the budget, when the case has one
  } cases[] = {
      // The loop's body is entered at 0c on the first pass and at 08 on
      // the second: two blocks ending at the same branch.
      {"a block entered at two addresses",
       {
           0xd2800001,  // 00 mov x1, #0
           0x14000002,  // 04 b 0c
           0x91001021,  // 08 add x1, x1, #4
           0x91000421,  // 0c add x1, x1, #1
           0xf100043f,  // 10 cmp x1, #1
           0x54ffffa0,  // 14 b.eq 08
           0xd2800000,  // 18 mov x0, #0
           0xd2800168,  // 1c mov x8, #11 (_exit)
           0xd4000001,  // 20 svc #0
           0x14000000,  // 24 b .       (never run)
       },
       Stop::kExit,
       at({{0x00, 8, 1}, {0x0c, 12, 1}, {0x08, 16, 1}, {0x18, 12, 1}}),
       // The b.eq at 14 (blocks ending at 18): taken once to 08, not taken
       // once (on to 18).
       steps({{0x08, 0x0c, 1}, {0x18, 0x08, 1}, {0x18, 0x18, 1}})},
      // A loop run three times: its body's block counts twice after the
      // first pass, which entered it from the top.
      {"a loop",
       {
           0xd2800061,  // 00 mov x1, #3
           0xf1000421,  // 04 subs x1, x1, #1
           0x54ffffe1,  // 08 b.ne 04
           0xd2800000,  // 0c mov x0, #0
           0xd2800168,  // 10 mov x8, #11 (_exit)
           0xd4000001,  // 14 svc #0
       },
       Stop::kExit,
       at({{0x00, 12, 1}, {0x04, 8, 2}, {0x0c, 12, 1}}),
       steps({{0x0c, 0x04, 2}, {0x0c, 0x0c, 1}})},
      // The same loop stopped by a budget of five instructions, as the
      // third pass begins: the block it would run is not counted, the
      // branch taken into it is.
      {"a budget ends at a block's start",
       {0xd2800061, 0xf1000421, 0x54ffffe1, 0xd2800000, 0xd2800168, 0xd4000001},
       Stop::kBudget,
       at({{0x00, 12, 1}, {0x04, 8, 1}}),
       steps({{0x0c, 0x04, 2}}),
       5},
      // A budget of four ends inside the loop's body, after its subs.
      {"a budget ends inside a block",
       {0xd2800061, 0xf1000421, 0x54ffffe1, 0xd2800000, 0xd2800168, 0xd4000001},
       Stop::kBudget,
       at({{0x00, 12, 1}, {0x04, 4, 1}}),
       steps({{0x0c, 0x04, 1}}),
       4},
      // A load that faults ends its block before it; nothing after runs.
      {"a data fault inside a block",
       {0xd2800101, 0xd2800122, 0xf9400020, 0xd2800020, 0xd2800168, 0xd4000001},  // mov, mov, ldr x0, [x1=8], ...
       Stop::kFault,
       at({{0x00, 8, 1}}),
       {}},
      {"an undefined instruction inside a block",
       {0xd2800101, 0xd2800122, 0x00000000, 0xd2800168, 0xd4000001},  // mov, mov, udf #0, ...
       Stop::kFault,
       at({{0x00, 8, 1}}),
       {}},
      {"a breakpoint inside a block",
       {0xd2800101, 0xd4200000, 0xd2800168, 0xd4000001},  // mov, brk #0, ...
       Stop::kFault,
       at({{0x00, 4, 1}}),
       {}},
      // A branch to an address with no code: its block ran to the end.
      {"a branch to unmapped code",
       {0xd2800201, 0xd503201f, 0xd61f0020},  // mov x1, #16; nop; br x1
       Stop::kFault,
       at({{0x00, 12, 1}}),
       {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::vector<uint8_t> image = tiny_elf(c.code);
    RunResult r;
    const auto progs = recorded([&] {
      Options o = default_options();
      if (c.max_insns) o.max_insns = c.max_insns;
      Machine m(o);
      ASSERT_EQ(m.load(image), "");
      r = m.run();
    });
    EXPECT_EQ(r.stop, c.stop) << r.message;
    const Coverage::Program p = program_of(progs, image);
    EXPECT_EQ(p.blocks, c.want);
    EXPECT_EQ(p.edges, c.want_edges);

    // Recorded instruction by instruction: the same counts, and the same
    // ways of the branch.
    Coverage::set_stepping(true);
    const auto stepped = recorded([&] {
      Options o = default_options();
      if (c.max_insns) o.max_insns = c.max_insns;
      Machine m(o);
      ASSERT_EQ(m.load(image), "");
      EXPECT_EQ(m.run().stop, c.stop);
    });
    Coverage::set_stepping(false);
    const Coverage::Program q = program_of(stepped, image);
    EXPECT_EQ(per_instruction(q.blocks), per_instruction(p.blocks));
    auto insn = [&](uint64_t a) {
      return a >= kLoadAddress && a - kLoadAddress < 4 * c.code.size() ? c.code[(a - kLoadAddress) / 4] : 0u;
    };
    EXPECT_EQ(branches(q, insn), branches(p, insn));
  }
}

const char* const kScript = "help\nuname\nnosuch\ndetstat\nabimem\nshutdown\n";

// The same shell run, recorded again on the engine now warm, and recorded
// by the environment variable in a process of the tool: the same blocks.
void expect_same(const Coverage::Program& a, const Coverage::Program& b) {
  EXPECT_EQ(a.blocks, b.blocks);
  EXPECT_EQ(a.edges, b.edges);
}

TEST(Coverage, SameBlocksEveryRunAndEveryWay) {
  Coverage::Program first_run, second_run;
  for (Coverage::Program* p : {&first_run, &second_run}) {
    test::Run run;
    *p = program_of(recorded([&] { run = run_lines(kScript); }), shell_image());
    EXPECT_EQ(run.result.stop, Stop::kPowerOff) << run.result.message;
  }
  const Blocks& first = first_run.blocks;
  EXPECT_GT(first.size(), 100u);
  EXPECT_GT(first_run.edges.size(), first.size() / 2);
  // Some block ran more than once (the shell reads its line a byte at a
  // time, at least).
  EXPECT_TRUE(std::any_of(first.begin(), first.end(), [](const Coverage::Block& b) { return b.count > 1; }));
  expect_same(first_run, second_run);
  // The entry block: _start up to its call of main.
  EXPECT_TRUE(std::any_of(first.begin(), first.end(), [](const Coverage::Block& b) { return b.addr == kLoadAddress; }));

  TempTree t;
  std::ofstream(t.path() + "/in") << kScript;
  std::filesystem::create_directory(t.path() + "/cov");
  const std::string cmd = "VEXO_COVERAGE_DIR=" + t.path() + "/cov " + VEXO_SIM_TOOL + " " + VEXO_SHELL_ELF + " <" +
                          t.path() + "/in >" + t.path() + "/out 2>&1";
  ASSERT_EQ(std::system(cmd.c_str()), 0) << slurp(t.path() + "/out");
  std::vector<Coverage::Program> progs;
  int files = 0;
  for (const auto& e : std::filesystem::directory_iterator(t.path() + "/cov")) {
    std::string error;
    EXPECT_TRUE(Coverage::parse(slurp(e.path()), progs, &error)) << error;
    EXPECT_EQ(e.path().extension(), ".cov");
    ++files;
  }
  EXPECT_EQ(files, 1);
  expect_same(program_of(progs, shell_image()), first_run);

  // The tool's own option writes the same blocks to the file it names.
  const std::string named = t.path() + "/named.cov";
  const std::string with_option = std::string(VEXO_SIM_TOOL) + " --coverage " + named + " " + VEXO_SHELL_ELF + " <" +
                                  t.path() + "/in >" + t.path() + "/out 2>&1";
  ASSERT_EQ(std::system(with_option.c_str()), 0) << slurp(t.path() + "/out");
  std::vector<Coverage::Program> from_option;
  std::string error;
  EXPECT_TRUE(Coverage::parse(slurp(named), from_option, &error)) << error;
  expect_same(program_of(from_option, shell_image()), first_run);
}

// Branches, returns and traps: the instructions that end a block as run.
bool ends_block(uint32_t i) {
  return (i & 0x7c000000) == 0x14000000      // b, bl
         || (i & 0xff000010) == 0x54000000   // b.cond
         || (i & 0x7e000000) == 0x34000000   // cbz, cbnz
         || (i & 0x7e000000) == 0x36000000   // tbz, tbnz
         || (i & 0xfe000000) == 0xd6000000   // br, blr, ret
         || (i & 0xffe0001f) == 0xd4000001;  // svc
}

// Every block of the shell as recorded runs straight: no branch before its
// last instruction, and it ends at one, or where Unicorn's translator stops
// at a 1 KiB boundary of its own, the next block starting there.
TEST(Coverage, BlocksRunStraightToABranch) {
  const std::vector<uint8_t>& image = shell_image();
  ElfSegment seg;
  ASSERT_EQ(check_elf(image, seg), "");
  const Blocks blocks = blocks_of(recorded([] { run_lines(kScript); }), image);
  ASSERT_GT(blocks.size(), 100u);
  auto insn = [&](uint64_t a) {
    uint32_t i = 0;
    std::memcpy(&i, &image[seg.offset + (a - seg.vaddr)], 4);
    return i;
  };
  int at_boundary = 0;
  for (const auto& b : blocks) {
    SCOPED_TRACE(::testing::PrintToString(b));
    ASSERT_TRUE(b.size % 4 == 0 && b.size > 0 && b.addr >= seg.vaddr && b.addr + b.size <= seg.vaddr + seg.filesz);
    for (uint64_t a = b.addr; a + 4 < b.addr + b.size; a += 4) EXPECT_FALSE(ends_block(insn(a))) << std::hex << a;
    const uint64_t end = b.addr + b.size;
    if (!ends_block(insn(end - 4))) {
      EXPECT_EQ(end % 1024, 0u);
      EXPECT_TRUE(std::any_of(blocks.begin(), blocks.end(), [&](const Coverage::Block& n) { return n.addr == end; }));
      ++at_boundary;
    }
  }
  EXPECT_LT(at_boundary, 20);
}

void expect_same_run(const Run& a, const Run& b) {
  EXPECT_EQ(a.result.stop, b.result.stop);
  EXPECT_EQ(a.result.message, b.result.message);
  EXPECT_EQ(a.out, b.out);
  ASSERT_EQ(a.trace.size(), b.trace.size());
  for (size_t i = 0; i < a.trace.size(); ++i) {
    SCOPED_TRACE("call " + std::to_string(i));
    EXPECT_EQ(a.trace[i].num, b.trace[i].num);
    EXPECT_EQ(a.trace[i].x, b.trace[i].x);
    EXPECT_EQ(a.trace[i].ret, b.trace[i].ret);
    EXPECT_EQ(a.trace[i].pc, b.trace[i].pc);
    EXPECT_EQ(a.trace[i].insns, b.trace[i].insns);
    EXPECT_EQ(a.trace[i].injected, b.trace[i].injected);
  }
}

// The report of one coverage file, as an lcov tracefile.
std::string report(const std::string& cov, const std::string& out) {
  // Every path quoted for the shell, whatever the tree's place.
  auto q = [](const std::string& v) {
    std::string r = "'";
    for (char ch : v) r += ch == '\'' ? std::string("'\\''") : std::string(1, ch);
    return r + "'";
  };
  const std::string src = VEXO_SOURCE_DIR;
  const std::string cmd = "/usr/bin/python3 " + q(src + "/tools/coverage/report.py") + " --elf " +
                          q(shell_debug_elf_path()) + " --raw " + q(cov) + " --out " + q(out) + " --root " + q(src) +
                          " --no-html >" + q(out + ".log") + " 2>&1";
  EXPECT_EQ(std::system(cmd.c_str()), 0) << slurp(out + ".log");
  return slurp(out + "/vexo.info");
}

// The counts from the block hook are those of a run that records every
// instruction from a hook on each: per instruction, per conditional branch
// both ways, and per line, function and branch of the report.
TEST(Coverage, CountsAreThoseOfSteppingEachInstruction) {
  const std::vector<uint8_t>& image = shell_image();
  ElfSegment seg;
  ASSERT_EQ(check_elf(image, seg), "");
  auto insn = [&](uint64_t a) {
    uint32_t i = 0;
    if (a >= seg.vaddr && a + 4 <= seg.vaddr + seg.filesz) std::memcpy(&i, &image[seg.offset + (a - seg.vaddr)], 4);
    return i;
  };
  const std::string script = std::string(kScript) + "echo one two\nhelp nosuch\n";
  TempTree t;
  test::Run by_block, by_step;
  const Coverage::Program blocks =
      program_of(recorded([&] { by_block = run_lines(script); }, t.path() + "/blocks.cov"), image);
  Coverage::set_stepping(true);
  const Coverage::Program stepped =
      program_of(recorded([&] { by_step = run_lines(script); }, t.path() + "/steps.cov"), image);
  Coverage::set_stepping(false);
  expect_same_run(by_block, by_step);
  ASSERT_EQ(by_block.result.stop, Stop::kPowerOff) << by_block.result.message;

  // The stepped run saw instructions, one by one.
  ASSERT_GT(stepped.blocks.size(), 500u);
  for (const auto& b : stepped.blocks) ASSERT_EQ(b.size, 4u) << ::testing::PrintToString(b);
  const auto want = per_instruction(stepped.blocks);
  EXPECT_EQ(per_instruction(blocks.blocks), want);
  EXPECT_TRUE(std::any_of(want.begin(), want.end(), [](const auto& n) { return n.second > 20; }));

  const auto stepped_branches = branches(stepped, insn);
  EXPECT_EQ(branches(blocks, insn), stepped_branches);
  // Every run of a conditional branch went one way or the other, and both
  // ways were seen.
  int both = 0;
  for (const auto& [at, n] : stepped_branches) {
    EXPECT_EQ(n.first + n.second, want.at(at)) << std::hex << at;
    both += n.first && n.second;
  }
  EXPECT_GT(both, 10);

  // The report reads the two files alike, line for line.
  const std::string from_blocks = report(t.path() + "/blocks.cov", t.path() + "/blocks");
  const std::string from_steps = report(t.path() + "/steps.cov", t.path() + "/steps");
  EXPECT_EQ(from_blocks, from_steps);
  EXPECT_NE(from_blocks.find("\nDA:"), std::string::npos);
  EXPECT_NE(from_blocks.find("\nBRDA:"), std::string::npos);
}

// Recording runs the guest on Unicorn whatever the engine asked for; the
// console bytes and the trace, instruction counts included, are those of
// a run without it on each engine. (Under make coverage every run records,
// and this compares recorded runs.)
TEST(Coverage, ChangesNeitherOutputNorTrace) {
  const Engine before = Cpu::default_engine();
  test::Run recorded_run;
  recorded([&] { recorded_run = run_lines(kScript); });
  EXPECT_EQ(recorded_run.result.stop, Stop::kPowerOff);
  EXPECT_NE(recorded_run.out.find("VEXO"), std::string::npos);
  for (Engine e : {Engine::kDynarmic, Engine::kUnicorn, Engine::kTiered}) {
    SCOPED_TRACE(engine_name(e));
    Cpu::set_default_engine(e);
    expect_same_run(run_lines(kScript), recorded_run);
  }
  Cpu::set_default_engine(before);
}

// Counters for a fuzzer: each edge between blocks counts once per time it
// is taken, in its own slot for this guest.
TEST(Coverage, EdgeCounters) {
  std::vector<uint8_t> counters(1 << 16);
  const std::vector<uint8_t> image = tiny_elf({
      0xd2800001,  // 00 mov x1, #0
      0x14000002,  // 04 b 0c
      0x91001021,  // 08 add x1, x1, #4
      0x91000421,  // 0c add x1, x1, #1
      0xf100043f,  // 10 cmp x1, #1
      0x54ffffa0,  // 14 b.eq 08
      0xd2800000,  // 18 mov x0, #0
      0xd2800168,  // 1c mov x8, #11
      0xd4000001,  // 20 svc #0
  });
  Coverage::set_edge_counters(counters.data(), counters.size());
  {
    Machine m(default_options());
    ASSERT_EQ(m.load(image), "");
    EXPECT_EQ(m.run().stop, Stop::kExit);
  }
  Coverage::set_edge_counters(nullptr, 0);
  // Four blocks, four edges (into the first from nowhere); each taken once.
  std::vector<uint8_t> taken;
  for (uint8_t c : counters)
    if (c) taken.push_back(c);
  EXPECT_EQ(taken, std::vector<uint8_t>(4, 1));
}

TEST(Coverage, FileFormat) {
  std::vector<Coverage::Program> progs;
  std::string error;
  // Files merge by addition: a concatenation of two reads as their sum.
  ASSERT_TRUE(Coverage::parse(
      "vexo-coverage 2\nprogram ab 20000000 100\n20000000 1c 1\n20000040 8 2\nedge 2000001c 20000040 1\n"
      "vexo-coverage 2\nprogram ab 20000000 100\n20000040 8 a\n20000010 4 1\nedge 2000001c 20000040 2\n"
      "program cd 20000000 10\n20000000 4 1\n",
      progs, &error))
      << error;
  ASSERT_EQ(progs.size(), 2u);
  EXPECT_EQ(progs[0].hash, 0xabu);
  EXPECT_EQ(progs[0].blocks, (Blocks{{0x20000000, 0x1c, 1}, {0x20000010, 4, 1}, {0x20000040, 8, 12}}));
  EXPECT_EQ(progs[0].edges, (Edges{{0x2000001c, 0x20000040, 3}}));
  EXPECT_EQ(progs[1].blocks, (Blocks{{0x20000000, 4, 1}}));
  EXPECT_TRUE(progs[1].edges.empty());
  const struct {
    const char* text;
    const char* error;
  } bad[] = {
      {"vexo-coverage 1\n", "line 1: unknown version"},
      {"vexo-coverage 2\nprogram ab\n", "line 2: bad program line"},
      {"vexo-coverage 2\n20000000 4\n", "line 2: bad block line"},
      {"vexo-coverage 2\n20000000 0 1\n", "line 2: bad block line"},
      {"vexo-coverage 2\n20000000 4 0\n", "line 2: bad block line"},
      {"vexo-coverage 2\n20000000 10000 1\n", "line 2: bad block line"},
      {"vexo-coverage 2\n20000000 4 1 x\n", "line 2: bad block line"},
      {"vexo-coverage 2\nedge 20000000 20000004\n", "line 2: bad edge line"},
      {"vexo-coverage 2\nedge 20000000 20000004 0\n", "line 2: bad edge line"},
      {"vexo-coverage 2\nedge 120000000 20000004 1\n", "line 2: bad edge line"},
  };
  for (const auto& b : bad) {
    std::vector<Coverage::Program> p;
    std::string e;
    EXPECT_FALSE(Coverage::parse(b.text, p, &e)) << b.text;
    EXPECT_EQ(e, b.error);
  }
}

}  // namespace
}  // namespace test
}  // namespace vexo
