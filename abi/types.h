// The fixed-width types of the kernel interface. They come from no C
// library, so that the same headers compile for the freestanding shell and
// for the host model (both LP64: long is 64 bits on AArch64 and x86-64).
#pragma once

namespace vexo::abi {

using u8 = unsigned char;
using u16 = unsigned short;
using u32 = unsigned int;
using u64 = unsigned long;
using i32 = int;
using i64 = long;
static_assert(sizeof(u8) == 1 && sizeof(u16) == 2 && sizeof(u32) == 4 && sizeof(u64) == 8 && sizeof(i64) == 8);
static_assert(sizeof(void *) == 8);

}  // namespace vexo::abi
