// The CPU engine on dynarmic's AArch64 recompiler. Everything dynarmic
// stays in this file; the rest of the model sees only cpu.h.
#include <dynarmic/interface/A64/a64.h>
#include <dynarmic/interface/A64/config.h>
#include <dynarmic/interface/exclusive_monitor.h>

#include <cstring>
#include <mutex>
#include <type_traits>
#include <vector>

#include "sim/base/guest_memory.h"
#include "sim/engine/cpu.h"
#include "sim/engine/engines.h"

namespace vexo {
namespace {

// A run with a budget stops this many instructions short of it at a block
// boundary (blocks are rarely longer), then single-steps to it.
constexpr uint64_t kBudgetTail = 1024;
// Without a budget, Run is given this many instructions at a time. A loop
// of linked blocks looks at nothing but its allowance, so a halt that came
// just as a Run began is seen when the allowance is spent: about 10 ms.
constexpr uint64_t kSlice = uint64_t{1} << 24;

using Dynarmic::A64::Exception;
using Dynarmic::A64::VAddr;
using Dynarmic::A64::Vector;

class DynarmicCpu final : public EngineLoop, private Dynarmic::A64::UserCallbacks {
 public:
  explicit DynarmicCpu(std::shared_ptr<GuestArena> arena) : EngineLoop(std::move(arena)) {
    direct_jit_ = make_jit(true);
    jit_ = direct_jit_.get();
  }

  // The engine proper. `direct`: mapped pages are reached by direct host
  // accesses to the arena (fastmem); without, every access looks up the
  // page table, which is slower and lets a null entry divert any page.
  std::unique_ptr<Dynarmic::A64::Jit> make_jit(bool direct) {
    // Guest memory is a 4 GiB reservation, guest address A at arena + A:
    // the engine's "fastmem" reaches a mapped page with one host access,
    // and a host fault on an inaccessible page sends that access to the
    // page table and the checked callbacks instead.
    Dynarmic::A64::UserConfig cfg;
    cfg.callbacks = this;
    // Exclusive loads and stores need a monitor; without one the engine
    // aborts the whole process on the first ldxr/stxr it translates.
    cfg.global_monitor = &monitor_;
    // The pass that merges runs of untranslatable instructions walks every
    // following word: an undefined instruction before 64 MiB of zeros took
    // 3 s to report. Without it that is 0.1 s, and the shell runs as fast.
    cfg.optimizations &= ~Dynarmic::OptimizationFlag::MiscIROpt;
    // The fast dispatcher goes from block to block through register
    // branches without looking at the tick allowance, so a loop closed by
    // br, blr or ret (adr x9, .; br x9) never returned from Run: the
    // instruction budget did not hold. Without it such loops end there.
    cfg.optimizations &= ~Dynarmic::OptimizationFlag::FastDispatch;
    cfg.page_table = mem_->table();
    cfg.page_table_address_space_bits = GuestMemory::kAddressBits;
    cfg.silently_mirror_page_table = false;
    cfg.fastmem_pointer = direct ? arena_ : nullptr;
    cfg.fastmem_address_space_bits = GuestMemory::kAddressBits;
    cfg.silently_mirror_fastmem = false;
    // A block recompiled after a fastmem fault that is later translated
    // again and faults again aborts the whole process inside the engine
    // (an assertion on its patch table: str x0, [x1] with x1 a doubleword
    // across into a read-only page, run twice). Without recompiling, each
    // such access takes the host fault and then the checked path; that is
    // an access the guest may not make, or one to pages whose host
    // protection guest memory had to keep below the guest's, which is rare.
    cfg.recompile_on_fastmem_failure = false;
    // Exact PCs for guest faults: the engine checks for a halt after every
    // data access that reaches the callbacks.
    cfg.check_halt_on_memory_access = true;
    cfg.enable_cycle_counting = true;
    cfg.cntfrq_el0 = 1000000000;
    cfg.code_cache_size = 16 * 1024 * 1024;
    // The thread registers live here; the engine writes through the pointer
    // (TPIDRRO_EL0 reads as zero).
    cfg.tpidr_el0 = &tpidr_el0_;
    cfg.tpidrro_el0 = &tpidrro_el0_;
    // Instruction-cache maintenance reaches InstructionCacheOperationRaised,
    // where the translations of the line are dropped: code the guest wrote
    // runs after its ic ivau, as on the hardware.
    cfg.hook_data_cache_operations = false;
    return std::make_unique<Dynarmic::A64::Jit>(cfg);
  }

