// The debugger's target over a real Machine, in process, on a guest of a
// few instructions: steps on every engine, breakpoints that the guest's own
// data reads do not see, and watchpoints that stop on the accessing
// instruction before its access, with the instruction count untouched.
#include "sim/debug/machine_target.h"

#include <gtest/gtest.h>

#include <cstring>

#include "tests/harness.h"
#include "tests/tiny_guest.h"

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
constexpr uint64_t kLoaded = kTinyBase + 0x0c;  // the nop the ldr reads
constexpr uint64_t kStored = kTinyBase + 0x20;  // the word the str writes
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
    EXPECT_EQ(m_->load(tiny_guest(kCode)), "");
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
    EXPECT_EQ(t.m().pc(), kTinyBase + 4 * i);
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
  ASSERT_TRUE(target.insert_breakpoint(BreakKind::kSoftware, kTinyBase));  // where it starts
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
    {"write", WatchKind::kWrite, kStored, 4, kTinyBase + 8, kStored},
    {"read", WatchKind::kRead, kLoaded, 4, kTinyBase + 4, kLoaded},
    {"access, one byte inside the store", WatchKind::kAccess, kStored + 2, 1, kTinyBase + 8, kStored + 2},
    {"access, a range that begins before the load", WatchKind::kAccess, kLoaded - 6, 8, kTinyBase + 4, kLoaded},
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
    EXPECT_EQ(t.m().insns(), (c.pc - kTinyBase) / 4);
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

}  // namespace
}  // namespace vexo::test
