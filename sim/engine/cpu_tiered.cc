// The tiered engine: the guest starts on Unicorn at once, while dynarmic
// (slow to start, fast to run) is loaded, built and warmed on a thread of
// its own; once exactly kSwitchInsns instructions have retired (Unicorn's
// exact budget stops it there, between two instructions, trap or none) the
// guest moves to dynarmic, waiting there for it if it is not ready. The
// switch point is a function of the guest's own progress only, so a run
// gives the same bytes and the same trace however fast the host is, and a
// guest that computes without trapping moves too.
#include <atomic>
#include <future>
#include <thread>
#include <vector>

#include "sim/engine/cpu.h"
#include "sim/engine/engines.h"

namespace vexo {
namespace {

// Enough for the shell's start and first prompts (about 1.2 million
// instructions), so that short runs never wait for dynarmic.
constexpr uint64_t kSwitchInsns = 2'000'000;

class TieredCpu final : public Cpu, private CpuHost {
 public:
  TieredCpu() : arena_(std::make_shared<GuestArena>()), first_(make_unicorn_cpu(arena_)) {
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

  void attach(CpuHost* host) override {
    host_ = host;
    on_second_ = false;
    stop_ = false;
    first_->attach(this);
  }

  void** page_table() override { return arena_->table(); }
  uint8_t* arena() override { return arena_->base(); }

  Halt run(uint64_t budget) override {
    stop_ = false;
    // Coverage is recorded by Unicorn's block hook: with it on, the guest
    // stays there.
    if (!on_second_ && coverage_) return first_->run(budget);
    if (!on_second_) {
      const bool before = !budget || budget > kSwitchInsns;
      const Halt h = first_->run(before ? kSwitchInsns : budget);
      if (stop_ || h != Halt::kBudget || !before) return h;
      // A halt while dynarmic was awaited went to Unicorn, which was not
      // running: it is seen here, or by dynarmic through the host's flag.
      move_to_second();
      if (stop_) return Halt::kStopped;
    }
    const uint64_t done = base_;
    if (budget && done >= budget) return Halt::kBudget;
    return active()->run(budget ? budget - done : 0);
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
  uint64_t retired() const override { return on_second_ ? base_ + second()->retired() : first_->retired(); }

  // A count from the past (a snapshot restored) puts the guest back on
  // Unicorn, so that it moves to dynarmic at the trap where a run from the
  // start would: the registers come along, and Unicorn's view of memory
  // was kept in step all along.
  void set_retired(uint64_t n) override {
    if (on_second_) {
      const CpuState s = second_cpu_->state();
      on_second_ = false;
      first_->set_state(s);
    }
    first_->set_retired(n);
  }

  uint64_t reg(int i) const override { return active()->reg(i); }
  void set_reg(int i, uint64_t v) override { active()->set_reg(i, v); }
  uint64_t pc() const override { return active()->pc(); }
  void set_pc(uint64_t v) override { active()->set_pc(v); }
  uint64_t sp() const override { return active()->sp(); }
  void set_sp(uint64_t v) override { active()->set_sp(v); }
  CpuState state() const override { return active()->state(); }
  void set_state(const CpuState& s) override { active()->set_state(s); }

  void invalidate(uint64_t addr, size_t len) override {
    first_->invalidate(addr, len);
    if (second_ready_) second_cpu_->invalidate(addr, len);
  }
  // Unicorn keeps its own view of the mappings, in step even while dynarmic
  // runs, so that the next machine can start on it.
  void memory_changed(uint64_t addr, uint64_t len) override {
    first_->memory_changed(addr, len);
    if (second_ready_) second_cpu_->memory_changed(addr, len);
  }
  void memory_attached(const GuestMemory* m) override { first_->memory_attached(m); }
  void program_loaded(uint64_t base, const uint8_t* image, size_t n) override {
    first_->program_loaded(base, image, n);
    if (second_ready_) {
      second_cpu_->program_loaded(base, image, n);
    } else {
      program_base_ = base;
      program_.assign(image, image + n);
    }
  }
  void program_ending(const uint8_t* image, size_t n) override {
    first_->program_ending(image, n);
    if (second_ready_) second_cpu_->program_ending(image, n);
  }
  // dynarmic reports no blocks: a recorded run stays on Unicorn.
  void set_coverage(Coverage* c) override {
    coverage_ = c;
    first_->set_coverage(c);
  }
  Coverage* coverage() const override { return coverage_; }

 private:
  Cpu* active() const { return on_second_ ? second_cpu_.get() : first_.get(); }
  const Cpu* second() const { return second_cpu_.get(); }

  void move_to_second() {
    if (!second_ready_) {
      second_cpu_ = second_.get();
      second_ready_ = true;
      // dynarmic keeps code from the program it ran last; it learns which
      // program this is before it runs.
      second_cpu_->program_loaded(program_base_, program_.data(), program_.size());
    }
    const CpuState s = first_->state();
    base_ = first_->retired();
    second_cpu_->attach(host_);
    second_cpu_->set_state(s);  // the exclusive monitor starts open
    on_second_ = true;
  }

  // CpuHost for the Unicorn stage: the machine's answers.
  void on_svc(uint32_t imm) override { host_->on_svc(imm); }
  std::optional<uint64_t> on_counter_read() override { return host_->on_counter_read(); }
  void on_exception(uint64_t pc, const char* what) override { host_->on_exception(pc, what); }
  bool on_fetch(uint64_t addr, uint32_t& insn) override { return host_->on_fetch(addr, insn); }
  bool on_slow_read(uint64_t addr, void* dst, size_t n) override { return host_->on_slow_read(addr, dst, n); }
  bool on_slow_write(uint64_t addr, const void* src, size_t n) override { return host_->on_slow_write(addr, src, n); }
  const std::atomic<bool>* stop_flag() const override { return host_->stop_flag(); }

  std::shared_ptr<GuestArena> arena_;
  std::shared_ptr<std::atomic<bool>> abandon_ = std::make_shared<std::atomic<bool>>(false);
  std::unique_ptr<Cpu> first_;
  std::future<std::unique_ptr<Cpu>> second_;
  std::thread builder_;
  std::unique_ptr<Cpu> second_cpu_;
  bool second_ready_ = false;
  bool on_second_ = false;
  bool stop_ = false;
  uint64_t base_ = 0;  // instructions retired on Unicorn before the switch
  CpuHost* host_ = nullptr;
  Coverage* coverage_ = nullptr;
  // The program's image while dynarmic is still being built.
  uint64_t program_base_ = 0;
  std::vector<uint8_t> program_;
};

}  // namespace

std::unique_ptr<Cpu> make_tiered_cpu() { return std::make_unique<TieredCpu>(); }

}  // namespace vexo
