// The real build/sh.elf in the kernel model, as the suites, the fuzz
// targets and the benchmarks run it: scripted console input, captured
// console output and the trace of every call.
#pragma once
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "sim/kernel/machine.h"

namespace vexo::test {

// The start-up output: both markers and the first prompt.
inline const std::string kBanner = "SHELL_SPAWN_OK\nVEXO_ABI_SHELL_OK\n# ";

// A whole file, or nullopt when it cannot be read.
std::optional<std::vector<uint8_t>> read_bytes(const std::string& path);

// The paths of the two images below (VEXO_SHELL_ELF and
// VEXO_SHELL_DEBUG_ELF expand to these): build/sh.elf and sh.debug.elf, or
// the files the environment variables of the same names give (make
// coverage points them at the unoptimised build, build/sh.cov.elf).
const char* shell_elf_path();
const char* shell_debug_elf_path();

// The cross-built shell as the kernel starts it (no symbol table), and the
// same image with its symbols; each read once per process. A missing image
// throws std::runtime_error naming it.
const std::vector<uint8_t>& shell_image();
const std::vector<uint8_t>& shell_debug_image();

// What one run of the shell left behind.
struct Run {
  RunResult result;
  std::string out;                 // console output, byte for byte
  std::vector<TraceRecord> trace;  // every call, in order
  std::vector<uint8_t> roles;      // CPU roles when the run ended

  // The calls of one name, in order.
  std::vector<TraceRecord> calls(const char* name) const;
};

// Options with the trace kept and the output captured, no file tree, and a
// budget far beyond any run's need, so that a shell that loops forever
// shows as Stop::kBudget.
Options default_options();

// Adds the injections, each written as on the command line ("read#3=-4");
// returns the first one's error that does not parse, else "".
std::string add_injections(Options& o, const std::vector<const char*>& injections);

// Runs `image` (the shell by default) until it stops; `input` is its
// console input, one chunk per read. After the script, reads return 0 and
// the run ends when the shell waits for a line.
Run run_shell(const std::vector<InputChunk>& input, Options opts = default_options(),
              const std::vector<uint8_t>& image = shell_image());
// The same, with each line of `lines` (through its line feed) one chunk.
Run run_lines(const std::string& lines, Options opts = default_options());

// The name of a stop, as the tools print it.
using vexo::stop_name;

}  // namespace vexo::test
