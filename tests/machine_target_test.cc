// The debugger's target over a real Machine, in process, on a guest of a
// few instructions: steps on every engine, breakpoints that the guest's own
// data reads do not see, and watchpoints that stop on the accessing
// instruction before its access, with the instruction count untouched.
// ctest: no-coverage steps and breakpoints on each engine, dynarmic's among them
#include "sim/debug/machine_target.h"

#include <gtest/gtest.h>

#include <sys/mman.h>
#include <unistd.h>

#include <cstring>

#include "tests/elf_image.h"
#include "tests/harness.h"

namespace vexo::test {
namespace {

using debug::BreakKind;
using debug::MachineTarget;
using debug::Resume;
using debug::StopEvent;
using debug::WatchKind;
using Reason = StopEvent::Reason;

// adr x0, .+12; ldr w1, [x0]; str w1, [x0, #20]; nop; mov x0, #0;
// mov x8, #11; svc #0 (_exit); then the word the str writes.
const std::vector<uint32_t> kCode = {0x10000060u, 0xb9400001u, 0xb9001401u, 0xd503201fu, 0xd2800000u,
                                     0xd2800168u, 0xd4000001u, 0xd503201fu, 0x00000000u};
constexpr uint64_t kLoaded = kLoadAddress + 0x0c;  // the nop the ldr reads
constexpr uint64_t kStored = kLoadAddress + 0x20;  // the word the str writes
constexpr uint32_t kNop = 0xd503201fu;
constexpr uint64_t kInsns = 7;  // retired to the end, the svc included

struct NoInterrupt : debug::ResumeControl {
  bool interrupt_requested() override { return false; }
  int wake_fd() const override { return -1; }
};

// A machine on `engine` with the tiny guest loaded; the default engine is
// put back after.
class Tiny {
 public:
  explicit Tiny(Engine engine) : saved_(Cpu::default_engine()) {
    Cpu::set_default_engine(engine);
    m_ = std::make_unique<Machine>(default_options());
    EXPECT_EQ(m_->load(tiny_elf(kCode)), "");
  }
  ~Tiny() {
    m_.reset();
    Cpu::set_default_engine(saved_);
  }
  Machine& m() { return *m_; }
  uint32_t word(uint64_t addr) {
    uint32_t w = 0;
    EXPECT_TRUE(m_->mem().read(addr, &w, 4));
    return w;
  }

