// CPU roles: one role byte per CPU (0 control, anything else isolated) and
// the placement that sched_set records.
#pragma once
#include <cstdint>
#include <vector>

#include "sim/base/guest_addr.h"
#include "sim/base/guest_memory.h"

namespace vexo {

struct CpuOptions {
  // One role per CPU, 1 to kMaxCpus of them. The default has two control
  // and two isolated CPUs, the least that the isolation contract can show.
  std::vector<uint8_t> roles{0, 0, 1, 1};
};

class CpuRoles {
 public:
  static constexpr size_t kMaxCpus = 256;

  CpuRoles(GuestMemory& mem, const CpuOptions& o);
  const std::vector<uint8_t>& roles() const { return state_.roles; }

  // The calls, after their arguments are taken from the registers; errors
  // as sim/base/errno.h numbers them.
  int64_t partition_get(uint32_t cpu, GuestAddr role);
  int64_t partition_set(uint32_t cpu, uint8_t role);
  int64_t sched_set(int32_t target, GuestAddr params);
  int64_t sched_get(int32_t target) const;
  // The CPU the guest's thread runs on: the one sched_set recorded, else
  // the first control CPU (CPU 0 when every CPU is isolated).
  int32_t placement() const;

  // Everything the calls change, and all that a snapshot (sim/kernel/snapshot.h)
  // keeps of them.
  struct State {
    std::vector<uint8_t> roles;
    int32_t placed = -1;  // the CPU sched_set recorded; -1: none yet
  };
  State save() const { return state_; }
  void restore(const State& s) { state_ = s; }

 private:
  GuestMemory& mem_;
  State state_;
};

}  // namespace vexo