  Engine kind() const override { return Engine::kDynarmic; }
  void attach(CpuHost* host) override {
    host_ = host;
    stop_flag_ = host ? host->stop_flag() : nullptr;
    retired_ = 0;
    budget_ = 0;
    stop_ = false;
    excepted_ = false;
    misaligned_exclusive_ = false;
    tpidr_el0_ = 0;
    jit_ = direct_jit_.get();
    for (auto* j : jits()) {
      j->Reset();
      j->ClearExclusiveState();
    }
  }

  // The second engine is built on first use (about 40 ms) and keeps its
  // translations; the registers move across.
  bool set_page_table_only(bool on) override {
    if (on == (jit_ != direct_jit_.get())) return true;
    const CpuState s = state();
    if (on && !table_jit_) table_jit_ = make_jit(false);
    jit_ = on ? table_jit_.get() : direct_jit_.get();
    set_state(s);
    return true;
  }

  void program_loaded(uint64_t base, const uint8_t* image, size_t n) override {
    if (base == program_base_ && n == program_.size() && std::memcmp(image, program_.data(), n) == 0) return;
    for (auto* j : jits()) j->ClearCache();
    program_base_ = base;
    program_.assign(image, image + n);
  }

  void program_ending(const uint8_t* image, size_t n) override {
    if (image && n == program_.size() && std::memcmp(image, program_.data(), n) == 0) return;
    program_.clear();
    program_base_ = 0;
  }

  ~DynarmicCpu() override {
    jit_ = nullptr;
    table_jit_.reset();
    direct_jit_.reset();
  }

  // dynarmic reports retired instructions (AddTicks) only when Run returns,
  // so a trap or a counter read halts the engine and is answered here,
  // outside Run, where the count is exact. Run also returns when its tick
  // allowance is spent; only a halt of ours or the budget ends this loop.
  Halt run(uint64_t budget) override {
    begin_run(budget);
    while (true) {
      if (const std::optional<Halt> h = halt_due()) return *h;
      // The last kBudgetTail instructions of a budget go one at a time, so
      // that the run ends exactly on it.
      enter(budget_ && budget_ - retired_ <= kBudgetTail);
      if (stop_) return Halt::kStopped;
    }
  }

  Halt step() override {
    begin_run(0);
    if (stop_requested()) return Halt::kStopped;
    enter(true);
    return stop_ ? Halt::kStopped : Halt::kBudget;
  }

  // One Run (or one Step) of the engine, then the trap or counter read it
  // halted for.
  void enter(bool one) {
    pending_ = Pending::kNone;
    if (one)
      jit_->Step();
    else
      jit_->Run();
    jit_->ClearHalt(Dynarmic::HaltReason::UserDefined1 | Dynarmic::HaltReason::MemoryAbort |
                    Dynarmic::HaltReason::CacheInvalidation | Dynarmic::HaltReason::Step);
    if (excepted_) {
      // The engine counts an instruction that raised an exception as
      // retired and may leave the PC past it; it did not retire.
      excepted_ = false;
      retired_ -= 1;
      jit_->SetPC(exception_pc_);
    }
    if (misaligned_exclusive_) {
      // Stopped right after the access (check_halt_on_memory_access), the
      // PC on the load.
      misaligned_exclusive_ = false;
      monitor_.ClearProcessor(0);
      host_->on_exception(jit_->GetPC(), "alignment fault");
    }
    if (stop_) return;
    switch (pending_) {
      case Pending::kSvc:
        host_->on_svc(pending_imm_);
        break;
      case Pending::kCounter:
        // The engine has already counted the mrs itself; the counter
        // reads the instructions retired before it.
        retired_ -= 1;
        if (auto v = host_->on_counter_read()) {
          if (pending_rt_ != 31) jit_->SetRegister(pending_rt_, *v);
          jit_->SetPC(pending_pc_ + 4);
          retired_ += 1;
        } else {
          host_->on_exception(pending_pc_, "undefined instruction");
        }
        break;
      case Pending::kNone:
        break;
    }
    // A halt the host asked for while it answered (a pause before a call,
    // an exit) is in stop_ by now; left in the engine, it would end the
    // next step before its instruction.
    if (stop_) jit_->ClearHalt();
  }
  // A faulting data access: the engine checks for this halt right after the
  // access (check_halt_on_memory_access), so nothing after it in the block
  // runs and the PC stays on the faulting instruction.
  void abort_access() {
    stop_ = true;
    jit_->HaltExecution(Dynarmic::HaltReason::MemoryAbort);
  }

