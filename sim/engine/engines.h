// What the engines share inside sim/engine: the guest memory arena and page
// table (one pair may serve two engines, as in the tiered engine), and the
// constructors of each kind. The rest of the model sees only cpu.h.
#pragma once
#include <memory>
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