 private:
  Engine saved_;
  std::unique_ptr<Machine> m_;
};

class EveryEngine : public ::testing::TestWithParam<Engine> {};

TEST_P(EveryEngine, EachStepRetiresOneInstruction) {
  Tiny t(GetParam());
  MachineTarget target(t.m());
  NoInterrupt ctl;
  for (uint64_t i = 1; i < kInsns; ++i) {
    const StopEvent e = target.resume(Resume::kStep, ctl);
    ASSERT_EQ(e.reason, Reason::kSignal) << i;
    EXPECT_EQ(e.signal, debug::Signal::kTrap);
    EXPECT_EQ(t.m().insns(), i);
    EXPECT_EQ(t.m().pc(), kLoadAddress + 4 * i);
    if (i == 2) {
      EXPECT_EQ(t.m().reg(1), kNop);
    }
    if (i == 3) {
      EXPECT_EQ(t.word(kStored), kNop);
    }
  }
  const StopEvent e = target.resume(Resume::kStep, ctl);
  EXPECT_EQ(e.reason, Reason::kExited);
  EXPECT_EQ(e.exit_status, 0);
  EXPECT_EQ(t.m().insns(), kInsns);
}

INSTANTIATE_TEST_SUITE_P(Engines, EveryEngine, ::testing::Values(Engine::kDynarmic, Engine::kUnicorn, Engine::kTiered),
                         [](const auto& info) { return std::string(engine_name(info.param)); });

TEST(MachineTarget, BreakpointIsSeenByFetchOnlyAndNotWhereContinueStarts) {
  Tiny t(Engine::kDynarmic);
  MachineTarget target(t.m());
  NoInterrupt ctl;
  ASSERT_TRUE(target.insert_breakpoint(BreakKind::kSoftware, kLoadAddress));  // where it starts
  ASSERT_TRUE(target.insert_breakpoint(BreakKind::kSoftware, kLoaded));
  ASSERT_TRUE(target.insert_breakpoint(BreakKind::kSoftware, kLoaded));  // again: no change
  const StopEvent e = target.resume(Resume::kContinue, ctl);
  EXPECT_EQ(e.reason, Reason::kSoftwareBreak);
  EXPECT_EQ(t.m().pc(), kLoaded);
  EXPECT_EQ(t.m().insns(), 3u);
  EXPECT_EQ(t.m().reg(1), kNop);  // the guest's load read its own word
  uint8_t bytes[4];
  ASSERT_EQ(target.read_memory(kLoaded, bytes, 4), 4u);
  uint32_t w;
  std::memcpy(&w, bytes, 4);
  EXPECT_EQ(w, kNop);
  const StopEvent end = target.resume(Resume::kContinue, ctl);
  EXPECT_EQ(end.reason, Reason::kExited);
  EXPECT_EQ(t.m().insns(), kInsns);
  // Unmapped memory is refused, never a host fault.
  EXPECT_EQ(target.read_memory(0x1000, bytes, 4), 0u);
  EXPECT_FALSE(target.write_memory(0x1000, bytes, 4));
  EXPECT_FALSE(target.insert_breakpoint(BreakKind::kSoftware, 0x1000));
}

TEST(MachineTarget, BreakpointRemovedIsGoneFromTranslatedCode) {
  Tiny t(Engine::kDynarmic);
  MachineTarget target(t.m());
  NoInterrupt ctl;
  ASSERT_TRUE(target.insert_breakpoint(BreakKind::kHardware, kLoaded));
  EXPECT_EQ(target.resume(Resume::kContinue, ctl).reason, Reason::kHardwareBreak);
  ASSERT_TRUE(target.remove_breakpoint(BreakKind::kHardware, kLoaded));
  ASSERT_TRUE(target.remove_breakpoint(BreakKind::kHardware, kLoaded));  // again: no change
  EXPECT_EQ(target.resume(Resume::kContinue, ctl).reason, Reason::kExited);
  EXPECT_EQ(t.m().insns(), kInsns);
}

struct WatchCase {
  const char* name;
  WatchKind kind;
  uint64_t addr, len;
  uint64_t pc;       // of the instruction it stops on; 0: it never stops
  uint64_t address;  // reported
};

const WatchCase kWatches[] = {
    {"write", WatchKind::kWrite, kStored, 4, kLoadAddress + 8, kStored},
    {"read", WatchKind::kRead, kLoaded, 4, kLoadAddress + 4, kLoaded},
    {"access, one byte inside the store", WatchKind::kAccess, kStored + 2, 1, kLoadAddress + 8, kStored + 2},
    {"access, a range that begins before the load", WatchKind::kAccess, kLoaded - 6, 8, kLoadAddress + 4, kLoaded},
    {"read of a word only written", WatchKind::kRead, kStored, 4, 0, 0},
    {"write of a word only read", WatchKind::kWrite, kLoaded, 4, 0, 0},
};

class Watch : public ::testing::TestWithParam<WatchCase> {};

TEST_P(Watch, StopsBeforeTheAccessOnItsInstruction) {
  const WatchCase& c = GetParam();
  Tiny t(Engine::kDynarmic);
  MachineTarget target(t.m());
  NoInterrupt ctl;
  ASSERT_TRUE(target.insert_watchpoint(c.kind, c.addr, c.len));
  StopEvent e = target.resume(Resume::kContinue, ctl);
  if (c.pc) {
    ASSERT_EQ(e.reason, Reason::kWatch);
    EXPECT_EQ(e.watch_kind, c.kind);
    EXPECT_EQ(e.address, c.address);
    EXPECT_EQ(t.m().pc(), c.pc);
    EXPECT_EQ(t.m().insns(), (c.pc - kLoadAddress) / 4);
    EXPECT_EQ(t.word(kStored), 0u);  // not yet written
    // As GDB goes on: the point out, one step, the point back, continue.
    ASSERT_TRUE(target.remove_watchpoint(c.kind, c.addr, c.len));
    EXPECT_EQ(target.resume(Resume::kStep, ctl).reason, Reason::kSignal);
    EXPECT_EQ(t.m().pc(), c.pc + 4);
    ASSERT_TRUE(target.insert_watchpoint(c.kind, c.addr, c.len));
    e = target.resume(Resume::kContinue, ctl);
  }
  EXPECT_EQ(e.reason, Reason::kExited);
  EXPECT_EQ(t.word(kStored), kNop);
  EXPECT_EQ(t.m().insns(), kInsns);
  // Debugger reads do not trigger it.
  uint8_t b[4];
  EXPECT_EQ(target.read_memory(c.addr, b, 1), 1u);
}

INSTANTIATE_TEST_SUITE_P(Kinds, Watch, ::testing::ValuesIn(kWatches), [](const auto& info) {
  std::string n = info.param.name;
  for (char& ch : n)
    if (!isalnum(static_cast<unsigned char>(ch))) ch = '_';
  return n;
});

// Several watchpoints at once: which one an access meets, and what is left
// after some are removed.
struct WatchSet {
  const char* name;
  std::vector<WatchCase> insert;  // each's kind, addr and len
  std::vector<WatchCase> remove;  // then these go
  uint64_t pc;                    // of the instruction it stops on; 0: it never stops
  WatchKind kind;                 // of the watch it meets
  uint64_t address;               // reported
};

WatchCase w(WatchKind kind, uint64_t addr, uint64_t len) { return {"", kind, addr, len, 0, 0}; }

const WatchSet kWatchSets[] = {
    {"two overlapping writes, the first removed: the second still stops the store",
     {w(WatchKind::kWrite, kStored, 4), w(WatchKind::kWrite, kStored + 2, 4)},
     {w(WatchKind::kWrite, kStored, 4)},
     kLoadAddress + 8,
     WatchKind::kWrite,
     kStored + 2},
    {"overlapping writes: the lowest-addressed one is met",
     {w(WatchKind::kWrite, kStored + 2, 4), w(WatchKind::kWrite, kStored, 4)},
     {},
     kLoadAddress + 8,
     WatchKind::kWrite,
     kStored},
    {"a long watch that starts far below the load, with a short one removed beside it",
     {w(WatchKind::kAccess, kLoadAddress, 0x40), w(WatchKind::kWrite, kStored, 1)},
     {w(WatchKind::kWrite, kStored, 1)},
     kLoadAddress + 4,
     WatchKind::kAccess,
     kLoaded},
    {"the long watch removed, a read of the stored word left: nothing reads it",
     {w(WatchKind::kAccess, kLoadAddress, 0x40), w(WatchKind::kRead, kStored, 4)},
     {w(WatchKind::kAccess, kLoadAddress, 0x40)},
     0,
     WatchKind::kRead,
     0},
    {"two watches on one page, one removed: the page stays watched for the other",
     {w(WatchKind::kRead, kLoaded, 4), w(WatchKind::kWrite, kStored, 4)},
     {w(WatchKind::kRead, kLoaded, 4)},
     kLoadAddress + 8,
     WatchKind::kWrite,
     kStored},
    {"inserted twice, removed once: it is gone",
     {w(WatchKind::kWrite, kStored, 4), w(WatchKind::kWrite, kStored, 4)},
     {w(WatchKind::kWrite, kStored, 4)},
     0,
     WatchKind::kWrite,
     0},
    {"the same range as a read and a write: each kind kept apart",
     {w(WatchKind::kRead, kStored, 4), w(WatchKind::kWrite, kStored, 4)},
     {w(WatchKind::kWrite, kStored, 4)},
     0,
     WatchKind::kRead,
     0},
    {"removing one that was never there changes nothing",
     {w(WatchKind::kWrite, kStored, 4)},
     {w(WatchKind::kWrite, kStored, 2), w(WatchKind::kRead, kStored, 4)},
     kLoadAddress + 8,
     WatchKind::kWrite,
     kStored},
};

void PrintTo(const WatchSet& s, std::ostream* os) { *os << s.name; }

class Watches : public ::testing::TestWithParam<WatchSet> {};

TEST_P(Watches, MeetTheRightOneAndRemoveExactly) {
  const WatchSet& c = GetParam();
  Tiny t(Engine::kDynarmic);
  MachineTarget target(t.m());
  NoInterrupt ctl;
  for (const WatchCase& i : c.insert) ASSERT_TRUE(target.insert_watchpoint(i.kind, i.addr, i.len));
  for (const WatchCase& r : c.remove) ASSERT_TRUE(target.remove_watchpoint(r.kind, r.addr, r.len));
  const StopEvent e = target.resume(Resume::kContinue, ctl);
  if (!c.pc) {
    EXPECT_EQ(e.reason, Reason::kExited);
    EXPECT_EQ(t.m().insns(), kInsns);
    return;
  }
  ASSERT_EQ(e.reason, Reason::kWatch);
  EXPECT_EQ(e.watch_kind, c.kind);
  EXPECT_EQ(e.address, c.address);
  EXPECT_EQ(t.m().pc(), c.pc);
  // All removed: the rest runs to the end on the engine's direct path.
  for (const WatchCase& i : c.insert) ASSERT_TRUE(target.remove_watchpoint(i.kind, i.addr, i.len));
  EXPECT_EQ(target.resume(Resume::kContinue, ctl).reason, Reason::kExited);
  EXPECT_EQ(t.word(kStored), kNop);
}

INSTANTIATE_TEST_SUITE_P(Sets, Watches, ::testing::ValuesIn(kWatchSets),
                         [](const auto& info) { return "set" + std::to_string(info.index); });

// Going back on the real shell: a session with breakpoints on `cmd_ls`,
// stepped, reversed and run forward again, against the same session run
// straight through. The console goes to a host file, which no restore
// rewinds, so that a byte written twice would show.
struct ReverseCase {
  const char* name;
  size_t budget;      // history bytes
  uint64_t interval;  // instructions between checkpoints
};

const ReverseCase kReverse[] = {
    {"one_checkpoint", size_t{256} << 20, uint64_t{1} << 40},
    {"many_checkpoints", size_t{256} << 20, 500},
};

class Reverse : public ::testing::TestWithParam<ReverseCase> {};

constexpr char kSession[] = "ls /\nhelp\nmkdir /r\nls /\npwd\n";

struct Point {
  uint64_t insns, pc;
  CpuState cpu;
};

std::string file_bytes(int fd) {
  std::string s(static_cast<size_t>(::lseek(fd, 0, SEEK_END)), '\0');
  EXPECT_EQ(::pread(fd, s.data(), s.size(), 0), static_cast<ssize_t>(s.size()));
  return s;
}

Options session_options(int out_fd) {
  Options o = default_options();
  std::string lines = kSession;
  for (size_t at = 0; at < lines.size();) {
    const size_t nl = lines.find('\n', at) + 1;
    o.console.script.push_back(InputChunk::data(lines.substr(at, nl - at)));
    at = nl;
  }
  o.console.output_fd = out_fd;
  return o;
}

// The engine of the machines built while it lives, the default put back
// after.
class EngineScope {
 public:
  explicit EngineScope(Engine e) : saved_(Cpu::default_engine()) { Cpu::set_default_engine(e); }
  ~EngineScope() { Cpu::set_default_engine(saved_); }

