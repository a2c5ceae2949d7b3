// The CPU engines against each other: small programs give the same stop,
// message, registers and retired count on dynarmic and on Unicorn; code a
// guest writes runs after its cache maintenance; and a long session of the
// shell gives the same console bytes and trace on every engine.
// ctest: no-coverage compares dynarmic's runs with Unicorn's
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <map>

#include "sim/kernel/elf.h"
#include "tests/elf_image.h"
#include "tests/harness.h"
#include "tests/tool_process.h"

namespace vexo::test {
namespace {

// Makes `e` the default engine for a scope, then restores the one before
// (the suite may itself run with another default).
struct EngineScope {
  Engine before = Cpu::default_engine();
  explicit EngineScope(Engine e) { Cpu::set_default_engine(e); }
  ~EngineScope() { Cpu::set_default_engine(before); }
};

// A one-segment executable holding `code` at kLoadAddress.
std::vector<uint8_t> program(const std::vector<uint32_t>& code) {
  test::ElfImage e;
  e.code = code;
  return e.build();
}

struct Outcome {
  Stop stop;
  std::string message;
  std::array<uint64_t, 4> x;
  uint64_t insns;
  uint64_t pc;
};

// A read-only page and an unmapped one for the programs below.
constexpr uint64_t kReadOnly = 0x50000000;

Outcome run_on(Engine e, const std::vector<uint32_t>& code) {
  EngineScope scope(e);
  Machine m(default_options());
  EXPECT_EQ(m.load(program(code)), "");
  EXPECT_TRUE(m.mem().map(kReadOnly, 4096, GuestMemory::kProtRead));
  RunResult r = m.run();
  return Outcome{r.stop, r.message, {m.reg(0), m.reg(1), m.reg(2), m.reg(3)}, m.insns(), m.pc()};
}

constexpr uint32_t kBrk = 0xd4200000;  // brk #0: ends a program

// Each program stops (a brk ends the ones that do not fault) with the same
// message, registers, PC and count on both engines; the count is the
// instructions retired before the stop, an excepting one not among them.
// dynarmic loses the count of a block cut short by a data abort, so for
// data faults only Unicorn's count is held to the exact figure.
TEST(Engines, SmallProgramsAgree) {
  constexpr uint32_t kAdd = 0x91000463;  // add x3, x3, #1
  const struct {
    const char* name;
    std::vector<uint32_t> code;
    const char* message;
    uint64_t insns;
    bool data_fault;
  } cases[] = {
      // mrs x0, cntvct_el0; nop; mrs x1, cntvct_el0; mrs x2, cntfrq_el0
      {"counter",
       {0xd53be040, 0xd503201f, 0xd53be041, 0xd53be002, kBrk},
       "guest fault: breakpoint at pc 0x20000010",
       4,
       false},
      // movz x1, #0x5000, lsl #16; ldr x2, [x1]; add; str x2, [x1, #8]
      {"read-only page",
       {0xd2aa0001, 0xf9400022, kAdd, 0xf9000422, kBrk},
       "guest fault: write of 8 bytes at 0x50000008 (unmapped or read-only) at pc 0x2000000c",
       3,
       true},
      // x1 is 0, unmapped, in the loads and stores below.
      {"ldp x0, x1, [x1]",
       {kAdd, 0xa9400420, kBrk},
       "guest fault: read of 8 bytes at 0 (unmapped or unreadable) at pc 0x20000004",
       1,
       true},
      {"stp x0, x2, [x1]",
       {kAdd, 0xa9000820, kBrk},
       "guest fault: write of 8 bytes at 0 (unmapped or read-only) at pc 0x20000004",
       1,
       true},
      {"ldp q0, q1, [x1]",
       {kAdd, 0xad400420, kBrk},
       "guest fault: read of 16 bytes at 0 (unmapped or unreadable) at pc 0x20000004",
       1,
       true},
      {"ldr q0, [x1]",
       {kAdd, 0x3dc00020, kBrk},
       "guest fault: read of 16 bytes at 0 (unmapped or unreadable) at pc 0x20000004",
       1,
       true},
      {"str q0, [x1]",
       {kAdd, 0x3d800020, kBrk},
       "guest fault: write of 16 bytes at 0 (unmapped or read-only) at pc 0x20000004",
       1,
       true},
      {"st1 {v0.16b}, [x1]",
       {kAdd, 0x4c007020, kBrk},
       "guest fault: write of 16 bytes at 0 (unmapped or read-only) at pc 0x20000004",
       1,
       true},
      {"ldp w0, w2, [x1]",
       {kAdd, 0x29400820, kBrk},
       "guest fault: read of 4 bytes at 0 (unmapped or unreadable) at pc 0x20000004",
       1,
       true},
      {"ldxr x0, [x1]",
       {kAdd, 0xc85f7c20, kBrk},
       "guest fault: read of 8 bytes at 0 (unmapped or unreadable) at pc 0x20000004",
       1,
       true},
      {"dc zva, x1",
       {kAdd, 0xd50b7421, kBrk},
       "guest fault: write of 16 bytes at 0 (unmapped or read-only) at pc 0x20000004",
       1,
       true},
      // movz x1, #0x5000, lsl #16; add x1, x1, #0xffc; ldr x0, [x1]: the
      // load's second half is on the unmapped page after the read-only one
      {"across pages",
       {0xd2aa0001, 0x913ff021, 0xf9400020, kBrk},
       "guest fault: read of 8 bytes at 0x50000ffc (unmapped or unreadable) at pc 0x20000008",
       2,
       true},
      {"undefined", {0xd503201f, 0x00000000}, "guest fault: undefined instruction at pc 0x20000004", 1, false},
      {"hlt", {0xd503201f, 0xd4400000}, "guest fault: undefined instruction at pc 0x20000004", 1, false},
      {"brk", {0xd503201f, kBrk}, "guest fault: breakpoint at pc 0x20000004", 1, false},
      // mrs x0, CurrentEL: the guest runs at EL0, where it is undefined
      {"privileged register",
       {kAdd, 0xd5384240, kBrk},
       "guest fault: undefined instruction at pc 0x20000004",
       1,
       false},
      // a trap counts the svc itself
      {"svc #1", {0xd503201f, 0xd4000021}, "svc with immediate 1 at pc 0x20000004", 2, false},
      // ldxr x0, [sp]; stxr w2, x0, [sp]; stxr w3, x0, [sp]
      {"exclusives", {0xc85f7fe0, 0xc8027fe0, 0xc8037fe0, kBrk}, "guest fault: breakpoint at pc 0x2000000c", 3, false},
      // ldxr x0, [sp]; then a store of another value (mov x5, #7 first;
      // str x5, [sp]) or of the same one (mov x5, x0): stxr w2, x0, [sp]
      // fails after the first, succeeds after the second
      {"exclusive after a store",
       {0xd28000e5, 0xc85f7fe0, 0xf90003e5, 0xc8027fe0, kBrk},
       "guest fault: breakpoint at pc 0x20000010",
       4,
       false},
      {"exclusive after a same store",
       {0xc85f7fe0, 0xaa0003e5, 0xf90003e5, 0xc8027fe0, kBrk},
       "guest fault: breakpoint at pc 0x20000010",
       4,
       false},
      // add x4, sp, #8; ldxr x0, [sp]; stxr w2, x0, [x4]: another address
      {"exclusive elsewhere",
       {0x910023e4, 0xc85f7fe0, 0xc8027c80, kBrk},
       "guest fault: breakpoint at pc 0x2000000c",
       3,
       false},
      // ldxr x0, [sp]; clrex; stxr w2, x0, [sp]
      {"clrex", {0xc85f7fe0, 0xd5033f5f, 0xc8027fe0, kBrk}, "guest fault: breakpoint at pc 0x2000000c", 3, false},
      // ldxp x0, x1, [sp]; stxp w2, x0, x1, [sp]
      {"exclusive pair", {0xc87f07e0, 0xc82207e0, kBrk}, "guest fault: breakpoint at pc 0x20000008", 2, false},
      // movz x0, #0x1234; msr tpidr_el0, x0; mrs x1, tpidr_el0
      {"tpidr_el0", {0xd2824680, 0xd51bd040, 0xd53bd041, kBrk}, "guest fault: breakpoint at pc 0x2000000c", 3, false},
      // subs x0, x0, x0; mrs x1, nzcv
      {"nzcv", {0xeb000000, 0xd53b4201, kBrk}, "guest fault: breakpoint at pc 0x20000008", 2, false},
      // movz x1, #0x6000, lsl #16; br x1
      {"fetch unmapped",
       {0xd2ac0001, 0xd61f0020},
       "guest fault: instruction fetch from a non-executable address at pc 0x60000000",
       2,
       false},
  };
  std::map<std::string, Outcome> on_unicorn;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const Outcome d = run_on(Engine::kDynarmic, c.code);
    const Outcome u = run_on(Engine::kUnicorn, c.code);
    EXPECT_EQ(d.message, c.message);
    EXPECT_EQ(u.message, d.message);
    EXPECT_EQ(u.stop, d.stop);
    EXPECT_EQ(u.x, d.x);
    EXPECT_EQ(u.pc, d.pc);
    EXPECT_EQ(u.insns, c.insns);
    if (!c.data_fault) {
      EXPECT_EQ(d.insns, c.insns);
    }
    on_unicorn[c.name] = u;
  }
  // What the registers hold, on both (they agree above).
  EXPECT_EQ(on_unicorn["counter"].x[0], 0u);
  EXPECT_EQ(on_unicorn["counter"].x[1], 2u);
  EXPECT_EQ(on_unicorn["counter"].x[2], 1000000000u);
  EXPECT_EQ(on_unicorn["exclusives"].x[2], 0u);  // the pair succeeds
  EXPECT_EQ(on_unicorn["exclusives"].x[3], 1u);  // a second store without a load fails
  EXPECT_EQ(on_unicorn["exclusive after a store"].x[2], 1u);
  EXPECT_EQ(on_unicorn["exclusive after a same store"].x[2], 0u);
  EXPECT_EQ(on_unicorn["exclusive elsewhere"].x[2], 1u);
  EXPECT_EQ(on_unicorn["clrex"].x[2], 1u);
  EXPECT_EQ(on_unicorn["exclusive pair"].x[2], 0u);
  EXPECT_EQ(on_unicorn["tpidr_el0"].x[1], 0x1234u);
  EXPECT_EQ(on_unicorn["nzcv"].x[1], 0x60000000u);
  EXPECT_EQ(on_unicorn["fetch unmapped"].pc, 0x60000000u);
}

// An exclusive access must be aligned to its size (a pair's: both
// registers together), else it is an alignment fault with the PC on it, on
// every engine, the tiered one before its move to dynarmic and after it (a
// loop of 4,194,304 instructions first). A byte is always aligned. A
// store-exclusive at an unaligned address with no load before it fails
// (status 1) on every engine: both compare the address with the monitor's
// first, which never holds an unaligned one (the architecture checks the
// alignment first and faults; Unicorn and dynarmic alike do not, so a
// guest sees the same on each).
TEST(Engines, UnalignedExclusivesFaultOnEveryEngine) {
  const std::vector<uint32_t> kLongLoop = {0xd2a00409, 0xf1000529, 0x54ffffe1};  // x9 = 2^21; subs; b.ne
  auto at = [](uint32_t off) { return 0x910003e1u | off << 10; };                // add x1, sp, #off
  const struct {
    const char* name;
    uint32_t off;   // x1 is sp + off (sp is 16-byte aligned)
    uint32_t insn;  // at pc +4 after the add
    bool faults;
    uint64_t x2;  // without a fault: x2 after it
  } rows[] = {
      {"ldxr x0, 4 past a doubleword", 4, 0xc85f7c20, true, 0},
      {"ldxr x0, 8 past a quadword", 8, 0xc85f7c20, false, 0},
      {"ldaxr x0, 4 past a doubleword", 4, 0xc85ffc20, true, 0},
      {"ldxr w0, 2 past a word", 2, 0x885f7c20, true, 0},
      {"ldxr w0, a word", 4, 0x885f7c20, false, 0},
      {"ldxrh w0, odd", 1, 0x485f7c20, true, 0},
      {"ldxrb w0, odd", 1, 0x085f7c20, false, 0},
      {"ldxp x0, x2, 8 past a quadword", 8, 0xc87f0820, true, 0},
      {"ldxp w0, w2, 4 past a doubleword", 4, 0x887f0820, true, 0},
      {"ldxp x0, x2, a quadword", 16, 0xc87f0820, false, 0},
      {"stxr w2, x0, 4 past a doubleword, no load before", 4, 0xc8027c20, false, 1},
      {"stlxr w2, x0, 4 past a doubleword, no load before", 4, 0xc802fc20, false, 1},
  };
  for (const auto& row : rows) {
    for (const bool long_run : {false, true}) {
      std::vector<uint32_t> code = long_run ? kLongLoop : std::vector<uint32_t>{};
      const uint64_t pc = kLoadAddress + 4 * code.size() + 4;
      code.insert(code.end(), {at(row.off), row.insn, kBrk});
      char want[96];
      std::snprintf(want, sizeof want, "guest fault: %s at pc %#llx", row.faults ? "alignment fault" : "breakpoint",
                    static_cast<unsigned long long>(row.faults ? pc : pc + 4));
      for (const Engine e : {Engine::kDynarmic, Engine::kUnicorn, Engine::kTiered}) {
        SCOPED_TRACE(std::string(row.name) + " on " + engine_name(e) + (long_run ? ", after a long loop" : ""));
        const Outcome o = run_on(e, code);
        EXPECT_EQ(o.stop, Stop::kFault);
        EXPECT_EQ(o.message, want);
        EXPECT_EQ(o.pc, row.faults ? pc : pc + 4);
        // The instructions before the stop; dynarmic's count at a fault is
        // its block's start, as at a data fault.
        const uint64_t exact = (long_run ? 1 + 2 * (uint64_t{1} << 21) : 0) + (row.faults ? 1 : 2);
        if (e == Engine::kUnicorn || !row.faults) {
          EXPECT_EQ(o.insns, exact);
        }
        if (!row.faults) {
          EXPECT_EQ(o.x[2], row.x2);
        }
      }
    }
  }
}

// Through the tool: an unaligned exclusive load ends the run with status 3
// and its one line on every engine.
TEST(Engines, UnalignedExclusiveLoadIsStatus3InTheTool) {
  TempTree t;
  const std::string elf = t.path() + "/ldxr.elf";
  const std::vector<uint8_t> image = program({0x910013e1, 0xc85f7c20, kBrk});  // add x1, sp, #4; ldxr x0, [x1]
  std::ofstream(elf, std::ios::binary).write(reinterpret_cast<const char*>(image.data()), image.size());
  for (const char* engine : {"dynarmic", "unicorn", "tiered"}) {
    SCOPED_TRACE(engine);
    const ToolResult r = run_tool({"--root", t.path(), "--engine", engine, elf});
    EXPECT_EQ(r.status, 3);
    EXPECT_EQ(r.err, "vexo-sim: guest fault: alignment fault at pc 0x20000004\n");
  }
}

// A budget ends the run exactly: after that many instructions, with the
// PC on the next one, on both engines, wherever the budget falls (here in
// a run of adds with traps and counter reads among them).
TEST(Engines, BudgetEndsTheRunExactly) {
  std::vector<uint32_t> code;
  for (int i = 0; i < 3000; ++i) {
    if (i % 700 == 350) code.push_back(0xd53be040);  // mrs x0, cntvct_el0
    code.push_back(0x91000463);                      // add x3, x3, #1
  }
  code.push_back(kBrk);
  for (uint64_t budget : {1u, 2u, 7u, 351u, 1023u, 1024u, 1025u, 2047u, 2999u}) {
    SCOPED_TRACE(budget);
    for (Engine e : {Engine::kDynarmic, Engine::kUnicorn, Engine::kTiered}) {
      SCOPED_TRACE(engine_name(e));
      Options o = default_options();
      o.max_insns = budget;
      EngineScope scope(e);
      Machine m(o);
      ASSERT_EQ(m.load(program(code)), "");
      const RunResult r = m.run();
      EXPECT_EQ(r.stop, Stop::kBudget);
      EXPECT_EQ(m.insns(), budget);
      EXPECT_EQ(m.pc(), kLoadAddress + 4 * budget);
      // The adds among the first `budget` instructions, and the count the
      // last counter read before the stop saw.
      uint64_t adds = 0, counter = 0;
      for (uint64_t i = 0; i < budget; ++i) {
        if (code[i] == 0x91000463) ++adds;
        if (code[i] == 0xd53be040) counter = i;
      }
      EXPECT_EQ(m.reg(3), adds);
      EXPECT_EQ(m.reg(0), counter);
    }
  }
}

// A budget that ends inside a hot loop ends it the same way on a pooled
// engine's second machine as on its first: the exact count of the last
// instructions leaves nothing behind that cuts the next machine's blocks.
TEST(Engines, BudgetInALoopIsTheSameOnTheNextMachine) {
  const std::vector<uint32_t> code = {
      0x91000400,  // loop: add x0, x0, #1
      0x8b000021,  // add x1, x1, x0
      0xd1000442,  // sub x2, x2, #1
      0x17fffffd,  // b loop
  };
  for (Engine e : {Engine::kDynarmic, Engine::kUnicorn, Engine::kTiered}) {
    SCOPED_TRACE(engine_name(e));
    for (int round = 0; round < 2; ++round) {
      SCOPED_TRACE(round);
      Options o = default_options();
      o.max_insns = 30001;
      EngineScope scope(e);
      Machine m(o);
      ASSERT_EQ(m.load(program(code)), "");
      EXPECT_EQ(m.run().stop, Stop::kBudget);
      EXPECT_EQ(m.insns(), 30001u);
      EXPECT_EQ(m.pc(), kLoadAddress + 4);
      EXPECT_EQ(m.reg(0), 7501u);
      EXPECT_EQ(m.reg(1), 7501u * 7500u / 2);
      EXPECT_EQ(m.reg(2), uint64_t{0} - 7500);
    }
  }
}

// A guest that rewrites a routine it has run, then cleans the data cache
// and invalidates the instruction cache for it, runs the new routine.
TEST(Engines, SelfModifyingCodeRunsAfterCacheMaintenance) {
  const std::vector<uint32_t> code = {
      0x10000201,  // 00 adr x1, 0x40 (the routine)
      0xb9400822,  // 04 ldr w2, [x1, #8] (its replacement word)
      0x9400000e,  // 08 bl 0x40
      0xaa0003e3,  // 0c mov x3, x0
      0xb9000022,  // 10 str w2, [x1]
      0xd50b7b21,  // 14 dc cvau, x1
      0xd5033b9f,  // 18 dsb ish
      0xd50b7521,  // 1c ic ivau, x1
      0xd5033b9f,  // 20 dsb ish
      0xd5033fdf,  // 24 isb
      0x94000006,  // 28 bl 0x40
      kBrk,        // 2c
      0xd503201f, 0xd503201f, 0xd503201f, 0xd503201f,
      0xd2800020,  // 40 mov x0, #1
      0xd65f03c0,  // 44 ret
      0xd2800040,  // 48 mov x0, #2 (data)
  };
  for (Engine e : {Engine::kDynarmic, Engine::kUnicorn, Engine::kTiered}) {
    SCOPED_TRACE(engine_name(e));
    const Outcome o = run_on(e, code);
    EXPECT_EQ(o.message, "guest fault: breakpoint at pc 0x2000002c");
    EXPECT_EQ(o.x[3], 1u);  // the routine as first written
    EXPECT_EQ(o.x[0], 2u);  // and as rewritten
  }
}

// The same rewrite without the cache maintenance: the one place where the
// engines may differ, as the architecture lets them (the old or the new
// instructions may run). dynarmic runs its translation of the old routine;
// Unicorn notices the store to translated code and runs the new one, and so
// does the tiered engine, on Unicorn this early. The row holds what each
// does, so that an engine that comes to behave otherwise shows up here.
TEST(Engines, CodeRewrittenWithoutMaintenanceMayRunEitherWay) {
  const std::vector<uint32_t> code = {
      0x10000201,  // 00 adr x1, 0x40 (the routine)
      0xb9400822,  // 04 ldr w2, [x1, #8] (its replacement word)
      0x9400000e,  // 08 bl 0x40
      0xaa0003e3,  // 0c mov x3, x0
      0xb9000022,  // 10 str w2, [x1]
      0xd503201f,  // 14 nop, where the maintenance was
      0xd503201f, 0xd503201f, 0xd503201f, 0xd503201f,
      0x94000006,  // 28 bl 0x40
      kBrk,        // 2c
      0xd503201f, 0xd503201f, 0xd503201f, 0xd503201f,
      0xd2800020,  // 40 mov x0, #1
      0xd65f03c0,  // 44 ret
      0xd2800040,  // 48 mov x0, #2 (data)
  };
  const struct {
    Engine engine;
    uint64_t second;  // x0 after the second call
  } rows[] = {{Engine::kDynarmic, 1}, {Engine::kUnicorn, 2}, {Engine::kTiered, 2}};
  for (const auto& row : rows) {
    SCOPED_TRACE(engine_name(row.engine));
    const Outcome o = run_on(row.engine, code);
    EXPECT_EQ(o.message, "guest fault: breakpoint at pc 0x2000002c");
    EXPECT_EQ(o.x[3], 1u);
    EXPECT_EQ(o.x[0], row.second);
  }
}

// An engine driven directly, over guest memory of its own: each trap is
// recorded with the engine's whole state and count.
class LoopHost final : public CpuHost {
 public:
  explicit LoopHost(Engine e) : cpu_(Cpu::acquire(this, e)), mem_(cpu_->page_table(), cpu_->arena()) {
    mem_.set_observer(cpu_.get());
  }
  ~LoopHost() override {
    mem_.set_observer(nullptr);
    Cpu::release(std::move(cpu_));
  }
  struct Trap {
    uint64_t retired;
    Engine running;
    CpuState state;
  };
  std::vector<Trap> run(const std::vector<uint32_t>& code, uint64_t until) {
    EXPECT_TRUE(
        mem_.map(kLoadAddress, 4096, GuestMemory::kProtRead | GuestMemory::kProtWrite | GuestMemory::kProtExec));
    EXPECT_TRUE(mem_.write(kLoadAddress, code.data(), 4 * code.size()));
    cpu_->invalidate(kLoadAddress, 4096);
    cpu_->set_pc(kLoadAddress);
    until_ = until;
    EXPECT_EQ(cpu_->run(0), Cpu::Halt::kStopped);
    return traps_;
  }
  GuestMemory& mem() { return mem_; }
  std::function<void()> on_trap;  // runs at each trap, before it is recorded
  void on_svc(uint32_t) override {
    if (on_trap) on_trap();
    traps_.push_back({cpu_->retired(), cpu_->running(), cpu_->state()});
    if (cpu_->retired() >= until_) cpu_->halt();
  }
  std::optional<uint64_t> on_counter_read() override { return cpu_->retired(); }
  void on_exception(uint64_t, const char* what) override {
    ADD_FAILURE() << what;
    cpu_->halt();
  }
  bool on_fetch(uint64_t addr, uint32_t& insn) override { return mem_.fetch(addr, &insn, sizeof insn); }
  bool on_slow_read(uint64_t addr, void* dst, size_t n) override { return mem_.read(addr, dst, n); }
  bool on_slow_write(uint64_t addr, const void* src, size_t n) override { return mem_.write(addr, src, n); }

