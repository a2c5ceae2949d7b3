// One trap of the guest: the call number, the six argument registers and
// where it came from, and the dispatch table that routes each call to the
// service that owns it (sim/kernel/call_table.cc).
#pragma once
#include <cstdint>

namespace vexo {

class Console;
class FileTree;
class DetPipeline;
class CpuRoles;
class MemoryCalls;
class System;
class Process;

struct Call {
  uint64_t num = 0;
  uint64_t x[6] = {};
  uint64_t pc = 0;  // address of the svc instruction

  // Arguments as the call's declared types see them (the register's low
  // bits; the kernel ignores the rest, as a real one would).
  int32_t i32(int i) const { return static_cast<int32_t>(x[i]); }
  uint32_t u32(int i) const { return static_cast<uint32_t>(x[i]); }
  uint8_t u8(int i) const { return static_cast<uint8_t>(x[i]); }
  int64_t i64(int i) const { return static_cast<int64_t>(x[i]); }
};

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