 private:
  Engine saved_;
};

// On dynarmic, which takes breakpoints (as under vexo-sim --gdb).
TEST_P(Reverse, StepsBackContinuesBackAndReplaysForward) {
  const ReverseCase& c = GetParam();
  EngineScope engine(Engine::kDynarmic);
  TempTree ref_tree, tree;
  const int ref_fd = ::memfd_create("ref", 0), fd = ::memfd_create("out", 0);
  ASSERT_GE(ref_fd, 0);
  ASSERT_GE(fd, 0);
  std::vector<TraceRecord> ref_trace;
  {
    Options o = session_options(ref_fd);
    o.files.root = ref_tree.path();
    Machine ref(o);
    ASSERT_EQ(ref.load(shell_image()), "");
    const RunResult r = ref.run();
    ASSERT_EQ(r.stop, Stop::kInputEnded) << r.message;
    ref_trace = ref.trace();
  }
  Options o = session_options(fd);
  o.files.root = tree.path();
  Machine m(o);
  ASSERT_EQ(m.load(shell_image()), "");
  m.set_symbols(shell_debug_image());
  const std::optional<uint64_t> ls = m.symbol("_Z6cmd_lsiPPc");
  ASSERT_TRUE(ls);
  MachineTarget target(m, c.budget, c.interval);
  ASSERT_TRUE(target.supports_reverse());
  NoInterrupt ctl;
  ASSERT_TRUE(target.insert_breakpoint(BreakKind::kSoftware, *ls));
  auto here = [&] { return Point{m.insns(), m.pc(), m.cpu().state()}; };
  auto expect_at = [&](const Point& p, const char* what) {
    EXPECT_EQ(m.insns(), p.insns) << what;
    EXPECT_EQ(m.pc(), p.pc) << what;
    const CpuState s = m.cpu().state();
    for (int i = 0; i < 31; ++i) EXPECT_EQ(s.x[i], p.cpu.x[i]) << what << " x" << i;
    EXPECT_EQ(s.sp, p.cpu.sp) << what;
    EXPECT_EQ(s.nzcv, p.cpu.nzcv) << what;
  };

  // The first `ls /`, then three steps into it.
  ASSERT_EQ(target.resume(Resume::kContinue, ctl).reason, Reason::kSoftwareBreak);
  const Point first = here();
  std::vector<Point> steps{first};
  for (int i = 0; i < 3; ++i) {
    ASSERT_EQ(target.resume(Resume::kStep, ctl).reason, Reason::kSignal);
    steps.push_back(here());
  }
  // reverse-stepi twice: the earlier PCs and registers, exactly.
  ASSERT_EQ(target.resume(Resume::kReverseStep, ctl).reason, Reason::kSignal);
  expect_at(steps[2], "one back");
  ASSERT_EQ(target.resume(Resume::kReverseStep, ctl).reason, Reason::kSignal);
  expect_at(steps[1], "two back");
  // Forward again to the same state.
  ASSERT_EQ(target.resume(Resume::kStep, ctl).reason, Reason::kSignal);
  ASSERT_EQ(target.resume(Resume::kStep, ctl).reason, Reason::kSignal);
  expect_at(steps[3], "forward again");

  // The second `ls /`, past the commands between, then reverse-continue:
  // the first hit is the last one before the present.
  ASSERT_EQ(target.resume(Resume::kContinue, ctl).reason, Reason::kSoftwareBreak);
  const Point second = here();
  EXPECT_GT(second.insns, first.insns);
  ASSERT_EQ(target.resume(Resume::kStep, ctl).reason, Reason::kSignal);
  ASSERT_EQ(target.resume(Resume::kReverseContinue, ctl).reason, Reason::kSoftwareBreak);
  expect_at(second, "back to the second hit");
  ASSERT_EQ(target.resume(Resume::kReverseContinue, ctl).reason, Reason::kSoftwareBreak);
  expect_at(first, "back to the first hit");
  // No hit before the first: back to the start of the history.
  EXPECT_EQ(target.resume(Resume::kReverseContinue, ctl).reason, Reason::kNoHistory);
  EXPECT_EQ(m.insns(), target.history()->oldest());
  EXPECT_EQ(target.resume(Resume::kReverseStep, ctl).reason, Reason::kNoHistory);

  // Forward: the same hits, replayed, then the run live to its end.
  ASSERT_EQ(target.resume(Resume::kContinue, ctl).reason, Reason::kSoftwareBreak);
  expect_at(first, "replayed first hit");
  ASSERT_EQ(target.resume(Resume::kContinue, ctl).reason, Reason::kSoftwareBreak);
  expect_at(second, "replayed second hit");
  const StopEvent end = target.resume(Resume::kContinue, ctl);
  EXPECT_EQ(end.reason, Reason::kExited);
  EXPECT_FALSE(target.history()->replaying());
  if (c.interval < (uint64_t{1} << 30)) {
    EXPECT_GT(target.history()->checkpoints(), 2u);
  }

  // Each console byte once, each call once: the same bytes and trace as
  // the run straight through.
  EXPECT_EQ(file_bytes(fd), file_bytes(ref_fd));
  ASSERT_EQ(m.trace().size(), ref_trace.size());
  for (size_t i = 0; i < ref_trace.size(); ++i) {
    EXPECT_EQ(m.trace()[i].num, ref_trace[i].num) << i;
    EXPECT_EQ(m.trace()[i].ret, ref_trace[i].ret) << i;
    EXPECT_EQ(m.trace()[i].insns, ref_trace[i].insns) << i;
  }
  ::close(fd);
  ::close(ref_fd);
}

INSTANTIATE_TEST_SUITE_P(Histories, Reverse, ::testing::ValuesIn(kReverse),
                         [](const auto& info) { return std::string(info.param.name); });

// reverse-continue finds a watchpoint's hit too: the store's instruction,
// its count, the word not yet written.
TEST(Reverse, ContinueBackStopsAtTheLastWatchpointHit) {
  Tiny t(Engine::kDynarmic);
  MachineTarget target(t.m(), size_t{1} << 20, 2);
  NoInterrupt ctl;
  const uint64_t store_pc = kLoadAddress + 8;
  ASSERT_TRUE(target.insert_watchpoint(WatchKind::kWrite, kStored, 4));
  StopEvent e = target.resume(Resume::kContinue, ctl);
  ASSERT_EQ(e.reason, Reason::kWatch);
  EXPECT_EQ(t.m().pc(), store_pc);
  // As GDB steps over it, then on to the instruction before the _exit.
  ASSERT_TRUE(target.remove_watchpoint(WatchKind::kWrite, kStored, 4));
  for (int i = 0; i < 3; ++i) ASSERT_EQ(target.resume(Resume::kStep, ctl).reason, Reason::kSignal);
  EXPECT_EQ(t.word(kStored), kNop);
  ASSERT_TRUE(target.insert_watchpoint(WatchKind::kWrite, kStored, 4));
  e = target.resume(Resume::kReverseContinue, ctl);
  ASSERT_EQ(e.reason, Reason::kWatch);
  EXPECT_EQ(e.address, kStored);
  EXPECT_EQ(t.m().pc(), store_pc);
  EXPECT_EQ(t.m().insns(), 2u);
  EXPECT_EQ(t.word(kStored), 0u);
  // Forward again: the same store, then the rest to the exit.
  ASSERT_TRUE(target.remove_watchpoint(WatchKind::kWrite, kStored, 4));
  EXPECT_EQ(target.resume(Resume::kStep, ctl).reason, Reason::kSignal);
  EXPECT_EQ(t.word(kStored), kNop);
  EXPECT_EQ(target.resume(Resume::kContinue, ctl).reason, Reason::kExited);
  EXPECT_EQ(t.m().insns(), kInsns);
}

// A budget of one checkpoint's worth keeps only the latest: going back past
// it says there is no more history, and stops there.
TEST(Reverse, OldestCheckpointsGoWithinTheBudget) {
  TempTree tree;
  Options o = session_options(-1);
  o.files.root = tree.path();
  Machine m(o);
  ASSERT_EQ(m.load(shell_image()), "");
  MachineTarget target(m, 1, 500);
  NoInterrupt ctl;
  for (int i = 0; i < 40; ++i) ASSERT_EQ(target.resume(Resume::kStep, ctl).reason, Reason::kSignal);
  while (m.insns() < 2'000) ASSERT_EQ(target.resume(Resume::kStep, ctl).reason, Reason::kSignal);
  EXPECT_EQ(target.history()->checkpoints(), 1u);
  const uint64_t oldest = target.history()->oldest();
  EXPECT_GT(oldest, 0u);
  EXPECT_EQ(target.resume(Resume::kReverseContinue, ctl).reason, Reason::kNoHistory);
  EXPECT_EQ(m.insns(), oldest);
  EXPECT_EQ(target.resume(Resume::kReverseStep, ctl).reason, Reason::kNoHistory);
  EXPECT_EQ(m.insns(), oldest);
}

}  // namespace
}  // namespace vexo::test
