// The call numbers of abi/calls.def under their names, for tests that make
// a call themselves (call::mkdirat). abi/calls.h names them SYS_*, which
// the host's <sys/syscall.h> takes for its own.
#pragma once
#include <cstdint>

namespace vexo::test::call {

enum : uint64_t {
#define VEXO_CALL(num, name, params, args) name = num,
#define VEXO_CALL_ALIAS(num, name, params)
#include "abi/calls.def"
#undef VEXO_CALL
#undef VEXO_CALL_ALIAS
};

}  // namespace vexo::test::call
