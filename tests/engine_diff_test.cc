// The disagreements between the engines that the differential fuzz target
// (fuzz/diff_fuzz.cc) found, one row each, run on both engines in the
// sandbox of testing/engine_diff.h. Each row holds the architecture's
// outcome (Unicorn's, where Unicorn is right) and what the model makes of
// the difference: fixed (the engines agree), explained (the difference is
// one of known_disagreement()'s and nothing else), or left as it is (the
// generator leaves the form out: dynarmic wrong, Unicorn wrong, or either
// allowed by the architecture; the row holds what differs, so that an
// engine that comes to behave otherwise shows up here). fuzz/README.md
// lists them.
// ctest: no-coverage its rows hold dynarmic and Unicorn disagreeing
#include <gtest/gtest.h>

#include <cstring>
#include <utility>

#include "testing/engine_diff.h"

namespace vexo::test {
namespace {

constexpr uint32_t kBrk = 0xd4200000;

struct Row {
  const char* name;
  std::vector<uint32_t> code;                  // brk #0 is appended
  std::vector<std::pair<int, uint64_t>> regs;  // x0..x30; 31 is sp
  const char* stop;                            // the right stop, describe()'s words
  uint64_t retired;                            // the right count
  enum Handling { kFixed, kExplained, kDynarmicWrong, kEitherAllowed, kUnicornWrong } handling;
  const char* known;     // kExplained: known_disagreement()'s name
  const char* dynarmic;  // kDynarmicWrong, kEitherAllowed: what differs on dynarmic
  uint64_t budget = 0;   // 0: none (dynarmic runs blocks, not single steps)
};

DiffStart start_of(const Row& r) {
  DiffStart s;
  s.code = r.code;
  s.code.push_back(kBrk);
  s.regs.sp = kDiffData + 0x1000;
  for (int i = 0; i < 32; ++i) s.regs.v[i] = {0x0101010101010101ull * i, ~0x0101010101010101ull * i};
  for (const auto& [reg, value] : r.regs) {
    if (reg == 31)
      s.regs.sp = value;
    else
      s.regs.x[reg] = value;
  }
  s.data.resize(kDiffDataBytes);
  for (size_t i = 0; i < s.data.size(); ++i) s.data[i] = static_cast<uint8_t>(i * 7 + 1);
  s.budget = r.budget;
  return s;
}

const Row kRows[] = {
    // add x3, x3, #1; strb w0, [x1]: the add retired before the fault.
    {"count at a data fault",
     {0x91000463, 0x39000020},
     {{1, kDiffReadOnly}},
     "write of 1 bytes at 0x40002000",
     1,
     Row::kExplained,
     "dynarmic's count at a data fault",
     nullptr},
    // ldxp w6, w0, [x1] and ldxp x6, x0, [x1], x1 unmapped: one access of
    // both registers (Unicorn's engine reported the first element alone).
    {"exclusive pair fault, 32-bit",
     {0x887f0026},
     {{1, 0x10}},
     "read of 8 bytes at 0x10",
     0,
     Row::kFixed,
     nullptr,
     nullptr},
    {"exclusive pair fault, 64-bit",
     {0xc87f0026},
     {{1, 0x10}},
     "read of 16 bytes at 0x10",
     0,
     Row::kFixed,
     nullptr,
     nullptr},
    // ldxp x6, x0, [x1] from the read-only page; stxp w2, x6, x0, [x1].
    {"exclusive pair store fault",
     {0xc87f0026, 0xc8220026},
     {{1, kDiffReadOnly}},
     "write of 16 bytes at 0x40002000",
     1,
     Row::kExplained,
     "dynarmic's count at a data fault",
     nullptr},
    // ldrh w29, [x21, #-41]! twice: the first faults. From the registers
    // alone the second could have (the first done, its write-back the base
    // of the second); Unicorn's engine took the PC from the block's accesses
    // and named the second, now it reads the faulting instruction's PC.
    {"fault PC, the same access twice",
     {0x785d7ebd, 0x785d7ebd},
     {{21, 0x39}},
     "read of 2 bytes at 0x10",
     0,
     Row::kFixed,
     nullptr,
     nullptr},
    // strb w6, [sp, w6, uxtw]; stp w6, w0, [sp, #4], sp on the read-only
    // page: both would write 0x40002006, the first faults.
    {"fault PC, two stores over one byte",
     {0x38264be6, 0x290083e6},
     {{6, 6}, {31, kDiffReadOnly}},
     "write of 1 bytes at 0x40002006",
     0,
     Row::kFixed,
     nullptr,
     nullptr},
    // stxrb w0, w14, [x1] fails with no access (no monitor); sturb wzr, [sp]
    // then faults at the same address.
    {"fault PC after a failed store-exclusive",
     {0x08007c2e, 0x380003ff},
     {{1, kDiffReadOnly}, {31, kDiffReadOnly}},
     "write of 1 bytes at 0x40002000",
     1,
     Row::kExplained,
     "dynarmic's count at a data fault",
     nullptr},
    // ldp s31, s0, [sp, #-4], sp at the end of the read-only page: the
    // second element faults; s31 and s0 are UNKNOWN after it.
    {"faulting vector pair",
     {0x2d7f83ff},
     {{31, kDiffReadOnly + 0x1000}},
     "read of 4 bytes at 0x40003000",
     0,
     Row::kExplained,
     "the registers of a faulting access",
     nullptr},
    // ld1 {v15.4s}, [x30], x30 15 bytes before the unmapped page after the
    // read-only one: the access faults, and v15 is UNKNOWN after it
    // (Unicorn clears its low half, dynarmic leaves it).
    {"faulting vector structure load",
     {0x4c407bcf},
     {{30, kDiffReadOnly + 0xff1}},
     "read of 16 bytes at 0x40002ff1",
     0,
     Row::kExplained,
     "the registers of a faulting access",
     nullptr},
    // movk x30, #0xb051, lsl #48; ret: a fetch past 2^56.
    {"fetch past 2^56",
     {0xf2f60a3e, 0xd65f03c0},
     {{30, 0xa}},
     "instruction fetch from a non-executable address at 0xb05100000000000a",
     2,
     Row::kExplained,
     "dynarmic's 56-bit PC",
     nullptr},
    // ret to 0xfffffffffffffffc (x30 -4), where the engine's own runs on
    // Unicorn end: a fetch fault there, as anywhere outside the guest's
    // space (the run loop spun for ever on it, translating as it went).
    {"ret to the end of the address space",
     {0xd65f03c0},
     {{30, 0xfffffffffffffffc}},
     "instruction fetch from a non-executable address at 0xfffffffffffffffc",
     1,
     Row::kFixed,
     nullptr,
     nullptr},
    // ... and budgets ending at the ret and one after it.
    {"ret to the end of the address space, budget 1",
     {0xd65f03c0},
     {{30, 0xfffffffffffffffc}},
     "budget",
     1,
     Row::kFixed,
     nullptr,
     nullptr,
     1},
    {"ret to the end of the address space, budget 2",
     {0xd65f03c0},
     {{30, 0xfffffffffffffffc}},
     "instruction fetch from a non-executable address at 0xfffffffffffffffc",
     1,
     Row::kFixed,
     nullptr,
     nullptr,
     2},
    // A branch into the page the engine returns from calls through, outside
    // the guest's space: a fetch fault like any other there.
    {"ret into the engine's return page",
     {0xd65f03c0},
     {{30, 0xfffffffffff00004}},
     "instruction fetch from a non-executable address at 0xfffffffffff00004",
     1,
     Row::kFixed,
     nullptr,
     nullptr},
    // ret to a PC that is not a multiple of 4: the fault comes before any
    // instruction there (dynarmic ran the four bytes at 0x20000011).
    {"misaligned PC",
     {0xd65f03c0},
     {{30, kDiffCode + 0x11}},
     "undefined instruction at 0x20000011",
     1,
     Row::kFixed,
     nullptr,
     nullptr},
    // ... and in a page that does not execute: a fetch fault.
    {"misaligned PC in data",
     {0xd65f03c0},
     {{30, kDiffData + 0x11}},
     "instruction fetch from a non-executable address at 0x40000011",
     1,
     Row::kFixed,
     nullptr,
     nullptr},
    // ret to a data page as the last instruction of a budget of one: the
    // run ends at the budget, before the fetch that would fault (Unicorn
    // reported the fault).
    {"budget before a fetch fault",
     {0xd65f03c0},
     {{30, kDiffData + 0x10f0}},
     "budget",
     1,
     Row::kFixed,
     nullptr,
     nullptr,
     1},
    // ldr wzr, <literal 996 bytes before the program>; ldr xzr, [x1], x1
    // unmapped; ldrb wzr, [x1]: the access is made and faults.
    {"literal load into wzr",
     {0x18ffe0ff},
     {},
     "read of 4 bytes at 0x1ffffc1c",
     0,
     Row::kDynarmicWrong,
     nullptr,
     "breakpoint at 0x20000004"},
    {"load into xzr",
     {0xf940003f},
     {{1, 0x10}},
     "read of 8 bytes at 0x10",
     0,
     Row::kDynarmicWrong,
     nullptr,
     "breakpoint at 0x20000004"},
    {"byte load into wzr",
     {0x3940003f},
     {{1, 0x10}},
     "read of 1 bytes at 0x10",
     0,
     Row::kDynarmicWrong,
     nullptr,
     "breakpoint at 0x20000004"},
    // ldxr w18, [x0] at an address 6 past a doubleword: an exclusive access
    // must be aligned (dynarmic made it; the engine now checks).
    {"unaligned exclusive load",
     {0x885f7c12},
     {{0, kDiffData + 6}},
     "alignment fault at 0x20000000",
     0,
     Row::kFixed,
     nullptr,
     nullptr},
    // ldxrh w18, [x10]; stxrb w19, w18, [x10]: a store-exclusive of another
    // size than the load; x19 is 0 (stored) on dynarmic, 1 on Unicorn.
    {"exclusive of another size",
     {0x485f7d52, 0x08137d52},
     {{10, kDiffData}},
     "breakpoint at 0x20000008",
     2,
     Row::kEitherAllowed,
     nullptr,
     "x19"},
    // ldxr x0, [x1]; svc #0; stxr w2, x0, [x1]: the return from the call
    // clears the exclusive monitor, so the store fails (x2 1). Unicorn
    // kept the monitor across its hook and stored (x2 0).
    {"exclusive across a system call",
     {0xc85f7c20, 0xd4000001, 0xc8027c20},
     {{1, kDiffData}},
     "breakpoint at 0x2000000c",
     3,
     Row::kFixed,
     nullptr,
     nullptr},
    // mov x5, #-1; msr fpcr, x5: the bits without function here read back
    // as each engine keeps them.
    {"fpcr bits", {0x92800005, 0xd51b4405}, {}, "breakpoint at 0x20000008", 2, Row::kEitherAllowed, nullptr, "fpcr"},
    // mov x5, #-1; msr fpsr, x5: FPSR's AArch32 flags, bits 28-31.
    {"fpsr bits", {0x92800005, 0xd51b4425}, {}, "breakpoint at 0x20000008", 2, Row::kEitherAllowed, nullptr, "fpsr"},
};

TEST(EngineDiff, FoundDisagreementsAreFixedOrExplained) {
  DiffPair pair;
  for (const Row& r : kRows) {
    SCOPED_TRACE(r.name);
    const DiffStart s = start_of(r);
    const DiffOutcome d = pair.dynarmic().run(s);
    const DiffOutcome u = pair.unicorn().run(s);
    EXPECT_EQ(describe(u.stop), r.stop);
    EXPECT_EQ(u.retired, r.retired);
    const std::string diff = differences(d, u);
    const char* known = known_disagreement(s, d, u);
    switch (r.handling) {
      case Row::kFixed:
        EXPECT_EQ(diff, "");
        break;
      case Row::kExplained:
        ASSERT_NE(diff, "");
        ASSERT_NE(known, nullptr) << diff;
        EXPECT_STREQ(known, r.known);
        break;
      case Row::kDynarmicWrong:
        EXPECT_EQ(known, nullptr);
        EXPECT_EQ(describe(d.stop), r.dynarmic);
        break;
      case Row::kEitherAllowed:
      case Row::kUnicornWrong:
        EXPECT_EQ(known, nullptr);
        EXPECT_NE(diff.find(std::string("  ") + r.dynarmic + " "), std::string::npos) << diff;
        break;
    }
  }
}

// The fixed rows again with the program run twice in a row on the same
// engines: nothing of one run reaches the next (counts, monitor, regions).
TEST(EngineDiff, ARunLeavesNothingForTheNext) {
  DiffPair pair;
  for (const Row& r : kRows) {
    if (r.handling != Row::kFixed) continue;
    SCOPED_TRACE(r.name);
    const DiffStart s = start_of(r);
    const DiffOutcome first = pair.unicorn().run(s);
    const DiffOutcome again = pair.unicorn().run(s);
    EXPECT_EQ(differences(first, again), "");
    const DiffOutcome d1 = pair.dynarmic().run(s);
    const DiffOutcome d2 = pair.dynarmic().run(s);
    EXPECT_EQ(differences(d1, d2), "");
    EXPECT_EQ(differences(d1, first), "");
  }
}

// The monitor is cleared by every return from a call, also when the call's
// handler stops the run and the next run goes on from there (Unicorn then
// clears it as that run starts): ldxr; svc; stxr, the store failing (x2 1),
// and the same with two calls and a second exclusive pair between them. A
// budget that ends right after the call leaves the PC past it on both.
TEST(EngineDiff, EveryReturnFromACallClearsTheMonitor) {
  DiffPair pair;
  const Row once{"once", {0xc85f7c20, 0xd4000001, 0xc8027c20}, {{1, kDiffData}}, "", 0, Row::kFixed, nullptr, nullptr};
  const Row twice{"twice",
                  {0xc85f7c20, 0xd4000001, 0xc8027c20, 0xc85f7c20, 0xd4000021, 0xc8037c20},
                  {{1, kDiffData}},
                  "",
                  0,
                  Row::kFixed,
                  nullptr,
                  nullptr};
  for (const Row* r : {&once, &twice}) {
    for (const bool stop : {false, true}) {
      for (const uint64_t budget : {uint64_t{0}, uint64_t{2}}) {
        SCOPED_TRACE(std::string(r->name) + (stop ? ", the handler stopping the run" : "") +
                     (budget ? ", a budget ending at the call" : ""));
        DiffStart s = start_of(*r);
        s.stop_at_traps = stop;
        s.budget = budget;
        const DiffOutcome d = pair.dynarmic().run(s);
        const DiffOutcome u = pair.unicorn().run(s);
        EXPECT_EQ(differences(d, u), "");
        if (budget) {
          EXPECT_EQ(describe(u.stop), "budget");
          EXPECT_EQ(u.state.pc, kDiffCode + 8);
          continue;
        }
        EXPECT_EQ(u.state.x[2], 1u);
        if (r == &twice) {
          EXPECT_EQ(u.state.x[3], 1u);
        }
        EXPECT_EQ(u.svcs, r == &twice ? 2u : 1u);
        EXPECT_EQ(describe(u.stop), r == &twice ? "breakpoint at 0x20000018" : "breakpoint at 0x2000000c");
      }
    }
  }
}

// Unicorn's engine is opened afresh after 4,096 machines (its code buffer
// keeps the room of dropped translations until it is full): the fixed rows
// give the same outcome before and after the engine has served 5,000
// programs.
TEST(EngineDiff, AnEngineOpenedAfreshRunsAsBefore) {
  DiffPair pair;
  std::vector<DiffOutcome> before;
  for (const Row& r : kRows)
    if (r.handling == Row::kFixed) before.push_back(pair.unicorn().run(start_of(r)));
  DiffStart filler;
  filler.code = {0x91000400, 0xd4000001, 0xd4200000};  // add x0, x0, #1; svc #0; brk #0
  DiffOutcome o;
  for (int i = 0; i < 5000; ++i) pair.unicorn().run(filler, o);
  EXPECT_EQ(describe(o.stop), "breakpoint at 0x20000008");
  size_t k = 0;
  for (const Row& r : kRows) {
    if (r.handling != Row::kFixed) continue;
    SCOPED_TRACE(r.name);
    EXPECT_EQ(differences(before[k++], pair.unicorn().run(start_of(r))), "");
  }
}

// A store-exclusive opens nothing for the next program: a program that
// loads exclusively and ends, then one that stores exclusively, fails the
// store on both engines.
TEST(EngineDiff, TheMonitorIsOpenAtEachStart) {
  DiffPair pair;
  Row load{"ldxr", {0xc85f7c20}, {{1, kDiffData}}, "", 0, Row::kFixed, nullptr, nullptr};
  Row store{"stxr", {0xc8027c20}, {{1, kDiffData}}, "", 0, Row::kFixed, nullptr, nullptr};
  for (DiffRig* rig : {&pair.dynarmic(), &pair.unicorn()}) {
    SCOPED_TRACE(engine_name(rig->cpu().kind()));
    rig->run(start_of(load));
    const DiffOutcome o = rig->run(start_of(store));
    EXPECT_EQ(o.state.x[2], 1u);  // failed
    EXPECT_EQ(describe(o.stop), "breakpoint at 0x20000004");
  }
}

}  // namespace
}  // namespace vexo::test
