// The CPU partition and scheduling calls. The kernel keeps at least one
// isolated CPU once it has one, and never lets a thread be placed on a
// control CPU, which is reserved for the kernel's own work.
#include "sim/services/cpu_roles.h"

#include "abi/records.h"

#include "sim/base/errno.h"

namespace vexo {

CpuRoles::CpuRoles(GuestMemory& mem, const CpuOptions& o) : mem_(mem), roles_(o.roles) {
  if (roles_.empty()) roles_.push_back(0);
  if (roles_.size() > kMaxCpus) roles_.resize(kMaxCpus);
}

int64_t CpuRoles::partition_set(uint32_t cpu, uint8_t role) {
  if (cpu >= roles_.size()) return err::kNoCpu;
  if (role == 0 && roles_[cpu] != 0) {
    size_t isolated = 0;
    for (uint8_t r : roles_) isolated += r != 0;
    if (isolated == 1) return err::kBusy;
  }
  roles_[cpu] = role;
  return 0;
}

// Only the calling thread (target 0) exists.
int64_t CpuRoles::sched_set(int32_t target, GuestAddr params) {
  if (target != 0) return err::kSrch;
  abi::sched_params rec;
  if (!mem_.read(params.v, &rec, sizeof rec)) return err::kFault;
  const int32_t cpu = rec.cpu;
  if (cpu < 0 || static_cast<size_t>(cpu) >= roles_.size()) return err::kInval;
  if (roles_[cpu] == 0) return err::kXDev;
  placed_ = cpu;
  return 0;
}

int32_t CpuRoles::placement() const {
  if (placed_ >= 0) return placed_;
  for (size_t i = 0; i < roles_.size(); ++i)
    if (roles_[i] == 0) return static_cast<int32_t>(i);
  return 0;
}

// A CPU number past the last one reads as role 0 and succeeds: discovery
// finds the end at the write-back (cpu_partition_set answers -27), and
// takes a refusal here as a failure.
int64_t CpuRoles::partition_get(uint32_t cpu, GuestAddr role_out) {
  const uint8_t role = cpu < roles_.size() ? roles_[cpu] : 0;
  return mem_.write_value(role_out.v, role) ? 0 : err::kFault;
}

// The argument after the target is not used.
int64_t CpuRoles::sched_get(int32_t target) const {
  if (target != 0) return err::kSrch;
  return placement();
}

}  // namespace vexo
