// The tiered engine: a guest runs on Unicorn, which gives a prompt in
// milliseconds, and moves to dynarmic (slow to start, fast to run) only
// once its own progress shows that it computes rather than converses. The
// engine counts the instructions retired since the guest last read the
// console (a read call on descriptor 0, whether it then waits or not; the
// count starts at the first instruction):
//
//  - at kBuildAfter (1,000,000) of them, dynarmic's module is loaded and an
//    engine built and warmed on a thread of its own, beside the guest;
//  - at kSwitchAfter (2,000,000), the guest moves to it, between two
//    instructions (Unicorn's exact budget stops it there, trap or none),
//    waiting for the build if it is not done; from then on it stays there.
//
// Every console read starts the count again, so an interactive session
// stays on Unicorn however many command lines it runs (one costs hundreds
// to tens of thousands of instructions), with no dynarmic module loaded and
// no thread started; a guest that computes without reading the console (a
// sort, a loop of calls, the shell's detbench) moves 2,000,000 instructions
// after its last read. The rule looks at nothing but the guest's own
// instructions and the calls it makes, so a run and its replay move at the
// same instruction however fast the host is. The count at the last read
// travels in CpuState, so a snapshot restored goes back on Unicorn and
// moves where a run from the start would.
#include <malloc.h>

#include <atomic>
#include <future>
#include <thread>
#include <vector>

#include "sim/base/call.h"
#include "sim/engine/cpu.h"
#include "sim/engine/engines.h"

namespace vexo {
namespace {

// Far above the longest stretch of the shell's ordinary commands between
// two reads (the pager's page, about 20,000), far below a compute-bound
// guest's first round.
constexpr uint64_t kBuildAfter = 1'000'000;
constexpr uint64_t kSwitchAfter = 2'000'000;

class TieredCpu final : public Cpu, private CpuHost {
 public:
  TieredCpu() : arena_(std::make_shared<GuestArena>()), first_(make_unicorn_cpu(arena_)) {
    unicorn_ = static_cast<EngineLoop*>(first_.get());
  }
  // A run that ends before the switch does not wait for the warm-up. The
  // builder is joined, not merely waited for: its result is ready before
  // the thread has ended, and a thread still ending as the process exits
  // runs into code already torn down.
  ~TieredCpu() override {
    *abandon_ = true;
    if (builder_.joinable()) builder_.join();
  }

  Engine kind() const override { return Engine::kTiered; }
  Engine running() const override { return on_second_ ? Engine::kDynarmic : Engine::kUnicorn; }
  // On Unicorn the machine's trap is answered through here, so that the
  // registers this engine read for its rule are not read twice.
  Cpu& current() override { return on_second_ ? *second_cpu_ : *this; }

  void attach(CpuHost* host) override {
    host_ = host;
    on_second_ = false;
    stop_ = false;
    quiet_from_ = 0;
    first_->attach(this);
  }

  void** page_table() override { return arena_->table(); }
  uint8_t* arena() override { return arena_->base(); }

  Halt run(uint64_t budget) override {
    stop_ = false;
    // Coverage is recorded by Unicorn's block hook: with it on, the guest
    // stays there.
    if (!on_second_ && coverage_) return first_->run(budget);
    budget_ = budget;
    while (!on_second_) {
      marking_ = true;
      const Halt h = first_->run(unicorn_budget());
      marking_ = false;
      if (stop_ || h != Halt::kBudget) return h;
      const uint64_t now = first_->retired();
      if (budget && now >= budget) return Halt::kBudget;
      // A mark reached, unless a console read moved it on meanwhile.
      if (now < quiet_from_ + kBuildAfter) continue;
      start_building();
      if (now < quiet_from_ + kSwitchAfter) continue;
      // A halt while dynarmic was awaited went to Unicorn, which was not
      // running: it is seen here, or by dynarmic through the host's flag.
      move_to_second();
      if (stop_) return Halt::kStopped;
    }
    return second_cpu_->run(budget);
  }

  void halt() override {
    stop_ = true;
    active()->halt();
  }
  Halt step() override {
    stop_ = false;
    return active()->step();
  }
  // Only on the engine it is on now: a switch attaches the other afresh.
  bool set_page_table_only(bool on) override { return active()->set_page_table_only(on); }
  uint64_t retired() const override { return active()->retired(); }

  // A count from the past (a snapshot restored) puts the guest back on
  // Unicorn, so that it moves to dynarmic at the instruction where a run
  // from the start would: the registers come along, and Unicorn's view of
  // memory was kept in step all along.
  void set_retired(uint64_t n) override {
    if (on_second_) {
      const CpuState s = second_cpu_->state();
      on_second_ = false;
      first_->set_state(s);
    }
    first_->set_retired(n);
  }

  uint64_t reg(int i) const override { return active()->reg(i); }
  void set_reg(int i, uint64_t v) override {
    in_trap_ = false;
    active()->set_reg(i, v);
  }
  uint64_t pc() const override { return active()->pc(); }
  void set_pc(uint64_t v) override {
    in_trap_ = false;
    active()->set_pc(v);
  }
  uint64_t sp() const override { return active()->sp(); }
  void set_sp(uint64_t v) override { active()->set_sp(v); }
  void trap_regs(TrapRegs& t) const override {
    if (in_trap_)
      t = trap_;
    else
      active()->trap_regs(t);
  }
  CpuState state() const override {
    CpuState s = active()->state();
    s.quiet_from = quiet_from_;
    return s;
  }
  void set_state(const CpuState& s) override {
    in_trap_ = false;
    active()->set_state(s);
    quiet_from_ = s.quiet_from;
  }

