// The AArch64 target description GDB reads with qXfer:features:read: the
// core registers and the FP/SIMD ones, numbered as target.h numbers them.
#pragma once
#include <string_view>

namespace vexo::debug {

std::string_view target_xml();

}  // namespace vexo::debug
