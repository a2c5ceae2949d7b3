// Start-up anchor: the least a static program does, one write and exit.
#include "bench/guest/guest.h"

extern "C" int guest_main(int, char **) {
  static const char text[] = "hello\n";
  guest_write(1, text, sizeof text - 1);
  return 0;
}
