// CPU roles: one role byte per CPU (0 control, anything else isolated) and
// the placement that sched_set records.
#pragma once
#include <cstdint>
#include <vector>

namespace CLI { class App; }

namespace vexo {

struct CpuOptions {
  std::vector<uint8_t> roles{0, 0, 1, 1};
};

class CpuRoles {
 public:
  explicit CpuRoles(const CpuOptions& o);
  const std::vector<uint8_t>& roles() const { return roles_; }

 private:
  std::vector<uint8_t> roles_;
};

void add_cpu_options(CLI::App& app, CpuOptions& o);

}  // namespace vexo
