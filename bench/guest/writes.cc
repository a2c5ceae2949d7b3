// Trap cost: argv[1] one-byte writes to descriptor 1, nothing else, so the
// time per call is the kernel's round trip for the smallest write.
#include "bench/guest/guest.h"

extern "C" int guest_main(int argc, char **argv) {
  const u64 n = guest_count(argc, argv, 1, 1000000);
  const char c = 'x';
  for (u64 i = 0; i < n; ++i) guest_write(1, &c, 1);
  return 0;
}
