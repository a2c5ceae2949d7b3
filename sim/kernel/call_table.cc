// The dispatch table: one row per call of abi/calls.def, each handler taking
// the arguments from the registers as the call's declared types and handing
// them to the service that owns the call.
#include <array>
#include <cstring>

#include "sim/kernel/call_table.h"
#include "sim/kernel/process.h"
#include "sim/services/console.h"
#include "sim/services/cpu_roles.h"
#include "sim/services/det.h"
#include "sim/services/files.h"
#include "sim/services/memory_calls.h"
#include "sim/services/system.h"

namespace vexo {

namespace {

using S = Services;
using C = Call;

// Takes the whole 64-bit register, where i32, u32 and u8 keep only its low bits. Lengths below are
// read straight from c.x for the same reason.
GuestAddr addr(const Call& c, int i) { return GuestAddr(c.x[i]); }

// Descriptor 0 reads the console and 1 and 2 write it; the file tree has
// the others.
int64_t sys_read(S& s, const C& c) {
  // The descriptor is cut to 32 bits before the test, so x0 = 0x100000000 also reads the console.
  // Reads of 1 and 2 go to the file tree.
  return c.i32(0) == 0 ? s.console.read(addr(c, 1), c.x[2]) : s.files.read(c.i32(0), addr(c, 1), c.x[2]);
}
int64_t sys_write(S& s, const C& c) {
  const int fd = c.i32(0);
  // Writes to descriptor 0, and to negative ones, fall through to the file tree, which has to
  // answer for them.
  return fd == 1 || fd == 2 ? s.console.write(addr(c, 1), c.x[2]) : s.files.write(fd, addr(c, 1), c.x[2]);
}
// Only three registers are read: whatever the guest leaves in x3 has no effect.
int64_t sys_openat(S& s, const C& c) { return s.files.openat(c.i32(0), addr(c, 1), c.i32(2)); }
int64_t sys_close(S& s, const C& c) { return s.files.close(c.i32(0)); }
// The offset is signed, so a seek backwards arrives negative.
int64_t sys_lseek(S& s, const C& c) { return s.files.lseek(c.i32(0), c.i64(1), c.i32(2)); }
int64_t sys_newfstatat(S& s, const C& c) { return s.files.newfstatat(c.i32(0), addr(c, 1), addr(c, 2), c.i32(3)); }
int64_t sys_getdents64(S& s, const C& c) { return s.files.getdents64(c.i32(0), addr(c, 1), c.x[2]); }
int64_t sys_chdir(S& s, const C& c) { return s.files.chdir(addr(c, 0)); }
int64_t sys_getcwd(S& s, const C& c) { return s.files.getcwd(addr(c, 0), c.x[1]); }
int64_t sys_mkdirat(S& s, const C& c) { return s.files.mkdirat(c.i32(0), addr(c, 1), c.u32(2)); }

// The descriptor is narrowed to a signed 32-bit value, so a register holding 0xffffffff arrives as
// -1.
int64_t sys_mmap(S& s, const C& c) { return s.memory.mmap(addr(c, 0), c.x[1], c.i32(2), c.i32(3), c.i32(4), c.i64(5)); }
int64_t sys_mprotect(S& s, const C& c) { return s.memory.mprotect(addr(c, 0), c.x[1], c.i32(2)); }
int64_t sys_munmap(S& s, const C& c) { return s.memory.munmap(addr(c, 0), c.x[1]); }
int64_t sys_mem_prefault(S& s, const C& c) { return s.memory.prefault(addr(c, 0), c.x[1], c.u32(2)); }
int64_t sys_mem_pin(S& s, const C& c) { return s.memory.pin(addr(c, 0), c.x[1], c.u32(2)); }

int64_t sys_brk(S& s, const C& c) { return s.process.brk(addr(c, 0)); }
// The table macro pastes sys_ onto the listed name, so a call listed as _exit needs the double
// underscore here.
int64_t sys__exit(S& s, const C& c) { return s.process.exit(c.i32(0)); }
// Fork, execve and wait4 share one answer and look at none of their arguments.
int64_t sys_fork(S& s, const C&) { return s.process.no_children(); }
int64_t sys_execve(S& s, const C&) { return s.process.no_children(); }
int64_t sys_wait4(S& s, const C&) { return s.process.no_children(); }
// Process and thread id are the same number, from one source.
int64_t sys_getpid(S& s, const C&) { return s.process.pid(); }
int64_t sys_gettid(S& s, const C&) { return s.process.pid(); }
// Real and effective user and group ids all come from this one value; setuid and setgid likewise
// share setid.
int64_t sys_getuid(S& s, const C&) { return s.process.uid(); }
int64_t sys_geteuid(S& s, const C&) { return s.process.uid(); }
int64_t sys_getgid(S& s, const C&) { return s.process.uid(); }
int64_t sys_getegid(S& s, const C&) { return s.process.uid(); }
int64_t sys_setuid(S& s, const C& c) { return s.process.setid(c.u32(0)); }
int64_t sys_setgid(S& s, const C& c) { return s.process.setid(c.u32(0)); }
int64_t sys_clock_gettime(S& s, const C& c) { return s.process.clock_gettime(c.i32(0), addr(c, 1)); }

int64_t sys_uname(S& s, const C& c) { return s.system.uname(addr(c, 0)); }
int64_t sys_reboot(S& s, const C& c) { return s.system.reboot(c.u32(0), c.u32(1), c.u32(2)); }

int64_t sys_det_read(S& s, const C& c) { return s.det.read(addr(c, 0), c.u32(1), c.u32(2)); }
int64_t sys_det_stats(S& s, const C& c) { return s.det.stats(addr(c, 0)); }
int64_t sys_det_ctl(S& s, const C& c) { return s.det.ctl(c.u32(0), c.u32(1)); }

int64_t sys_sched_set(S& s, const C& c) { return s.cpus.sched_set(c.i32(0), addr(c, 1)); }
int64_t sys_sched_get(S& s, const C& c) { return s.cpus.sched_get(c.i32(0)); }
int64_t sys_cpu_partition_get(S& s, const C& c) { return s.cpus.partition_get(c.u32(0), addr(c, 1)); }
// Only the low byte of x1 counts: 0x101 arrives as 1.
int64_t sys_cpu_partition_set(S& s, const C& c) { return s.cpus.partition_set(c.u32(0), c.u8(1)); }

// In call-number order, made from the shared list.
constexpr CallInfo kCalls[] = {
#define VEXO_CALL(num, name, params, args) {num, #name, &sys_##name},
#define VEXO_CALL_ALIAS(num, name, params)
#include "abi/calls.def"
#undef VEXO_CALL
#undef VEXO_CALL_ALIAS
};

// Built at compile time, with null left for numbers that have no row. A listed number of kMaxCall
// or more would index past the array and stop the build, so raise kMaxCall with the list; of two
// rows with one number, the later would win silently.
constexpr auto kByNumber = [] {
  std::array<const CallInfo*, kMaxCall> t{};
  for (const CallInfo& c : kCalls) t[c.num] = &c;
  return t;
}();

}  // namespace

// The number comes from the guest unfiltered, so the range test must precede the index: 63 is
// looked up, 64 gives null.
const CallInfo* call_info(uint64_t num) { return num < kMaxCall ? kByNumber[num] : nullptr; }

// Alias rows expand to nothing in kCalls, so mkdir has to be turned into the listed name by hand
// before the scan. The match is exact and case-sensitive, and the result points into the static
// table, so callers never free it.
const CallInfo* call_by_name(const char* name) {
  if (std::strcmp(name, "mkdir") == 0) name = "mkdirat";
  for (const CallInfo& c : kCalls)
    if (std::strcmp(c.name, name) == 0) return &c;
  return nullptr;
}

}  // namespace vexo
