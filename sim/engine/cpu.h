// The CPU engine behind a narrow interface. Three engines serve it:
// dynarmic's recompiler (fast guest code, costly to start), Unicorn's
// translator (a prompt in milliseconds, slow stores), and the tiered one
// that starts on Unicorn and moves to dynarmic once the guest has computed
// for a while without reading the console (cpu_tiered.cc). Engines are costly to build, so they are pooled per kind:
// acquire() hands out a free one, release() resets it and takes it back.
#pragma once
#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>

#include "sim/base/guest_memory.h"

namespace vexo {

class Coverage;

// What the engine asks of the machine it runs.
class CpuHost {
 public:
  virtual ~CpuHost() = default;
  virtual void on_svc(uint32_t imm) = 0;
  // A read of CNTVCT_EL0; nullopt makes it an undefined instruction.
  virtual std::optional<uint64_t> on_counter_read() = 0;
  virtual void on_exception(uint64_t pc, const char* what) = 0;
  // An instruction fetch; false when the address is not executable.
  virtual bool on_fetch(uint64_t addr, uint32_t& insn) = 0;
  // Accesses to pages without a page-table entry; false is a fault.
  virtual bool on_slow_read(uint64_t addr, void* dst, size_t n) = 0;
  virtual bool on_slow_write(uint64_t addr, const void* src, size_t n) = 0;
  // A flag the host sets, from a signal handler too, to end the run: once
  // set, every run and step stops at once. Unlike halt(), which stops the
  // run in progress, it also holds for a run that has not started yet, so
  // a stop that arrives between two runs, or while an engine is switched,
  // is not lost. Null: none.
  virtual const std::atomic<bool>* stop_flag() const { return nullptr; }
};

enum class Engine { kDynarmic, kUnicorn, kTiered };

// Parses "dynarmic", "unicorn" or "tiered".
std::optional<Engine> engine_from_name(const char* name);
const char* engine_name(Engine e);

// Every architectural register a guest program can see; what moves from
// one engine to another.
struct CpuState {
  std::array<uint64_t, 31> x{};
  uint64_t sp = 0, pc = 0;
  uint32_t nzcv = 0, fpcr = 0, fpsr = 0;
  uint64_t tpidr_el0 = 0;
  std::array<std::array<uint64_t, 2>, 32> v{};
  // Not architectural: the tiered engine's count at the guest's last
  // console read (cpu_tiered.cc), kept with the registers so that a
  // snapshot restored moves to dynarmic where a run from the start would.
  // The other engines leave it alone.
  uint64_t quiet_from = 0;
};

// What a trap reads of the registers: the arguments x0..x5, the call
// number x8, and the PC (past the svc).
struct TrapRegs {
  uint64_t x[6];
  uint64_t x8;
  uint64_t pc;
};

// Every engine gives a guest the same outcome: stops, messages, registers
// and retired counts (tests/engine_test.cc; the differential fuzz target
// holds them to it). One place they may differ by design, as the
// architecture lets either happen: code rewritten without cache maintenance
// (a store over instructions that already ran, no dc cvau / ic ivau after
// it) runs as first written on dynarmic, which keeps its translation until
// the maintenance, and as rewritten on Unicorn, which sees the store. The
// few other differences come at faults or in forms the architecture leaves
// open that the generator leaves out; fuzz/README.md lists each.
class Cpu : public MemoryObserver {
 public:
  enum class Halt { kStopped, kBudget };

  virtual ~Cpu() = default;
  // An engine of the default kind: set_default_engine() if called, else
  // the one VEXO_ENGINE names (dynarmic|unicorn|tiered), else tiered.
  static std::unique_ptr<Cpu> acquire(CpuHost* host);
  static std::unique_ptr<Cpu> acquire(CpuHost* host, Engine engine);
  static void release(std::unique_ptr<Cpu> cpu);
  static void set_default_engine(Engine e);
  static Engine default_engine();

  virtual Engine kind() const = 0;
  // Starts afresh for `host`: no instructions retired, registers zero,
  // the exclusive monitor open. Called by acquire().
  virtual void attach(CpuHost* host) = 0;

  // The page table and the 4 GiB memory arena the engine reads directly
  // (GuestMemory fills both).
  virtual void** page_table() = 0;
  virtual uint8_t* arena() = 0;
  // Runs until halt() is called from a callback, or until `budget` more
  // instructions have retired (0: no budget).
  virtual Halt run(uint64_t budget) = 0;
  virtual void halt() = 0;
  // With `on`, the engine reaches guest memory through the page table
  // alone, never by direct accesses to the arena, so that a page whose entry
  // is null goes to on_slow_read / on_slow_write even while its host bytes
  // stay accessible: what a debugger's watched pages need. attach() turns it
  // off. False when the engine cannot.
  virtual bool set_page_table_only(bool on) = 0;
  // Runs exactly one instruction, a trap or counter read it makes answered
  // as in run(); kStopped when halt() was called, else kBudget.
  virtual Halt step() = 0;
  // Instructions retired since acquire().
  virtual uint64_t retired() const = 0;
  // Sets the count of instructions retired (a snapshot being restored, or
  // a call being made again). Outside run() or from the svc callback.
  virtual void set_retired(uint64_t n) = 0;

  virtual uint64_t reg(int i) const = 0;  // x0..x30
  virtual void set_reg(int i, uint64_t v) = 0;
  virtual uint64_t pc() const = 0;
  virtual void set_pc(uint64_t v) = 0;
  virtual uint64_t sp() const = 0;
  virtual void set_sp(uint64_t v) = 0;
  // All of a trap's registers at once: one call where reg() and pc()
  // would be eight.
  virtual void trap_regs(TrapRegs& t) const {
    for (int i = 0; i < 6; ++i) t.x[i] = reg(i);
    t.x8 = reg(8);
    t.pc = pc();
  }
  virtual CpuState state() const = 0;
  virtual void set_state(const CpuState& s) = 0;
  // The engine running the guest now (the tiered engine answers for the
  // one it is on).
  virtual Engine running() const { return kind(); }
  // That engine itself: its registers, PC and count are the guest's while
  // a callback from run() or step() is being answered, so that the host
  // reaches them with no layer between. Outside a callback, go through
  // this engine (a run may move the guest on).
  virtual Cpu& current() { return *this; }
  // Drops translated code (after the guest's code bytes change).
  virtual void invalidate(uint64_t addr, size_t len) = 0;
  // Guest memory tells the engine of every change of mapping or protection.
  // An engine that reads the page table needs nothing more; translations of
  // unmapped or reprotected code are dropped through invalidate().
  void memory_changed(uint64_t, uint64_t) override {}
  // The program's file image was placed at `base`. An engine keeps the code
  // it translated for the program it last ran when this is the same
  // program, so that a new machine for the same shell starts warm.
  virtual void program_loaded(uint64_t base, const uint8_t* image, size_t n) = 0;
  // The program is about to go, its image now holding `image` (null when
  // it could not be read): if it changed while it ran, nothing translated
  // from it is kept.
  virtual void program_ending(const uint8_t* image, size_t n) = 0;
  // Records the guest blocks the engine runs into `c` (null: none). Only
  // Unicorn reports each block as it runs it; dynarmic has no block hook,
  // so it records nothing, acquire() hands out Unicorn instead while
  // coverage is on, and the tiered engine then stays on Unicorn.
  virtual void set_coverage(Coverage*) {}
  virtual Coverage* coverage() const { return nullptr; }
};

}  // namespace vexo
