#include "sim/kernel/elf.h"

#include <cstring>

namespace vexo {
namespace {

template <class T>
bool get(const std::vector<uint8_t>& img, uint64_t off, T& out) {
  if (off > img.size() || sizeof(T) > img.size() - off) return false;
  std::memcpy(&out, img.data() + off, sizeof(T));
  return true;
}

constexpr uint32_t kPtLoad = 1, kPtDynamic = 2, kPtInterp = 3;
constexpr uint32_t kShtSymtab = 2, kShtRela = 4, kShtRel = 9, kShtDynamic = 6;

}  // namespace

std::string check_elf(const std::vector<uint8_t>& img, ElfSegment& seg) {
  if (img.size() < 4 || std::memcmp(img.data(),
                                    "\x7f"
                                    "ELF",
                                    4) != 0)
    return "not an ELF file";
  if (img.size() < 64) return "truncated ELF header";
  if (img[4] != 2) return "not a 64-bit ELF (class " + std::to_string(img[4]) + ")";
  if (img[5] != 1) return "not little-endian";
  uint16_t type, machine, phentsize, phnum, shentsize, shnum;
  uint64_t entry, phoff, shoff;
  get(img, 16, type);
  get(img, 18, machine);
  get(img, 24, entry);
  get(img, 32, phoff);
  get(img, 40, shoff);
  get(img, 54, phentsize);
  get(img, 56, phnum);
  get(img, 58, shentsize);
  get(img, 60, shnum);
  if (machine != 183) return "not an AArch64 ELF (machine " + std::to_string(machine) + ")";
  if (type != 2) return "not an executable (ELF type " + std::to_string(type) + ", want ET_EXEC)";
  if (phentsize != 56 || phnum == 0) return "no program headers";
  if (phoff > img.size() || uint64_t{phnum} * 56 > img.size() - phoff) return "truncated program headers";
  int loads = 0;
  for (uint16_t i = 0; i < phnum; ++i) {
    const uint64_t ph = phoff + uint64_t{i} * 56;
    uint32_t ptype;
    get(img, ph, ptype);
    if (ptype == kPtInterp) return "has an interpreter (dynamically linked)";
    if (ptype == kPtDynamic) return "has a dynamic section";
    if (ptype != kPtLoad) continue;
    ++loads;
    get(img, ph + 8, seg.offset);
    get(img, ph + 16, seg.vaddr);
    get(img, ph + 32, seg.filesz);
    get(img, ph + 40, seg.memsz);
  }
  if (loads != 1) return std::to_string(loads) + " loadable segments (want exactly 1)";
  char hex[64];
  if (seg.vaddr != kLoadAddress) {
    std::snprintf(hex, sizeof hex, "%#llx", static_cast<unsigned long long>(seg.vaddr));
    return std::string("segment at ") + hex + " (want 0x20000000)";
  }
  if (seg.filesz > seg.memsz) return "segment's file size exceeds its memory size";
  if (seg.memsz == 0 || seg.memsz > kMaxSegment) return "segment size out of range";
  if (seg.offset > img.size() || seg.filesz > img.size() - seg.offset) return "truncated segment";
  if (entry != seg.vaddr) {
    std::snprintf(hex, sizeof hex, "%#llx", static_cast<unsigned long long>(entry));
    return std::string("entry point ") + hex + " is not the segment's first byte";
  }
  seg.entry = entry;
  // Relocations left in a static executable would be applied by nobody.
  if (shentsize == 64 && shoff <= img.size() && uint64_t{shnum} * 64 <= img.size() - shoff) {
    for (uint16_t i = 0; i < shnum; ++i) {
      uint32_t stype;
      get(img, shoff + uint64_t{i} * 64 + 4, stype);
      if (stype == kShtRela || stype == kShtRel) return "has relocations";
      if (stype == kShtDynamic) return "has a dynamic section";
    }
  }
  return {};
}

std::optional<uint64_t> elf_symbol(const std::vector<uint8_t>& img, std::string_view name) {
  uint64_t shoff;
  uint16_t shentsize, shnum;
  if (!get(img, 40, shoff) || !get(img, 58, shentsize) || !get(img, 60, shnum) || shentsize != 64) return std::nullopt;
  for (uint16_t i = 0; i < shnum; ++i) {
    const uint64_t sh = shoff + uint64_t{i} * 64;
    uint32_t stype, link;
    uint64_t off, size;
    if (!get(img, sh + 4, stype) || stype != kShtSymtab) continue;
    get(img, sh + 24, off);
    get(img, sh + 32, size);
    get(img, sh + 40, link);
    uint64_t stroff, strsize;
    const uint64_t str = shoff + uint64_t{link} * 64;
    if (!get(img, str + 24, stroff) || !get(img, str + 32, strsize)) return std::nullopt;
    if (stroff > img.size() || strsize > img.size() - stroff) return std::nullopt;
    for (uint64_t s = off; s + 24 <= off + size && s + 24 <= img.size(); s += 24) {
      uint32_t nameoff;
      uint64_t value;
      get(img, s, nameoff);
      get(img, s + 8, value);
      if (nameoff >= strsize) continue;
      const char* n = reinterpret_cast<const char*>(img.data() + stroff + nameoff);
      const size_t len = strnlen(n, strsize - nameoff);
      if (std::string_view(n, len) == name) return value;
    }
  }
  return std::nullopt;
}

}  // namespace vexo
