// The command line of vexo-sim: every option, its range and its default,
// parsed in one place (sim/tool/options.cc, the one source that uses
// CLI11).
#pragma once
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "sim/kernel/machine.h"

namespace vexo {

struct ToolCommand {
  std::string elf;
  std::string trace_path;  // empty: no trace; "-": standard error
  Options options;         // the machine's, argv included
  // --engine; without it, the one VEXO_ENGINE names, else tiered.
  Engine engine = Engine::kTiered;
};

// Parses argv into `out`. nullopt when the run may go ahead, else the exit
// status to end with at once: 0 after --help, exit_status::kUsage after
// one line on standard error that names the option at fault.
std::optional<int> parse_command_line(int argc, const char* const* argv, ToolCommand& out);

// "L1,L2,..." where an entry is a decimal latency, "-D" for a stamp D ticks
// after the counter (the guest's subtraction wraps), or "kK:L" for kind K.
// False with `error` set when malformed.
bool parse_det_script(std::string_view text, std::vector<DetScriptEvent>& out, std::string& error);

}  // namespace vexo
