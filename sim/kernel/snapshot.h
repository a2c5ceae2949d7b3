// A snapshot of the whole machine at one point between runs: the engine's
// registers and its count of retired instructions (the virtual clock), the
// guest's pages, and the state of the process, the dispatcher and every
// service. Machine::restore puts the machine back there, rewriting only
// the pages that differ, so that a run from a restored machine gives the
// same console bytes and the same trace as the run that followed the
// snapshot. The fuzzers restart from the first prompt this way, and the
// debugger keeps checkpoints of the past.
//
// Not part of it: the host file tree (directories the guest made stay
// made), host console input already read, lines already written to a
// trace file or the host console, and the host clock (--clock host).
#pragma once
#include <cstdint>

#include "sim/base/guest_memory.h"
#include "sim/engine/cpu.h"
#include "sim/kernel/dispatch.h"
#include "sim/kernel/process.h"
#include "sim/services/console.h"
#include "sim/services/cpu_roles.h"
#include "sim/services/det.h"
#include "sim/services/files.h"

namespace vexo {

struct Snapshot {
  CpuState cpu;
  uint64_t retired = 0;
  GuestMemory::Image memory;
  Process::State process;
  Dispatcher::State dispatch;
  Console::State console;
  FileTree::State files;
  DetPipeline::State det;
  CpuRoles::State cpus;
};

// What the last Machine::restore did, for the benchmarks and the tests.
struct RestoreStats {
  size_t pages = 0;  // pages whose bytes or mapping were put back
};

}  // namespace vexo