  void halt() override {
    stop_ = true;
    jit_->HaltExecution();
  }
  uint64_t retired() const override { return retired_; }
  void set_retired(uint64_t n) override { retired_ = n; }
  uint64_t reg(int i) const override { return jit_->GetRegister(i); }
  void set_reg(int i, uint64_t v) override { jit_->SetRegister(i, v); }
  uint64_t pc() const override { return jit_->GetPC(); }
  void set_pc(uint64_t v) override { jit_->SetPC(v); }
  uint64_t sp() const override { return jit_->GetSP(); }
  void set_sp(uint64_t v) override { jit_->SetSP(v); }
  void trap_regs(TrapRegs& t) const override {
    const std::array<std::uint64_t, 31> x = jit_->GetRegisters();
    for (int i = 0; i < 6; ++i) t.x[i] = x[i];
    t.x8 = x[8];
    t.pc = jit_->GetPC();
  }
  void invalidate(uint64_t addr, size_t len) override {
    for (auto* j : jits()) j->InvalidateCacheRange(addr, len);
  }

  CpuState state() const override {
    CpuState s;
    s.x = jit_->GetRegisters();
    s.sp = jit_->GetSP();
    s.pc = jit_->GetPC();
    s.nzcv = jit_->GetPstate() & 0xf0000000u;
    s.fpcr = jit_->GetFpcr();
    s.fpsr = jit_->GetFpsr();
    s.tpidr_el0 = tpidr_el0_;
    const auto v = jit_->GetVectors();
    for (size_t i = 0; i < 32; ++i) s.v[i] = v[i];
    return s;
  }
  void set_state(const CpuState& s) override {
    jit_->SetRegisters(s.x);
    jit_->SetSP(s.sp);
    jit_->SetPC(s.pc);
    jit_->SetPstate(s.nzcv & 0xf0000000u);
    jit_->SetFpcr(s.fpcr);
    jit_->SetFpsr(s.fpsr);
    tpidr_el0_ = s.tpidr_el0;
    std::array<Vector, 32> v;
    for (size_t i = 0; i < 32; ++i) v[i] = s.v[i];
    jit_->SetVectors(v);
    jit_->ClearExclusiveState();
  }

  // The engine's one-time set-up (its decoder tables) happens in the first
  // Run of a process; a nop and an svc fetched from here pay it without
  // touching guest memory.
  void warm() {
    struct WarmHost final : CpuHost {
      void on_svc(uint32_t) override {}
      std::optional<uint64_t> on_counter_read() override { return 0; }
      void on_exception(uint64_t, const char*) override {}
      bool on_fetch(uint64_t addr, uint32_t& insn) override {
        insn = addr == 0 ? 0xd503201fu : 0xd4000001u;  // nop; svc #0
        return addr < 8;
      }
      bool on_slow_read(uint64_t, void*, size_t) override { return false; }
      bool on_slow_write(uint64_t, const void*, size_t) override { return false; }
    } warm_host;
    CpuHost* keep = host_;
    attach(&warm_host);
    jit_->SetPC(0);
    jit_->Run();
    jit_->ClearHalt(Dynarmic::HaltReason::UserDefined1);
    jit_->ClearCache();
    attach(keep);
  }

 private:
  // Both engines, so that code dropped from one is dropped from the other.
  std::vector<Dynarmic::A64::Jit*> jits() const {
    std::vector<Dynarmic::A64::Jit*> v{direct_jit_.get()};
    if (table_jit_) v.push_back(table_jit_.get());
    return v;
  }

