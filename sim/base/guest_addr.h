// A guest virtual address. It is a type of its own in the services'
// signatures, so that an address and a length (both 64-bit words in the
// registers) cannot be swapped without the compiler seeing it. It becomes
// a plain number again only where it reaches memory or the engine: inside
// GuestMemory, whose boundary functions (copy_in, copy_out, copy_string,
// check_mapped, ...) the services call with it, and at the engine's code
// cache.
#pragma once
#include <cstdint>

namespace vexo {

struct GuestAddr {
  constexpr explicit GuestAddr(uint64_t a) : v(a) {}
  uint64_t v;

  // The address `n` bytes further on (wrapping, as the guest's own
  // arithmetic would; GuestMemory refuses a range that wraps).
  constexpr GuestAddr operator+(uint64_t n) const { return GuestAddr(v + n); }
  friend constexpr bool operator==(GuestAddr a, GuestAddr b) = default;
};

}  // namespace vexo
