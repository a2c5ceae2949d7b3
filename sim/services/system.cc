/*
 * Answers uname from fixed strings copied out in one record, and turns a valid reboot request into
 * a stop of the run.
 */
#include "sim/services/system.h"

#include <cstring>

#include "abi/constants.h"
#include "abi/records.h"
#include "sim/base/errno.h"

namespace vexo {

int64_t System::uname(GuestAddr buf) {
  // Zeroed first, since the whole record is copied out: bytes past each string's terminator reach
  // the guest as zeros.
  abi::uname_record rec{};
  std::strcpy(rec.sysname, "VEXO");
  std::strcpy(rec.nodename, "vexo-sim");
  std::strcpy(rec.release, "0.1.0");
  std::strcpy(rec.version, "#1 VEXO kernel model");
  std::strcpy(rec.machine, "aarch64");
  std::strcpy(rec.domainname, "(none)");
  return mem_.copy_out_value(buf, rec);
}

int64_t System::reboot(uint32_t magic1, uint32_t magic2, uint32_t cmd) {
  // One mismatch among the three refuses the call before the stopper is touched.
  if (magic1 != abi::reboot_magic1 || magic2 != abi::reboot_magic2 || cmd != abi::reboot_cmd_power_off)
    return err::kInval;
  stopper_.stop(Stop::kPowerOff);
  return 0;
}

}  // namespace vexo
