// What the bench guests share: the entry routine, two call stubs and a
// decimal argument. Each guest is built twice from one source, once with
// the VEXO call numbers (for the kernel model) and once with Linux
// AArch64's (for qemu-aarch64), so both run the same instructions and
// differ only in the number loaded into x8.
#pragma once

#if !defined(GUEST_SYS_WRITE) || !defined(GUEST_SYS_EXIT) || !defined(GUEST_SYS_READ) || !defined(GUEST_SYS_BRK)
#error \
    "build with -DGUEST_SYS_READ=N -DGUEST_SYS_WRITE=N -DGUEST_SYS_EXIT=N -DGUEST_SYS_BRK=N (VEXO: 0, 1, 11, 10; Linux AArch64: 63, 64, 93, 214)"
#endif

using u64 = unsigned long;
static_assert(sizeof(u64) == 8);

extern "C" int guest_main(int argc, char **argv);

// Both kernels start a static program with argc at sp and argv just above
// it, sp 16-byte aligned; the exit call is repeated should it return.
extern "C" [[gnu::naked, gnu::section(".text.start")]] void _start() {
  asm volatile(
      "ldr  x0, [sp]\n"
      "add  x1, sp, #8\n"
      "mov  x29, #0\n"
      "mov  x30, #0\n"
      "bl   guest_main\n"
      "sxtw x0, w0\n"
      "1:   mov  x8, %0\n"
      "svc  #0\n"
      "b    1b\n" ::"i"(GUEST_SYS_EXIT));
}

static inline long guest_write(int fd, const void *buf, u64 n) {
  register long x0 asm("x0") = fd;
  register long x1 asm("x1") = reinterpret_cast<long>(buf);
  register long x2 asm("x2") = static_cast<long>(n);
  register long x8 asm("x8") = GUEST_SYS_WRITE;
  asm volatile("svc #0" : "+r"(x0) : "r"(x1), "r"(x2), "r"(x8) : "memory");
  return x0;
}

static inline long guest_read(int fd, void *buf, u64 n) {
  register long x0 asm("x0") = fd;
  register long x1 asm("x1") = reinterpret_cast<long>(buf);
  register long x2 asm("x2") = static_cast<long>(n);
  register long x8 asm("x8") = GUEST_SYS_READ;
  asm volatile("svc #0" : "+r"(x0) : "r"(x1), "r"(x2), "r"(x8) : "memory");
  return x0;
}

// argv[index] as a decimal count, or `fallback` when it is absent or not a
// plain decimal number; the driver always passes it.
static inline u64 guest_count(int argc, char **argv, int index, u64 fallback) {
  if (argc <= index || argv[index] == nullptr || argv[index][0] == '\0') return fallback;
  u64 v = 0;
  for (const char *p = argv[index]; *p; ++p) {
    if (*p < '0' || *p > '9') return fallback;
    v = v * 10 + static_cast<u64>(*p - '0');
  }
  return v;
}
