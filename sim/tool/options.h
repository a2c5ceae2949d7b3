// The command line of vexo-sim: every option, its range and its default,
// parsed in one place (sim/tool/options.cc, the one source that uses
// CLI11).
#pragma once
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "sim/debug/server.h"
#include "sim/kernel/machine.h"

namespace vexo {

struct ToolCommand {
  std::string elf;
  std::string trace_path;  // empty: no trace; "-": standard error
  Options options;         // the machine's, argv included
  // --record FILE: the run's record goes there. --replay FILE: the run is
  // the recorded one (its options and arguments come from the record).
  std::string record_path, replay_path;
  // The option words of the command line that shape the run, as given (what
  // a record keeps): all but --record, --replay, --trace, --root and the
  // debugger's --gdb and --history-mib.
  std::vector<std::string> run_words;
  // --gdb: where the debugger connects; the guest waits for it to.
  std::optional<debug::ListenAddress> gdb;
  // --history-mib: what the debugger's checkpoints of the past may hold.
  uint64_t history_mib = 256;
  // --goto N (with --replay and --gdb): the guest is first run to the stop
  // just before its instruction N.
  std::optional<uint64_t> goto_insn;
  // --engine; without it, the one VEXO_ENGINE names, else tiered.
  Engine engine = Engine::kTiered;
  bool engine_given = false;  // named by --engine or VEXO_ENGINE
  // --coverage FILE: the guest code the run executed, as blocks
  // (sim/engine/coverage.h); the run is then on Unicorn.
  std::string coverage_path;
};

// Parses argv into `out`: the tool's options, then the ELF (the first word
// that is neither an option nor an option's value, or the word after "--"),
// then the guest's arguments, every word after the ELF. nullopt when the
// run may go ahead, else the exit status to end with at once: 0 after
// --help, exit_status::kUsage after one line on standard error that names
// the option at fault (or VEXO_ENGINE, when it names no engine).
std::optional<int> parse_command_line(int argc, const char* const* argv, ToolCommand& out);

// The command a record holds: its option words, `elf` and its guest
// arguments, parsed as on the command line, with the recorded argv[0].
// nullopt when they parse, else the exit status after one line on
// standard error.
std::optional<int> parse_recorded_command(const std::vector<std::string>& words, const std::string& elf,
                                          const std::vector<std::string>& argv, ToolCommand& out);

// "L1,L2,..." where an entry is a decimal latency, "-D" for a stamp D ticks
// after the counter (the guest's subtraction wraps), or "kK:L" for kind K.
// False with `error` set when malformed.
bool parse_det_script(std::string_view text, std::vector<DetScriptEvent>& out, std::string& error);

}  // namespace vexo
