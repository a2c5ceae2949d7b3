// Process entry. The kernel enters here with nothing in registers and the
// initial stack laid out as below (sp 16-byte aligned, as every call needs,
// so it is used as is):
//
//   higher addresses
//   | ...                  |
//   | NULL                 |  end of the environment vector
//   | envp[k-1] ... envp[0]|  <- envp = argv + 8 * (argc + 1)
//   | NULL                 |  argv[argc]
//   | argv[argc-1] ...     |
//   | argv[0]              |  <- argv = sp + 8
//   | argc (64-bit)        |  <- sp
//   lower addresses
//
// x29 and x30 are zeroed so that a backtrace ends here. main never returns;
// if it did, its result goes to the exit call (number 11, sent as the exit
// stub would: status sign-extended, x1..x5 zero), and should the kernel
// resume us after that, we spin in place.
extern "C" int main(int argc, char **argv, char **envp);

extern "C" [[gnu::naked, gnu::section(".text.start")]] void _start() {
  asm volatile(
      "ldr  x0, [sp]\n"
      "add  x1, sp, #8\n"
      "add  x2, x1, x0, lsl #3\n"
      "add  x2, x2, #8\n"
      "mov  x29, #0\n"
      "mov  x30, #0\n"
      "bl   main\n"
      "sxtw x0, w0\n"
      "mov  x1, #0\n"
      "mov  x2, #0\n"
      "mov  x3, #0\n"
      "mov  x4, #0\n"
      "mov  x5, #0\n"
      "mov  x8, #11\n"
      "svc  #0\n"
      "1:   b 1b\n");
}
