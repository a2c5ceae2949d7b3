// The CPU partition and scheduling calls. The kernel keeps at least one
// isolated CPU once it has one, and never lets a thread be placed on a
// control CPU, which is reserved for the kernel's own work.
#include "sim/services/cpu_roles.h"

#include <CLI/CLI.hpp>

#include "abi/records.h"

#include "sim/kernel/errno.h"
#include "sim/kernel/machine.h"

namespace vexo {

bool parse_cpu_roles(std::string_view text, std::vector<uint8_t>& out, std::string& error) {
  std::vector<uint8_t> roles;
  size_t start = 0;
  while (true) {
    const size_t comma = text.find(',', start);
    const std::string_view item =
        text.substr(start, comma == std::string_view::npos ? std::string_view::npos : comma - start);
    unsigned v = 0;
    bool ok = !item.empty() && item.size() <= 3;
    for (char ch : item) {
      if (ch < '0' || ch > '9')
        ok = false;
      else
        v = v * 10 + unsigned(ch - '0');
    }
    if (!ok || v > 255) {
      error = "CPU role '" + std::string(item) + "': want a number from 0 to 255";
      return false;
    }
    roles.push_back(static_cast<uint8_t>(v));
    if (roles.size() > CpuRoles::kMaxCpus) {
      error = "more than 256 CPUs";
      return false;
    }
    if (comma == std::string_view::npos) break;
    start = comma + 1;
  }
  out = std::move(roles);
  return true;
}

CpuRoles::CpuRoles(const CpuOptions& o) : roles_(o.roles) {
  if (roles_.empty()) roles_.push_back(0);
  if (roles_.size() > kMaxCpus) roles_.resize(kMaxCpus);
}

int64_t CpuRoles::set_role(uint32_t cpu, uint8_t role) {
  if (cpu >= roles_.size()) return err::kNoCpu;
  if (role == 0 && roles_[cpu] != 0) {
    size_t isolated = 0;
    for (uint8_t r : roles_) isolated += r != 0;
    if (isolated == 1) return err::kBusy;
  }
  roles_[cpu] = role;
  return 0;
}

int64_t CpuRoles::place(int32_t cpu) {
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
int64_t sys_cpu_partition_get(Machine& m, const Call& c) {
  const uint32_t cpu = c.u32(0);
  const auto& roles = m.cpus().roles();
  const uint8_t role = cpu < roles.size() ? roles[cpu] : 0;
  return m.mem().write_value(c.x[1], role) ? 0 : err::kFault;
}

int64_t sys_cpu_partition_set(Machine& m, const Call& c) { return m.cpus().set_role(c.u32(0), c.u8(1)); }

// Only the calling thread (target 0) exists.
int64_t sys_sched_set(Machine& m, const Call& c) {
  if (c.i32(0) != 0) return err::kSrch;
  abi::sched_params rec;
  if (!m.mem().read(c.x[1], &rec, sizeof rec)) return err::kFault;
  return m.cpus().place(rec.cpu);
}

// The argument is not used.
int64_t sys_sched_get(Machine& m, const Call& c) {
  if (c.i32(0) != 0) return err::kSrch;
  return m.cpus().placement();
}

void add_cpu_options(CLI::App& app, CpuOptions& o) {
  app.add_option_function<std::string>(
         "--cpus",
         [&o](const std::string& text) {
           std::string error;
           if (!parse_cpu_roles(text, o.roles, error)) throw CLI::ValidationError("--cpus", error);
         },
         "R0,R1,...: one role per CPU, 0 for control, 1 to 255 for isolated")
      ->default_str("0,0,1,1");
}

}  // namespace vexo
