// Small ELF64 AArch64 executables for the model's tests: a header, program
// headers and the code, each field settable, and optionally a symbol table.
#pragma once
#include <array>
#include <cstdint>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include "sim/kernel/elf.h"

namespace vexo::test {

struct ElfImage {
  struct Load {
    uint64_t vaddr = kLoadAddress;
    uint64_t filesz = 0;  // 0: the code's size
    uint64_t memsz = 0;   // 0: the code's size
    uint32_t flags = 7;   // PF_X | PF_W | PF_R
  };
  uint16_t type = 2, machine = 183, phentsize = 56;
  uint8_t cls = 2, data = 1, ident_version = 1, osabi = 0;
  uint32_t version = 1;
  std::vector<Load> loads{Load{}};
  std::vector<uint32_t> extra_types;                   // further program headers, after the loads, of these types
  int64_t entry_delta = 0;                             // the entry point's distance from the load address
  std::vector<uint32_t> code{0xd4000001, 0x14000000};  // svc #0; b .
  // Symbols (name, value) in a symbol table after the code, with its
  // string table and section headers; none when empty.
  std::vector<std::pair<std::string, uint64_t>> symbols;

  std::vector<uint8_t> build() const {
    const size_t nph = loads.size() + extra_types.size();
    const uint64_t code_off = 64 + uint64_t{phentsize} * nph;
    std::vector<uint8_t> img(code_off + 4 * code.size());
    auto put = [&](size_t off, uint64_t v, int n) { std::memcpy(&img[off], &v, n); };
    std::memcpy(img.data(), "\x7f\x45\x4c\x46", 4);
    img[4] = cls;
    img[5] = data;
    img[6] = ident_version;
    img[7] = osabi;
    put(16, type, 2);
    put(18, machine, 2);
    put(20, version, 4);
    put(24, kLoadAddress + entry_delta, 8);
    put(32, 64, 8);
    put(52, 64, 2);
    put(54, phentsize, 2);
    put(56, nph, 2);
    for (size_t i = 0; i < loads.size(); ++i) {
      const size_t ph = 64 + i * phentsize;
      if (ph + 48 > img.size()) break;
      put(ph, 1, 4);
      put(ph + 4, loads[i].flags, 4);
      put(ph + 8, code_off, 8);
      put(ph + 16, loads[i].vaddr, 8);
      put(ph + 32, loads[i].filesz ? loads[i].filesz : 4 * code.size(), 8);
      put(ph + 40, loads[i].memsz ? loads[i].memsz : 4 * code.size(), 8);
    }
    for (size_t i = 0; i < extra_types.size(); ++i) {
      const size_t ph = 64 + (loads.size() + i) * phentsize;
      if (ph + 4 > img.size()) break;
      put(ph, extra_types[i], 4);
    }
    std::memcpy(&img[code_off], code.data(), 4 * code.size());
    if (!symbols.empty()) add_symbols(img);
    return img;
  }

 private:
  // Sections: 0 null, 1 .symtab (link 2), 2 .strtab.
  void add_symbols(std::vector<uint8_t>& img) const {
    std::string strtab(1, '\0');
    std::vector<uint8_t> symtab(24, 0);
    for (const auto& [name, value] : symbols) {
      std::array<uint8_t, 24> s{};
      const uint32_t off = static_cast<uint32_t>(strtab.size());
      std::memcpy(&s[0], &off, 4);
      std::memcpy(&s[8], &value, 8);
      symtab.insert(symtab.end(), s.begin(), s.end());
      strtab += name;
      strtab += '\0';
    }
    const uint64_t sym_off = img.size(), str_off = sym_off + symtab.size(), sh_off = str_off + strtab.size();
    img.insert(img.end(), symtab.begin(), symtab.end());
    img.insert(img.end(), strtab.begin(), strtab.end());
    img.resize(sh_off + 3 * 64, 0);
    auto put = [&](size_t off, uint64_t v, int n) { std::memcpy(&img[off], &v, n); };
    put(sh_off + 64 + 4, 2, 4);  // SHT_SYMTAB
    put(sh_off + 64 + 24, sym_off, 8);
    put(sh_off + 64 + 32, symtab.size(), 8);
    put(sh_off + 64 + 40, 2, 4);
    put(sh_off + 64 + 56, 24, 8);
    put(sh_off + 128 + 4, 3, 4);  // SHT_STRTAB
    put(sh_off + 128 + 24, str_off, 8);
    put(sh_off + 128 + 32, strtab.size(), 8);
    put(40, sh_off, 8);
    put(58, 64, 2);
    put(60, 3, 2);
  }
};

// The smallest such guest: one read-write-execute segment at the load
// address holding `code`, entered at its first instruction.
inline std::vector<uint8_t> tiny_elf(const std::vector<uint32_t>& code) {
  ElfImage e;
  e.code = code;
  return e.build();
}

}  // namespace vexo::test
