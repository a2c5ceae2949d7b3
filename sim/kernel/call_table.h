// The dispatch table: routes each call to the service that owns it
// (sim/kernel/call_table.cc).
#pragma once
#include <cstdint>

#include "sim/base/call.h"

namespace vexo {

class Console;
class FileTree;
class DetPipeline;
class CpuRoles;
class MemoryCalls;
class System;
class Process;

// The services a call can be routed to, owned by the machine.
struct Services {
  Console& console;
  FileTree& files;
  DetPipeline& det;
  CpuRoles& cpus;
  MemoryCalls& memory;
  System& system;
  Process& process;
};

// Takes the call's arguments from the registers, as the types of
// abi/calls.def, and hands them to the owning service.
using Handler = int64_t (*)(Services&, const Call&);

struct CallInfo {
  uint64_t num;
  const char* name;
  Handler handler;
};

// The dispatch table: the call with this number, or null for a number that
// names no call.
const CallInfo* call_info(uint64_t num);
// The call with this name (mkdir names 34), or null.
const CallInfo* call_by_name(const char* name);
// One past the highest call number.
inline constexpr uint64_t kMaxCall = 64;

}  // namespace vexo
