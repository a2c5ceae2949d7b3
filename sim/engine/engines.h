// What the engines share inside sim/engine: the guest memory arena and page
// table (one pair may serve two engines, as in the tiered engine), and the
// constructors of each kind. The rest of the model sees only cpu.h.
#pragma once
#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

#include "sim/engine/cpu.h"

namespace vexo {

// The 4 GiB reservation where guest address A lives at arena + A, and the
// page table of direct host pointers, as GuestMemory keeps them.
class GuestArena {
 public:
  GuestArena();
  ~GuestArena();
  GuestArena(const GuestArena&) = delete;
  GuestArena& operator=(const GuestArena&) = delete;
  uint8_t* base() const { return base_; }
  void** table() { return table_; }

 private:
  uint8_t* base_ = nullptr;
  // Mapped zero pages, touched only where guest pages are mapped: clearing
  // 8 MB at every start would cost more than the rest of the set-up.
  void** table_ = nullptr;
};

// What dynarmic's and Unicorn's engines keep alike: the arena they run on,
// and for their run loops the instructions retired, the budget of the run
// being made, a halt a callback asked for, the host's stop flag; and the
// head of the loop.
class EngineLoop : public Cpu {
 public:
  void** page_table() override { return mem_->table(); }
  uint8_t* arena() override { return arena_; }
  // Moves the end of the run in progress to `budget` (from a callback;
  // never earlier than it was). A run already counting its last
  // instructions exactly still stops at the end it had, with kBudget.
  virtual void move_budget(uint64_t budget) { budget_ = budget; }

 protected:
  explicit EngineLoop(std::shared_ptr<GuestArena> arena) : mem_(std::move(arena)), arena_(mem_->base()) {}

  // A run of at most `budget` more instructions (0: none; a step gives 0)
  // starts with no halt asked for.
  void begin_run(uint64_t budget) {
    budget_ = budget;
    stop_ = false;
  }
  // Checked before each entry into guest code: a stop the host asked for
  // ends the run first, then a spent budget.
  std::optional<Halt> halt_due() const {
    if (stop_requested()) return Halt::kStopped;
    if (budget_ && retired_ >= budget_) return Halt::kBudget;
    return std::nullopt;
  }
  bool stop_requested() const { return stop_flag_ && stop_flag_->load(std::memory_order_relaxed); }

  std::shared_ptr<GuestArena> mem_;
  uint8_t* arena_ = nullptr;
  const std::atomic<bool>* stop_flag_ = nullptr;
  uint64_t retired_ = 0;
  uint64_t budget_ = 0;
  bool stop_ = false;
};

std::unique_ptr<Cpu> make_dynarmic_cpu(std::shared_ptr<GuestArena> arena);
std::unique_ptr<Cpu> make_unicorn_cpu(std::shared_ptr<GuestArena> arena);
std::unique_ptr<Cpu> make_tiered_cpu();
// Destroys the pooled engines. Run at exit before the dynarmic module's own
// static objects go (it is registered when the module is loaded, so it
// runs first), since a pooled engine may hold a dynarmic one.
void drain_engine_pools();
// Runs a few instructions on a fresh dynarmic engine outside any guest, so
// that the library's one-time set-up is paid where this is called.
void warm_dynarmic_cpu(Cpu& cpu);

}  // namespace vexo