  template <class T>
  T slow_read(VAddr a) {
    T v{};
    // An exclusive load must be aligned to its size (a pair's: both
    // registers), else it is an alignment fault, as on Unicorn; dynarmic
    // would make the access. Its store reaches write_exclusive only at the
    // address the monitor holds, a load's, so never unaligned.
    if ((a & (sizeof(T) - 1)) != 0 && in_exclusive_load()) {
      misaligned_exclusive_ = true;
      abort_access();
      return v;
    }
    if (!host_->on_slow_read(a, &v, sizeof v)) abort_access();
    return v;
  }
  // dynarmic routes every exclusive load through the read callbacks (this
  // engine leaves fastmem_exclusive_access off), from inside the monitor's
  // ReadAndMark, which holds the monitor's lock around the read; no other
  // read is made under it (the store's DoExclusiveOperation holds it too,
  // but calls the store callbacks). The lock is the monitor's first member
  // (exclusive_monitor.h) and the class is standard-layout, so the
  // monitor's address is the lock's.
  bool in_exclusive_load() const {
    static_assert(std::is_standard_layout_v<Dynarmic::ExclusiveMonitor>);
    return reinterpret_cast<const Dynarmic::SpinLock*>(&monitor_)->storage != 0;
  }
  template <class T>
  void slow_write(VAddr a, const T& v) {
    if (!host_->on_slow_write(a, &v, sizeof v)) abort_access();
  }

  // Code is fetched from executable pages only; anything else is a fault.
  // A PC that is not a multiple of 4 faults before any instruction runs;
  // the engine would fetch the four bytes there and run them. Unicorn names
  // the fault an undefined instruction at that PC where the page is
  // executable (a fetch fault elsewhere), and so does this engine (udf #0
  // in its place).
  std::optional<std::uint32_t> MemoryReadCode(VAddr a) override {
    uint32_t v;
    if (a & 3) {
      if (!host_->on_fetch(a & ~VAddr{3}, v)) return std::nullopt;
      return 0u;
    }
    if (!host_->on_fetch(a, v)) return std::nullopt;
    return v;
  }
  std::uint8_t MemoryRead8(VAddr a) override { return slow_read<uint8_t>(a); }
  std::uint16_t MemoryRead16(VAddr a) override { return slow_read<uint16_t>(a); }
  std::uint32_t MemoryRead32(VAddr a) override { return slow_read<uint32_t>(a); }
  std::uint64_t MemoryRead64(VAddr a) override { return slow_read<uint64_t>(a); }
  Vector MemoryRead128(VAddr a) override { return slow_read<Vector>(a); }
  void MemoryWrite8(VAddr a, std::uint8_t v) override { slow_write(a, v); }
  void MemoryWrite16(VAddr a, std::uint16_t v) override { slow_write(a, v); }
  void MemoryWrite32(VAddr a, std::uint32_t v) override { slow_write(a, v); }
  void MemoryWrite64(VAddr a, std::uint64_t v) override { slow_write(a, v); }
  void MemoryWrite128(VAddr a, Vector v) override { slow_write(a, v); }
  // A store-exclusive succeeds when the monitor holds its address (the
  // engine checks that) and the bytes there still hold what the load
  // read: a store to them in between, by the guest or the machine, makes
  // it fail, as on Unicorn.
  template <class T>
  bool write_exclusive(VAddr a, const T& v, const T& expected) {
    if ((a & (sizeof(T) - 1)) != 0) {  // not reached (slow_read), as a load would fault
      misaligned_exclusive_ = true;
      abort_access();
      return false;
    }
    const uint64_t page = a >> GuestMemory::kPageBits;
    if (a < GuestMemory::kLimit && (a & (GuestMemory::kPageSize - 1)) + sizeof(T) <= GuestMemory::kPageSize &&
        mem_->table()[page]) {
      T now;
      std::memcpy(&now, arena_ + a, sizeof now);
      if (std::memcmp(&now, &expected, sizeof now) != 0) return false;
    }
    slow_write(a, v);
    return true;
  }
  bool MemoryWriteExclusive8(VAddr a, std::uint8_t v, std::uint8_t e) override { return write_exclusive(a, v, e); }
  bool MemoryWriteExclusive16(VAddr a, std::uint16_t v, std::uint16_t e) override { return write_exclusive(a, v, e); }
  bool MemoryWriteExclusive32(VAddr a, std::uint32_t v, std::uint32_t e) override { return write_exclusive(a, v, e); }
  bool MemoryWriteExclusive64(VAddr a, std::uint64_t v, std::uint64_t e) override { return write_exclusive(a, v, e); }
  bool MemoryWriteExclusive128(VAddr a, Vector v, Vector e) override { return write_exclusive(a, v, e); }

