// One trap of the guest: the call number, the six argument registers and
// where it came from. Every handler takes the machine and this record and
// returns the value for x0.
#pragma once
#include <cstdint>

namespace vexo {

class Machine;

struct Call {
  uint64_t num = 0;
  uint64_t x[6] = {};
  uint64_t pc = 0;  // address of the svc instruction

  // Arguments as the call's declared types see them (the register's low
  // bits; the kernel ignores the rest, as a real one would).
  int32_t i32(int i) const { return static_cast<int32_t>(x[i]); }
  uint32_t u32(int i) const { return static_cast<uint32_t>(x[i]); }
  uint8_t u8(int i) const { return static_cast<uint8_t>(x[i]); }
  int64_t i64(int i) const { return static_cast<int64_t>(x[i]); }
};

using Handler = int64_t (*)(Machine&, const Call&);

// One handler per call of abi/calls.def, named sys_<name>; each service
// file defines those of its family.
#define VEXO_CALL(num, name, params, args) int64_t sys_##name(Machine&, const Call&);
#define VEXO_CALL_ALIAS(num, name, params)
#include "abi/calls.def"
#undef VEXO_CALL
#undef VEXO_CALL_ALIAS

struct CallInfo {
  uint64_t num;
  const char* name;
  Handler handler;
};

// The dispatch table: the call with this number, or null for a number that
// names no call.
const CallInfo* call_info(uint64_t num);
// The call with this name (mkdir names 34), or null.
const CallInfo* call_by_name(const char* name);

}  // namespace vexo
