// The guest's address space as the kernel lays it out.
#pragma once
#include <cstdint>

namespace vexo::address_space {

// Stack: 1 MiB just below kStackTop. Anonymous mappings are placed in
// [kMmapBase, kMmapEnd). The program break starts after the segment and
// grows by at most kBrkMax.
inline constexpr uint64_t kStackTop = 0xF0000000;
inline constexpr uint64_t kStackSize = 1 << 20;
inline constexpr uint64_t kMmapBase = 0x40000000;
inline constexpr uint64_t kMmapEnd = 0xE0000000;
inline constexpr uint64_t kBrkMax = 16 << 20;
// The most the argument vector may take of the initial stack (its strings
// and pointers), so that three quarters of the stack stay the program's.
inline constexpr uint64_t kArgsMax = kStackSize / 4;
// Address that ends a call() when the guest function returns to it.
inline constexpr uint64_t kReturnAddress = 0xFFFFF000;

}  // namespace vexo::address_space
