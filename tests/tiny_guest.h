// A guest of a few instructions as the kernel loads it: an ELF with one
// PT_LOAD at 0x20000000 holding the code (read, write, execute), entered at
// its first byte. For tests that need an exact instruction at a known place.
#pragma once
#include <cstdint>
#include <vector>

namespace vexo::test {

inline constexpr uint64_t kTinyBase = 0x20000000;

inline std::vector<uint8_t> tiny_guest(const std::vector<uint32_t>& code) {
  std::vector<uint8_t> f(120, 0);
  auto put = [&f](size_t at, uint64_t v, int n) {
    for (int i = 0; i < n; ++i) f[at + i] = static_cast<uint8_t>(v >> (8 * i));
  };
  const uint8_t ident[] = {0x7f, 'E', 'L', 'F', 2, 1, 1};
  for (size_t i = 0; i < sizeof ident; ++i) f[i] = ident[i];
  const uint64_t size = 4 * code.size();
  put(16, 2, 2);          // ET_EXEC
  put(18, 183, 2);        // EM_AARCH64
  put(20, 1, 4);          // EV_CURRENT
  put(24, kTinyBase, 8);  // entry
  put(32, 64, 8);         // program headers
  put(52, 64, 2);         // header size
  put(54, 56, 2);         // program header size
  put(56, 1, 2);          // one of them
  put(64, 1, 4);          // PT_LOAD
  put(68, 7, 4);          // read, write, execute
  put(72, 120, 8);        // file offset
  put(80, kTinyBase, 8);  // vaddr
  put(88, kTinyBase, 8);  // paddr
  put(96, size, 8);       // file size
  put(104, size, 8);      // memory size
  put(112, 4, 8);         // alignment
  for (uint32_t w : code)
    for (int i = 0; i < 4; ++i) f.push_back(static_cast<uint8_t>(w >> (8 * i)));
  return f;
}

}  // namespace vexo::test
