// Call round trip with no host I/O: argv[1] calls of brk(0), which asks
// for the current break and which both kernels answer from what they keep
// (the model from its process record, qemu-aarch64 from its own copy of
// the break, no host call); with argv[2] = "empty", the same loop with the
// svc left out, so that a run of each with the same count leaves the
// calls' time alone when one is taken from the other.
#include "bench/guest/guest.h"

extern "C" int guest_main(int argc, char **argv) {
  const u64 n = guest_count(argc, argv, 1, 1000000);
  const bool empty = argc > 2 && argv[2][0] == 'e';
  if (empty) {
    for (u64 i = 0; i < n; ++i) {
      register long x0 asm("x0") = 0;
      register long x8 asm("x8") = GUEST_SYS_BRK;
      asm volatile("" : "+r"(x0) : "r"(x8) : "memory");
    }
    return 0;
  }
  for (u64 i = 0; i < n; ++i) {
    register long x0 asm("x0") = 0;
    register long x8 asm("x8") = GUEST_SYS_BRK;
    asm volatile("svc #0" : "+r"(x0) : "r"(x8) : "memory");
  }
  return 0;
}
