// The tiered engine's rule: the guest moves from Unicorn to dynarmic
// 2,000,000 instructions after its last console read (a read call on
// descriptor 0), dynarmic's build starting at 1,000,000, and not before.
// Guests that compute move at that instruction exactly; a session of many
// command lines never loads dynarmic at all (seen in the tool's own memory
// map); a replay and a restored snapshot move where their run did.
// ctest: no-coverage the rule is about the move to dynarmic, and a recorded run stays on Unicorn
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "sim/kernel/record.h"
#include "tests/child_process.h"
#include "tests/elf_image.h"
#include "tests/harness.h"

namespace vexo::test {
namespace {

constexpr uint64_t kSwitchAfter = 2'000'000;

struct EngineScope {
  Engine before = Cpu::default_engine();
  explicit EngineScope(Engine e) { Cpu::set_default_engine(e); }
  ~EngineScope() { Cpu::set_default_engine(before); }
};

// Instructions of the programs below.
constexpr uint32_t kSvc = 0xd4000001;
constexpr uint32_t kSubsX9 = 0xf1000529;                         // subs x9, x9, #1
constexpr uint32_t kMovX0Zero = 0xd2800000;                      // mov x0, #0
constexpr uint32_t kMovX0One = 0xd2800020;                       // mov x0, #1
constexpr uint32_t kMovX1Sp = 0x910003e1;                        // add x1, sp, #0
constexpr uint32_t kMovX2One = 0xd2800022;                       // mov x2, #1
constexpr uint32_t kMovX8Read = 0xd2800008;                      // mov x8, #0 (read)
constexpr uint32_t kMovX8Write = 0xd2800028;                     // mov x8, #1 (write)
constexpr uint32_t kMovX8Brk = 0xd2800148;                       // mov x8, #10 (brk)
uint32_t movz_x9_hi(uint32_t v) { return 0xd2a00009 | v << 5; }  // x9 = v << 16
uint32_t b_ne(int back) { return 0x54000001 | ((-back & 0x7ffff) << 5); }

// `count` << 16 turns of a loop of `body` (its last instruction the
// subs), closed by b.ne.
std::vector<uint32_t> loop(uint32_t count, std::vector<uint32_t> body) {
  std::vector<uint32_t> code{movz_x9_hi(count)};
  body.push_back(kSubsX9);
  const int n = static_cast<int>(body.size());
  code.insert(code.end(), body.begin(), body.end());
  code.push_back(b_ne(n));
  return code;
}
std::vector<uint32_t> operator+(std::vector<uint32_t> a, const std::vector<uint32_t>& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}
const std::vector<uint32_t> kConsoleRead{kMovX8Read, kMovX0Zero, kMovX1Sp, kMovX2One, kSvc};
const std::vector<uint32_t> kBrk{kMovX8Brk, kMovX0Zero, kSvc};
const std::vector<uint32_t> kWrite{kMovX8Write, kMovX0One, kMovX1Sp, kMovX2One, kSvc};
const std::vector<uint32_t> kNops(60, 0xd503201f);
// A call in every 64 instructions (few enough for the sanitizers' build),
// 16.7 M turns: far past any budget here.
const std::vector<uint32_t> kBrkForever = loop(0x100, kBrk + kNops);

Options program_options(uint64_t budget) {
  Options o = default_options();
  o.max_insns = budget;
  for (int i = 0; i < 1000; ++i) o.console.script.push_back(InputChunk::data("x"));
  o.console.input_fd = -1;
  o.console.capture = true;
  return o;
}

// The engine the guest is on once `budget` instructions have retired.
Engine engine_at(const std::vector<uint32_t>& code, uint64_t budget) {
  EngineScope scope(Engine::kTiered);
  Machine m(program_options(budget));
  ElfImage e;
  e.code = code;
  EXPECT_EQ(m.load(e.build()), "");
  const RunResult r = m.run();
  EXPECT_EQ(r.stop, Stop::kBudget) << r.message;
  EXPECT_EQ(m.insns(), budget);
  return m.cpu().running();
}

// Each program's guest is on Unicorn at its switch instruction and on
// dynarmic one instruction later; a console read before it puts it off,
// other calls do not.
TEST(Tiering, ComputingGuestsMoveAtTheSwitchInstruction) {
  // The read's svc is instruction 1 + 2 * 2^19 + 5 of the second program.
  const uint64_t read_at = 1 + 2 * (uint64_t{8} << 16) + 5;
  const struct {
    const char* name;
    std::vector<uint32_t> code;
    uint64_t switch_at;
  } rows[] = {
      {"no call at all (a sort)", loop(0x100, {0xd503201f}), kSwitchAfter},
      {"calls (brk)", kBrkForever, kSwitchAfter},
      {"writes to the console", loop(0x100, kWrite + kNops), kSwitchAfter},
      {"a console read after a million", loop(8, {}) + kConsoleRead + kBrkForever, read_at + kSwitchAfter},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(engine_at(row.code, row.switch_at), Engine::kUnicorn);
    EXPECT_EQ(engine_at(row.code, row.switch_at + 1), Engine::kDynarmic);
  }
}

// A read every 65,536 turns of a loop: the guest never goes 2,000,000
// instructions without one, and stays on Unicorn.
TEST(Tiering, AGuestThatReadsTheConsoleStaysOnUnicorn) {
  const std::vector<uint32_t> code = loop(1, {}) + kConsoleRead + std::vector<uint32_t>{0x17fffff8};  // b to the top
  EXPECT_EQ(engine_at(code, 6 * kSwitchAfter), Engine::kUnicorn);
}

// Every call the shell makes, with the engine it was made on.
struct Seen {
  uint64_t insns;
  uint64_t num, x0;
  Engine engine;
};

std::vector<Seen> shell_calls(Options o, const std::string& lines) {
  for (size_t at = 0; at < lines.size();) {
    const size_t nl = lines.find('\n', at) + 1;
    o.console.script.push_back(InputChunk::data(lines.substr(at, nl - at)));
    at = nl;
  }
  o.console.input_fd = -1;
  o.console.capture = true;
  EngineScope scope(Engine::kTiered);
  Machine m(o);
  EXPECT_EQ(m.load(shell_image()), "");
  std::vector<Seen> seen;
  std::function<bool(const Call&)> log = [&](const Call& c) {
    seen.push_back({m.insns(), c.num, c.x[0], m.cpu().running()});
    return false;
  };
  m.pause_before(log);
  EXPECT_EQ(m.run().stop, Stop::kInputEnded);
  return seen;
}

// The first call made on dynarmic, checked against the rule: the call
// before it came at or before 2,000,000 instructions after the last
// console read, and it after.
size_t first_on_dynarmic(const std::vector<Seen>& seen) {
  uint64_t quiet_from = 0;
  for (size_t i = 0; i < seen.size(); ++i) {
    if (seen[i].engine == Engine::kDynarmic) {
      EXPECT_GT(i, 0u);
      EXPECT_LE(seen[i - 1].insns, quiet_from + kSwitchAfter);
      EXPECT_GT(seen[i].insns, quiet_from + kSwitchAfter);
      return i;
    }
    if (seen[i].num == sys::read && seen[i].x0 == 0) quiet_from = seen[i].insns;
  }
  return seen.size();
}

// detbench computes 28 million instructions between two reads: the shell
// moves then, and its replay moves at the same call and instruction.
TEST(Tiering, AReplayMovesWhereItsRecordDid) {
  const std::string lines = "ls -l /\nhelp\ndetbench\nls\n";
  RecordHeader h;
  Recorder recorder(h);
  Options o = default_options();
  o.record = &recorder;
  const std::vector<Seen> live = shell_calls(o, lines);
  const size_t moved = first_on_dynarmic(live);
  ASSERT_LT(moved, live.size());
  ASSERT_TRUE(recorder.finish({Stop::kInputEnded, 0, {}}, live.back().insns + 1));
  std::string error;
  std::optional<Recording> recording = Recording::parse(recorder.bytes(), error);
  ASSERT_TRUE(recording) << error;
  Replayer replayer(*recording);
  Options r = default_options();
  r.replay = &replayer;
  const std::vector<Seen> again = shell_calls(r, "");
  ASSERT_EQ(again.size(), live.size());
  EXPECT_EQ(first_on_dynarmic(again), moved);
  EXPECT_EQ(again[moved].insns, live[moved].insns);
}

// A snapshot taken after a console read, restored on a machine that never
// ran: the guest moves 2,000,000 instructions after that read, as it did
// in the run the snapshot came from.
TEST(Tiering, ARestoredSnapshotMovesWhereItsRunDid) {
  ElfImage e;
  e.code = loop(8, {}) + kConsoleRead + kBrkForever;
  const uint64_t read_at = 1 + 2 * (uint64_t{8} << 16) + 5;
  EngineScope scope(Engine::kTiered);
  const uint64_t budget = read_at + kSwitchAfter + 1;
  auto first_brk = [](const Call& c) { return c.num == sys::brk; };
  Machine a(program_options(budget));
  ASSERT_EQ(a.load(e.build()), "");
  a.pause_before(first_brk);
  ASSERT_EQ(a.run().stop, Stop::kPaused);
  const Snapshot s = a.snapshot();
  ASSERT_EQ(a.cpu().running(), Engine::kUnicorn);
  ASSERT_EQ(a.run().stop, Stop::kBudget);
  EXPECT_EQ(a.cpu().running(), Engine::kDynarmic);
  for (const uint64_t at : {budget - 1, budget}) {
    SCOPED_TRACE(at);
    Machine b(program_options(at));
    ASSERT_EQ(b.load(e.build()), "");
    b.restore(s);
    ASSERT_EQ(b.run().stop, Stop::kBudget);
    EXPECT_EQ(b.cpu().running(), at == budget ? Engine::kDynarmic : Engine::kUnicorn);
  }
}

// The tool itself, on a session of 2,000 command lines of every kind the
// shell knows: when the last prompt is out, no part of dynarmic is mapped
// in the process. One command that computes for long (detbench) then
// maps it: the check sees the engine when it is there.
bool dynarmic_mapped(pid_t pid) {
  std::ifstream maps("/proc/" + std::to_string(pid) + "/maps");
  std::string line;
  bool any = false;
  while (std::getline(maps, line)) any |= line.find("dynarmic") != std::string::npos;
  return any;
}

size_t prompts(const std::string& out) {
  size_t n = 0;
  for (size_t at = out.find("# "); at != std::string::npos; at = out.find("# ", at + 2)) ++n;
  return n;
}

// Reads the tool's output into `out` until it holds `want` prompts, or the
// output ends, or 60 s pass without a byte.
void read_prompts(Child& c, std::string& out, size_t want) {
  while (prompts(out) < want) {
    if (!wait_readable(c.fd(1), 60)) break;
    char buf[65536];
    const ssize_t n = ::read(c.fd(1), buf, sizeof buf);
    if (n <= 0) break;
    out.append(buf, static_cast<size_t>(n));
  }
}

TEST(Tiering, ALongSessionNeverLoadsDynarmic) {
#ifdef VEXO_SANITIZED
  GTEST_SKIP() << "the instrumented tool has dynarmic linked in, mapped from the start";
#endif
  const char* const cycle[] = {"help",
                               "uname",
                               "ls /",
                               "cd /home/guest",
                               "pwd",
                               "ls -l",
                               "cat notes.txt",
                               "cd /etc",
                               "ls -la",
                               "cat motd",
                               "cd /",
                               "mkdir /tmp/d",
                               "ls /tmp",
                               "detstat",
                               "detmode det",
                               "detburst",
                               "detstat",
                               "detreset",
                               "detmode baseline",
                               "cat /home/guest/readme",
                               "ls -lh /usr/share/doc",
                               "abimem",
                               "abiiso",
                               "nosuch",
                               "ls -l /"};
  constexpr size_t kLines = 2000;
  Child c({"--engine", "tiered", VEXO_SHELL_ELF}, {Stdio::pipe(), Stdio::pipe(), Stdio::file("/dev/null")});
  ASSERT_GT(c.pid(), 0);
  // A hundred lines at a time, each hundred's prompts read before the next,
  // so that neither pipe fills.
  std::string out;
  for (size_t i = 0; i < kLines; i += 100) {
    std::string part;
    for (size_t j = i; j < i + 100; ++j) part += std::string(cycle[j % std::size(cycle)]) + "\n";
    c.write_input(part);
    read_prompts(c, out, i + 100 + 1);
  }
  ASSERT_EQ(prompts(out), kLines + 1) << "the prompts of " << kLines << " lines";
  EXPECT_FALSE(dynarmic_mapped(c.pid()));
  c.write_input("detbench\n");
  std::string bench;
  read_prompts(c, bench, 1);
  ASSERT_NE(bench.find("VEXO_DET_BENCH"), std::string::npos) << bench;
  EXPECT_TRUE(dynarmic_mapped(c.pid()));
  c.close_fd(0);
  EXPECT_EQ(c.wait(60), 0);
}

}  // namespace
}  // namespace vexo::test
