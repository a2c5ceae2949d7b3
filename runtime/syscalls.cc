// The VEXO system-call stubs, one per row of calls.def. Each stub widens its
// arguments into x0..x5 as their declared types say, zeroes the registers
// the call does not use, puts the number in x8, traps with svc #0 and hands
// back x0 unchanged. The kernel judges 32-bit arguments by their low bits,
// but it sees all 64, so the upper halves must be defined, not left over.
#include "runtime/runtime.h"

// int sign-extends (-100 arrives as 0xffffffffffffff9c), unsigned types
// zero-extend, u8 keeps only its low 8 bits; addresses and 64-bit values go
// as they are. AAPCS64 leaves the upper bits of a narrow argument undefined,
// so these conversions are real instructions in the stubs.
static inline u64 widen(int v) { return static_cast<u64>(static_cast<i64>(v)); }
static inline u64 widen(u32 v) { return v; }
static inline u64 widen(u8 v) { return v; }
static inline u64 widen(i64 v) { return static_cast<u64>(v); }
static inline u64 widen(u64 v) { return v; }
static inline u64 widen(const void *p) { return reinterpret_cast<u64>(p); }

// The one trap. The "memory" clobber makes the compiler finish every store
// into a buffer before the kernel reads it, and reload after the kernel
// wrote it.
[[gnu::always_inline]] static inline i64 trap(u64 num, u64 a0, u64 a1, u64 a2, u64 a3, u64 a4, u64 a5) {
  register u64 x8 asm("x8") = num;
  register u64 x0 asm("x0") = a0;
  register u64 x1 asm("x1") = a1;
  register u64 x2 asm("x2") = a2;
  register u64 x3 asm("x3") = a3;
  register u64 x4 asm("x4") = a4;
  register u64 x5 asm("x5") = a5;
  asm volatile("svc #0" : "+r"(x0) : "r"(x8), "r"(x1), "r"(x2), "r"(x3), "r"(x4), "r"(x5) : "memory");
  return static_cast<i64>(x0);
}

// The exit call must not come back to its caller even if the kernel resumes
// the thread: it branches to itself forever after the trap.
static constexpr u64 exit_call = SYS__exit;

template <u64 num, typename... Args>
[[gnu::always_inline]] static inline i64 call(Args... args) {
  static_assert(sizeof...(Args) <= 6, "x0..x5 carry at most six arguments");
  const u64 reg[6] = {widen(args)...};  // the unused tail is zero
  const i64 result = trap(num, reg[0], reg[1], reg[2], reg[3], reg[4], reg[5]);
  if constexpr (num == exit_call) {
    asm volatile("1: b 1b");
    __builtin_unreachable();
  }
  return result;
}

// Every stub stays in the binary whether the shell calls it or not: the
// kernel model's tests enter them by symbol to check the register contract.
extern "C" {

#define VEXO_CALL(num, name, params, args) \
  [[gnu::used, gnu::retain]] i64 name params { return call<num> args; }
// The only alias is mkdir, which supplies the at-current-directory
// descriptor itself in front of its own two parameters.
#define VEXO_CALL_ALIAS(num, name, params) \
  [[gnu::used, gnu::retain]] i64 name params { return call<num>(at_fdcwd, path, mode); }
#include "abi/calls.def"
#undef VEXO_CALL
#undef VEXO_CALL_ALIAS

}  // extern "C"
