// CPU roles: one role byte per CPU (0 control, anything else isolated) and
// the placement that sched_set records.
#pragma once
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace CLI {
class App;
}

namespace vexo {

struct CpuOptions {
  // One role per CPU, 1 to kMaxCpus of them. The default has two control
  // and two isolated CPUs, the least that the isolation contract can show.
  std::vector<uint8_t> roles{0, 0, 1, 1};
};

// "R0,R1,..." with each role from 0 to 255; false with `error` set when
// malformed or when there are no CPUs or more than CpuRoles::kMaxCpus.
bool parse_cpu_roles(std::string_view text, std::vector<uint8_t>& out, std::string& error);

class CpuRoles {
 public:
  static constexpr size_t kMaxCpus = 256;

  explicit CpuRoles(const CpuOptions& o);
  const std::vector<uint8_t>& roles() const { return roles_; }

  // Errors as the calls return them (sim/errno.h).
  int64_t set_role(uint32_t cpu, uint8_t role);
  int64_t place(int32_t cpu);
  // The CPU the guest's thread runs on: the one sched_set recorded, else
  // the first control CPU (CPU 0 when every CPU is isolated).
  int32_t placement() const;

 private:
  std::vector<uint8_t> roles_;
  int32_t placed_ = -1;
};

void add_cpu_options(CLI::App& app, CpuOptions& o);

}  // namespace vexo