 private:
  std::unique_ptr<Cpu> cpu_;
  GuestMemory mem_;
  uint64_t until_ = 0;
  std::vector<Trap> traps_;
};

// The tiered engine moves to dynarmic at its switch point, between two
// instructions, with every register the guest set, and the count goes on
// exactly.
TEST(Engines, TieredSwitchCarriesTheStateAndTheCount) {
  const std::vector<uint32_t> code = {
      0xd2824689,  // mov x9, #0x1234
      0xd51bd049,  // msr tpidr_el0, x9
      0x1e601000,  // fmov d0, #2.0
      0xd2a0180a,  // mov x10, #0xc00000 (round towards zero)
      0xd51b440a,  // msr fpcr, x10
      0x91000400,  // loop: add x0, x0, #1
      0xd2807d02,  // mov x2, #1000
      0xf1000442,  // inner: subs x2, x2, #1
      0x54ffffe1,  // b.ne inner
      0xd4000001,  // svc #0
      0x17fffffb,  // b loop
  };
  const uint64_t until = 2'500'000;
  const auto tiered = LoopHost(Engine::kTiered).run(code, until);
  const auto plain = LoopHost(Engine::kUnicorn).run(code, until);
  ASSERT_EQ(tiered.size(), plain.size());
  ASSERT_GT(tiered.size(), 2u);
  // 5 set-up instructions, 2003 to the first svc (itself included), then
  // 2004 per pass with the branch back.
  size_t switched = 0;
  for (size_t i = 0; i < tiered.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(tiered[i].retired, 5 + 2003 + 2004 * i);
    EXPECT_EQ(plain[i].retired, tiered[i].retired);
    const CpuState &a = tiered[i].state, &b = plain[i].state;
    EXPECT_EQ(a.x, b.x);
    EXPECT_EQ(a.x[0], i + 1);
    EXPECT_EQ(a.sp, b.sp);
    EXPECT_EQ(a.pc, b.pc);
    EXPECT_EQ(a.nzcv, 0x60000000u);
    EXPECT_EQ(a.fpcr, 0xc00000u);
    EXPECT_EQ(a.fpsr, b.fpsr);
    EXPECT_EQ(a.tpidr_el0, 0x1234u);
    EXPECT_EQ(a.v, b.v);
    EXPECT_EQ(a.v[0][0], 0x4000000000000000u);  // 2.0
    if (tiered[i].running == Engine::kDynarmic && !switched) switched = i;
  }
  // Every trap before 2 million retired is answered on Unicorn, every one
  // after on dynarmic.
  ASSERT_GT(switched, 0u);
  EXPECT_LT(tiered[switched - 1].retired, 2'000'000u);
  EXPECT_GE(tiered[switched].retired, 2'000'000u);
  EXPECT_EQ(tiered[switched - 1].running, Engine::kUnicorn);
}

// Code the machine writes for the guest (as a read into an executable
// buffer would) runs once the guest has invalidated the instruction cache
// for it, though no guest store touched it.
TEST(Engines, CodeWrittenByTheMachineRunsAfterIcIvau) {
  std::vector<uint32_t> code = {
      0x10000201,  // 00 adr x1, 0x40 (the routine)
      0x9400000f,  // 04 bl 0x40
      0xaa0003e3,  // 08 mov x3, x0
      0xd4000001,  // 0c svc #0: the machine rewrites the routine
      0xd50b7521,  // 10 ic ivau, x1
      0xd5033b9f,  // 14 dsb ish
      0xd5033fdf,  // 18 isb
      0x94000009,  // 1c bl 0x40
      0xd4000001,  // 20 svc #0
  };
  code.resize(16, 0xd503201f);  // nops up to the routine
  code.push_back(0xd2800020);   // 40 mov x0, #1
  code.push_back(0xd65f03c0);   // 44 ret
  for (Engine e : {Engine::kDynarmic, Engine::kUnicorn, Engine::kTiered}) {
    SCOPED_TRACE(engine_name(e));
    LoopHost host(e);
    int traps = 0;
    host.on_trap = [&] {
      const uint32_t two = 0xd2800040;  // mov x0, #2
      if (traps++ == 0) {
        EXPECT_TRUE(host.mem().write(kLoadAddress + 0x40, &two, 4));
      }
    };
    const auto t = host.run(code, 10);
    ASSERT_EQ(t.size(), 2u);
    EXPECT_EQ(t[1].state.x[3], 1u);  // the routine as first written
    EXPECT_EQ(t[1].state.x[0], 2u);  // and as the machine rewrote it
  }
}

// One session of many commands: files, det, probes, the pager, detbench.
const char kSessionLines[] =
    "uname\nhelp\nls\nls -l\ncat notes.txt\nmkdir newdir\nls -a\ncd newdir\npwd\ncd ..\nless notes.txt\n"
    "detstat\ndetmode\ndetburst\ndetbench\ndetstat\ndetreset\nabimem\nabiiso\ndetbench\nls -lh\ncat missing\n";

void session_tree(TempTree& tree) {
  std::string text;
  for (int i = 0; i < 200; ++i) text += "line " + std::to_string(i) + " of the notes\n";
  tree.file("notes.txt", text);
}

test::Run session(Engine e) {
  TempTree tree;
  session_tree(tree);
  EngineScope scope(e);
  Options o = default_options();
  o.files.root = tree.path();
  return run_lines(kSessionLines, o);
}

TEST(Engines, LongSessionIsTheSameOnEveryEngine) {
  const test::Run d = session(Engine::kDynarmic);
  ASSERT_FALSE(d.trace.empty());
  // Long enough that the tiered engine moves to dynarmic on the way.
  EXPECT_GT(d.trace.back().insns, 2'000'000u);
  for (Engine e : {Engine::kUnicorn, Engine::kTiered}) {
    SCOPED_TRACE(engine_name(e));
    const test::Run r = session(e);
    EXPECT_EQ(r.result.stop, d.result.stop);
    EXPECT_EQ(r.result.message, d.result.message);
    EXPECT_EQ(r.out, d.out);
    ASSERT_EQ(r.trace.size(), d.trace.size());
    for (size_t i = 0; i < d.trace.size(); ++i) {
      const TraceRecord &a = d.trace[i], &b = r.trace[i];
      ASSERT_TRUE(a.num == b.num && a.x == b.x && a.ret == b.ret && a.pc == b.pc && a.insns == b.insns &&
                  a.injected == b.injected)
          << "call " << i << " differs: num " << a.num << "/" << b.num << " insns " << a.insns << "/" << b.insns;
    }
  }
}

// The tool itself on each --engine: the same session gives the same
// console bytes and the same trace file, byte for byte (insns included),
// whatever VEXO_ENGINE says.
TEST(Engines, ToolGivesTheSameBytesOnEveryEngine) {
  std::map<std::string, ToolResult> runs;
  std::map<std::string, std::string> traces;
  for (const char* e : {"dynarmic", "unicorn", "tiered"}) {
    SCOPED_TRACE(e);
    TempTree tree, io;
    session_tree(tree);
    const std::string trace = io.path() + "/trace.jsonl";
    runs[e] = run_tool({"--engine", e, "--root", tree.path(), "--trace", trace, VEXO_SHELL_ELF}, kSessionLines,
                       {std::string("VEXO_ENGINE=") + (e[0] == 'u' ? "dynarmic" : "unicorn")});
    EXPECT_EQ(runs[e].status, 0) << runs[e].err;
    const auto bytes = read_bytes(trace);
    ASSERT_TRUE(bytes.has_value());
    traces[e].assign(bytes->begin(), bytes->end());
  }
  const std::string& t = traces["dynarmic"];
  // Past the tiered engine's switch to dynarmic.
  const size_t last = t.rfind("\"insns\":");
  ASSERT_NE(last, std::string::npos);
  EXPECT_GT(std::stoull(t.substr(last + 8)), 2'000'000u);
  EXPECT_EQ(runs["dynarmic"].out.rfind(kBanner, 0), 0u);
  for (const char* e : {"unicorn", "tiered"}) {
    EXPECT_EQ(runs[e].out, runs["dynarmic"].out) << e;
    EXPECT_EQ(traces[e], t) << e;
  }
}

}  // namespace
}  // namespace vexo::test
