// The executable form the kernel starts: a static ELF64 little-endian
// AArch64 executable with one loadable segment at 0x20000000 whose first
// byte is the entry point. In full: a regular file (a directory, a device
// or a FIFO is refused before anything is read); ELF class 64,
// little-endian, identification and file version 1, OS ABI 0 (System V),
// type ET_EXEC, program headers of 56 bytes, no interpreter, dynamic
// section or relocations, and exactly one loadable segment at
// kLoadAddress of at most kMaxSegment in memory. The segment's p_flags
// are its pages' protection: a segment without execute cannot be run, one
// without write cannot be written. A refusal is one line naming what is
// wrong (vexo-sim's status 2).
#pragma once
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vexo {

struct ElfSegment {
  uint64_t vaddr = 0, offset = 0, filesz = 0, memsz = 0, entry = 0;
  uint32_t flags = 0;  // p_flags: PF_X 1, PF_W 2, PF_R 4
};

inline constexpr uint64_t kLoadAddress = 0x20000000;
inline constexpr uint64_t kMaxSegment = 64 << 20;
// The most of a file the loader reads: its headers, its segment and its
// section and symbol tables must all lie within it.
inline constexpr uint64_t kMaxImage = 256 << 20;

// The guest protection (GuestMemory::Prot bits) of a segment's p_flags.
uint8_t segment_prot(uint32_t flags);
// Reads what the loader needs of the executable at `path` into `image`:
// only a regular file, its headers first, then the parts they name, never
// more than kMaxImage bytes. Empty on success, else one line that names
// the fault; a file that is no ELF is read only as far as its header.
std::string read_elf_file(const std::string& path, std::vector<uint8_t>& image);

// Empty when the image is acceptable, else one line that names the fault.
std::string check_elf(const std::vector<uint8_t>& image, ElfSegment& seg);
// Looks a symbol up in the image's symbol table, if it has one.
std::optional<uint64_t> elf_symbol(const std::vector<uint8_t>& image, std::string_view name);

}  // namespace vexo
