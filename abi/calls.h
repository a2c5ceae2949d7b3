// The call numbers of abi/calls.def as named constants, for the code that
// must single one out (the exit stub, the model's routing).
#pragma once
#include "abi/types.h"

namespace vexo::abi {

enum call_number : u64 {
#define VEXO_CALL(num, name, params, args) SYS_##name = num,
#define VEXO_CALL_ALIAS(num, name, params)
#include "abi/calls.def"
#undef VEXO_CALL
#undef VEXO_CALL_ALIAS
};

}  // namespace vexo::abi