  // dynarmic does not translate reads of CNTVCT_EL0 (mrs xN, cntvct_el0,
  // 0xd53be040 | N); they arrive here one instruction at a time.
  void InterpreterFallback(VAddr pc, size_t n) override {
    uint32_t insn = 0;
    if (n == 1 && host_->on_fetch(pc, insn) && (insn & ~31u) == 0xd53be040u) {
      pending_ = Pending::kCounter;
      pending_pc_ = pc;
      pending_rt_ = insn & 31;
      jit_->SetPC(pc);
      jit_->HaltExecution();
      return;
    }
    except(pc, "undefined instruction");
  }

  void except(VAddr pc, const char* what) {
    excepted_ = true;
    exception_pc_ = pc;
    host_->on_exception(pc, what);
    halt();
  }

  void InstructionCacheOperationRaised(Dynarmic::A64::InstructionCacheOperation op, VAddr value) override {
    // The line size of CTR_EL0's IminLine (16 words); the engine applies
    // the invalidation once the current block is left.
    for (auto* j : jits()) {
      if (op == Dynarmic::A64::InstructionCacheOperation::InvalidateByVAToPoU)
        j->InvalidateCacheRange(value & ~uint64_t{63}, 64);
      else
        j->ClearCache();
    }
  }

  void CallSVC(std::uint32_t imm) override {
    pending_ = Pending::kSvc;
    pending_imm_ = imm;
    jit_->HaltExecution();
  }

  void ExceptionRaised(VAddr pc, Exception e) override {
    const char* what = "undefined instruction";
    switch (e) {
      case Exception::NoExecuteFault:
        what = "instruction fetch from a non-executable address";
        break;
      case Exception::Breakpoint:
        what = "breakpoint";
        break;
      case Exception::UnpredictableInstruction:
        what = "unpredictable instruction";
        break;
      case Exception::WaitForInterrupt:
      case Exception::WaitForEvent:
      case Exception::SendEvent:
      case Exception::SendEventLocal:
      case Exception::Yield:
        jit_->SetPC(pc + 4);  // hints are no-ops for a single guest
        return;
      default:
        break;
    }
    except(pc, what);
  }

  void AddTicks(std::uint64_t ticks) override { retired_ += ticks; }
  std::uint64_t GetTicksRemaining() override {
    if (budget_ == 0) return kSlice;
    return budget_ - retired_ > kBudgetTail ? budget_ - retired_ - kBudgetTail : 0;
  }
  std::uint64_t GetCNTPCT() override {
    auto v = host_->on_counter_read();
    return v ? *v : retired_;
  }

 private:
  uint64_t tpidr_el0_ = 0;
  uint64_t tpidrro_el0_ = 0;
  // The program whose translations the code cache holds.
  uint64_t program_base_ = 0;
  std::vector<uint8_t> program_;
  Dynarmic::ExclusiveMonitor monitor_{1};  // one processor: this engine
  std::unique_ptr<Dynarmic::A64::Jit> direct_jit_, table_jit_;
  Dynarmic::A64::Jit* jit_ = nullptr;  // the one running: direct_jit_ unless set_page_table_only
  CpuHost* host_ = nullptr;
  bool excepted_ = false;
  bool misaligned_exclusive_ = false;  // an exclusive load stopped for its alignment
  uint64_t exception_pc_ = 0;
  enum class Pending { kNone, kSvc, kCounter } pending_ = Pending::kNone;
  uint32_t pending_imm_ = 0;
  uint64_t pending_pc_ = 0;
  unsigned pending_rt_ = 0;
};

}  // namespace

}  // namespace vexo

// The module's entry points (sim/engine/dynarmic_module.cc loads them).
extern "C" [[gnu::visibility("default")]] vexo::Cpu* vexo_dynarmic_make(std::shared_ptr<vexo::GuestArena>* arena) {
  return new vexo::DynarmicCpu(std::move(*arena));
}

extern "C" [[gnu::visibility("default")]] void vexo_dynarmic_warm(vexo::Cpu* cpu) {
  static_cast<vexo::DynarmicCpu*>(cpu)->warm();
}