  void invalidate(uint64_t addr, size_t len) override {
    first_->invalidate(addr, len);
    if (second_cpu_) second_cpu_->invalidate(addr, len);
  }
  // Unicorn keeps its own view of the mappings, in step even while dynarmic
  // runs, so that the next machine can start on it.
  void memory_changed(uint64_t addr, uint64_t len) override {
    first_->memory_changed(addr, len);
    if (second_cpu_) second_cpu_->memory_changed(addr, len);
  }
  void memory_attached(const GuestMemory* m) override { first_->memory_attached(m); }
  void program_loaded(uint64_t base, const uint8_t* image, size_t n) override {
    first_->program_loaded(base, image, n);
    if (second_cpu_) {
      second_cpu_->program_loaded(base, image, n);
    } else {
      program_base_ = base;
      program_.assign(image, image + n);
    }
  }
  void program_ending(const uint8_t* image, size_t n) override {
    first_->program_ending(image, n);
    if (second_cpu_) second_cpu_->program_ending(image, n);
  }
  // dynarmic reports no blocks: a recorded run stays on Unicorn.
  void set_coverage(Coverage* c) override {
    coverage_ = c;
    first_->set_coverage(c);
  }
  Coverage* coverage() const override { return coverage_; }

 private:
  Cpu* active() const { return on_second_ ? second_cpu_.get() : first_.get(); }
  bool dynarmic_started() const { return builder_.joinable() || second_cpu_ != nullptr; }

  // Where Unicorn is to stop next: the next mark, or the caller's budget
  // when that comes first.
  uint64_t unicorn_budget() const {
    const uint64_t mark = quiet_from_ + (dynarmic_started() ? kSwitchAfter : kBuildAfter);
    return budget_ && budget_ < mark ? budget_ : mark;
  }

  void start_building() {
    if (dynarmic_started()) return;
    auto arena = arena_;
    auto abandon = abandon_;
    std::packaged_task<std::unique_ptr<Cpu>()> build([arena, abandon] {
      auto cpu = make_dynarmic_cpu(arena);
      if (!*abandon) warm_dynarmic_cpu(*cpu);
      return cpu;
    });
    second_ = build.get_future();
    builder_ = std::thread(std::move(build));
  }

  void move_to_second() {
    if (!second_cpu_) {
      second_cpu_ = second_.get();
      builder_.join();
      // The build's and the warm-up's scratch goes back to the system.
      ::malloc_trim(0);
      // dynarmic keeps code from the program it ran last; it learns which
      // program this is before it runs.
      second_cpu_->program_loaded(program_base_, program_.data(), program_.size());
      program_.clear();
      program_.shrink_to_fit();
    }
    const CpuState s = first_->state();
    second_cpu_->attach(host_);
    second_cpu_->set_state(s);  // the exclusive monitor starts open
    second_cpu_->set_retired(first_->retired());
    on_second_ = true;
  }

  // CpuHost for the Unicorn stage: the machine's answers, and the console
  // reads that start the count again. A read moves Unicorn's stop on with
  // the mark, so that a conversing guest is never stopped for it.
  void on_svc(uint32_t imm) override {
    first_->trap_regs(trap_);
    if (imm == 0 && trap_.x8 == sys::read && trap_.x[0] == 0) {
      quiet_from_ = first_->retired();
      if (marking_) unicorn_->move_budget(unicorn_budget());
    }
    in_trap_ = true;
    host_->on_svc(imm);
    in_trap_ = false;
  }
  std::optional<uint64_t> on_counter_read() override { return host_->on_counter_read(); }
  void on_exception(uint64_t pc, const char* what) override { host_->on_exception(pc, what); }
  bool on_fetch(uint64_t addr, uint32_t& insn) override { return host_->on_fetch(addr, insn); }
  bool on_slow_read(uint64_t addr, void* dst, size_t n) override { return host_->on_slow_read(addr, dst, n); }
  bool on_slow_write(uint64_t addr, const void* src, size_t n) override { return host_->on_slow_write(addr, src, n); }
  const std::atomic<bool>* stop_flag() const override { return host_->stop_flag(); }

  std::shared_ptr<GuestArena> arena_;
  std::shared_ptr<std::atomic<bool>> abandon_ = std::make_shared<std::atomic<bool>>(false);
  std::unique_ptr<Cpu> first_;
  EngineLoop* unicorn_ = nullptr;  // first_, for its budget
  std::future<std::unique_ptr<Cpu>> second_;
  std::thread builder_;
  std::unique_ptr<Cpu> second_cpu_;
  bool on_second_ = false;
  bool stop_ = false;
  bool marking_ = false;  // Unicorn runs to unicorn_budget()
  // The registers of the trap being answered on Unicorn, until one is set.
  TrapRegs trap_{};
  bool in_trap_ = false;
  uint64_t budget_ = 0;      // of the run in progress
  uint64_t quiet_from_ = 0;  // the count at the guest's last console read
  CpuHost* host_ = nullptr;
  Coverage* coverage_ = nullptr;
  // The program's image while dynarmic is not built.
  uint64_t program_base_ = 0;
  std::vector<uint8_t> program_;
};

}  // namespace

std::unique_ptr<Cpu> make_tiered_cpu() { return std::make_unique<TieredCpu>(); }

}  // namespace vexo
