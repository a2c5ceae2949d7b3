// The stub's `monitor` commands (GDB's qRcmd) over the machine: the calls
// made so far, the call trace and injections from now on, where in the run
// this stop is, going to an instruction count, the checkpoints and the det
// pipeline. `monitor help` lists them.
#pragma once
#include <optional>
#include <string_view>

#include "sim/debug/target.h"

namespace vexo::debug {

class MachineTarget;

// One command line: what it printed, or the one line that refuses it (an
// unknown command, a missing, extra or malformed argument).
std::optional<MonitorReply> run_monitor_command(MachineTarget& target, std::string_view line, ResumeControl& control);

}  // namespace vexo::debug
