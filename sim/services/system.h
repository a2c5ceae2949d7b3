// The system calls of the machine as a whole: its name (uname) and its
// power (reboot).
#pragma once
#include <cstdint>

#include "sim/base/guest_addr.h"
#include "sim/base/guest_memory.h"
#include "sim/base/run_control.h"

namespace vexo {

class System {
 public:
  System(GuestMemory& mem, Stopper& stopper) : mem_(mem), stopper_(stopper) {}

  int64_t uname(GuestAddr buf);
  // Only the power-off request is taken; it ends the run (kPowerOff).
  int64_t reboot(uint32_t magic1, uint32_t magic2, uint32_t cmd);

 private:
  GuestMemory& mem_;
  Stopper& stopper_;
};

}  // namespace vexo
