// The process calls: one process with one thread, ids fixed, no children.
#include "sim/kernel/errno.h"
#include "sim/kernel/machine.h"

namespace vexo {

// The guest is process 1, thread 1, run by user 0 in group 0.
static constexpr int64_t kPid = 1;

int64_t sys__exit(Machine& m, const Call& c) {
  m.stop(Stop::kExit, c.i32(0));
  return 0;
}

// The kernel runs one program: there is nothing to fork, run or wait for.
int64_t sys_fork(Machine&, const Call&) { return err::kNoSys; }
int64_t sys_execve(Machine&, const Call&) { return err::kNoSys; }
int64_t sys_wait4(Machine&, const Call&) { return err::kNoSys; }

int64_t sys_getpid(Machine&, const Call&) { return kPid; }
int64_t sys_gettid(Machine&, const Call&) { return kPid; }
int64_t sys_getuid(Machine&, const Call&) { return 0; }
int64_t sys_geteuid(Machine&, const Call&) { return 0; }
int64_t sys_getgid(Machine&, const Call&) { return 0; }
int64_t sys_getegid(Machine&, const Call&) { return 0; }
// Only the ids the process already has can be set.
int64_t sys_setuid(Machine&, const Call& c) { return c.u32(0) == 0 ? 0 : err::kPerm; }
int64_t sys_setgid(Machine&, const Call& c) { return c.u32(0) == 0 ? 0 : err::kPerm; }

// Clocks 0 (realtime) and 1 (monotonic) both read the virtual counter as
// nanoseconds, so that a run's times repeat exactly.
int64_t sys_clock_gettime(Machine& m, const Call& c) {
  const int32_t clock = c.i32(0);
  if (clock != 0 && clock != 1) return err::kInval;
  const uint64_t ns = m.now();
  const int64_t ts[2] = {static_cast<int64_t>(ns / 1000000000u), static_cast<int64_t>(ns % 1000000000u)};
  return m.mem().write(c.x[1], ts, sizeof ts) ? 0 : err::kFault;
}

}  // namespace vexo
