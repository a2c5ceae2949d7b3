// The executable form the kernel starts: a static ELF64 little-endian
// AArch64 executable with one loadable segment at 0x20000000 whose first
// byte is the entry point.
#pragma once
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vexo {

struct ElfSegment {
  uint64_t vaddr = 0, offset = 0, filesz = 0, memsz = 0, entry = 0;
};

inline constexpr uint64_t kLoadAddress = 0x20000000;
inline constexpr uint64_t kMaxSegment = 64 << 20;

// Empty when the image is acceptable, else one line that names the fault.
std::string check_elf(const std::vector<uint8_t>& image, ElfSegment& seg);
// Looks a symbol up in the image's symbol table, if it has one.
std::optional<uint64_t> elf_symbol(const std::vector<uint8_t>& image, std::string_view name);

}  // namespace vexo
