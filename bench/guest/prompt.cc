// Start-up anchor for a console session: the shell's banner and prompt,
// written as the shell writes them (the two marker lines, then "# "), then
// one line read from descriptor 0 (up to its line feed or the end of
// input), then exit. Its first read comes where the shell's does.
#include "bench/guest/guest.h"

static void put(const char *s) {
  u64 n = 0;
  while (s[n]) ++n;
  guest_write(1, s, n);
}

extern "C" int guest_main(int, char **) {
  put("SHELL_SPAWN_OK\n");
  put("VEXO_ABI_SHELL_OK\n");
  put("# ");
  char c = 0;
  while (guest_read(0, &c, 1) == 1 && c != '\n') {
  }
  return 0;
}
