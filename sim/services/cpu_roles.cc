// The CPU partition and scheduling calls. The kernel keeps at least one
// isolated CPU once it has one, and never lets a thread be placed on a
// control CPU, which is reserved for the kernel's own work.
#include "sim/services/cpu_roles.h"

#include "abi/records.h"

#include "sim/base/errno.h"

namespace vexo {

CpuRoles::CpuRoles(GuestMemory& mem, const CpuOptions& o) : mem_(mem) {
  std::vector<uint8_t>& roles = state_.roles = o.roles;
  if (roles.empty()) roles.push_back(0);
  if (roles.size() > kMaxCpus) roles.resize(kMaxCpus);
}

int64_t CpuRoles::partition_set(uint32_t cpu, uint8_t role) {
  if (cpu >= state_.roles.size()) return err::kNoCpu;
  if (role == 0 && state_.roles[cpu] != 0) {
    size_t isolated = 0;
    for (uint8_t r : state_.roles) isolated += r != 0;
    if (isolated == 1) return err::kBusy;
  }
  state_.roles[cpu] = role;
  return 0;
}

// Only the calling thread (target 0) exists.
int64_t CpuRoles::sched_set(int32_t target, GuestAddr params) {
  if (target != 0) return err::kSrch;
  abi::sched_params rec;
  if (int e = mem_.copy_in_value(params, rec)) return e;
  const int32_t cpu = rec.cpu;
  if (cpu < 0 || static_cast<size_t>(cpu) >= state_.roles.size()) return err::kInval;
  if (state_.roles[cpu] == 0) return err::kXDev;
  state_.placed = cpu;
  return 0;
}

int32_t CpuRoles::placement() const {
  if (state_.placed >= 0) return state_.placed;
  for (size_t i = 0; i < state_.roles.size(); ++i)
    if (state_.roles[i] == 0) return static_cast<int32_t>(i);
  return 0;
}

// A CPU number past the last one reads as role 0 and succeeds: discovery
// finds the end at the write-back (cpu_partition_set answers -27), and
// takes a refusal here as a failure.
int64_t CpuRoles::partition_get(uint32_t cpu, GuestAddr role_out) {
  const uint8_t role = cpu < state_.roles.size() ? state_.roles[cpu] : 0;
  return mem_.copy_out_value(role_out, role);
}

// The argument after the target is not used.
int64_t CpuRoles::sched_get(int32_t target) const {
  if (target != 0) return err::kSrch;
  return placement();
}

}  // namespace vexo
