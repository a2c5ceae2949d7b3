// One trap of the guest: the call number, the six argument registers and
// where it came from. The table that routes each call to the service that
// owns it is a floor above (sim/kernel/call_table.h).
#pragma once
#include <cstdint>

namespace vexo {

// The call numbers by name (sys::read, sys::mkdirat), made from
// abi/calls.def as abi/calls.h's SYS_* constants are. The model cannot
// spell those: the C++ library's <memory> includes the host's <syscall.h>,
// where SYS_read and the rest are macros for the host's own numbers.
namespace sys {
enum Number : uint64_t {
#define VEXO_CALL(num, name, params, args) name = num,
#define VEXO_CALL_ALIAS(num, name, params)
#include "abi/calls.def"
#undef VEXO_CALL
#undef VEXO_CALL_ALIAS
};
}  // namespace sys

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

}  // namespace vexo
