// Test harness: the real build/sh.elf in the kernel model, with scripted
// console input, captured console output and the trace of every call.
#pragma once
#include <cstdint>
#include <string>
#include <vector>

#include "sim/kernel/machine.h"

namespace vexo::test {

// The cross-built shell as the kernel starts it (no symbol table), and the
// same image with its symbols; each read once per process.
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

// Options with the trace kept and the output captured, no file tree.
Options default_options();

// `o` with injections added, each written as on the command line
// ("read#3=-4"); a malformed one fails the test.
Options with(Options o, const std::vector<const char*>& injections);

// Runs the shell until it stops; `input` is its console input, one chunk
// per read. After the script, reads return 0 and the run ends when the
// shell waits for a line. A run that does not end within `max_insns`
// instructions stops with Stop::kBudget.
Run run_shell(const std::vector<InputChunk>& input, Options opts = default_options());
// The same, with each line of `lines` (through its line feed) one chunk.
Run run_lines(const std::string& lines, Options opts = default_options());

// The start-up output: both markers and the first prompt.
inline const std::string kBanner = "SHELL_SPAWN_OK\nVEXO_ABI_SHELL_OK\n# ";

// A host directory made for one test and removed after it.
class TempTree {
 public:
  TempTree();
  ~TempTree();
  TempTree(const TempTree&) = delete;
  TempTree& operator=(const TempTree&) = delete;
  const std::string& path() const { return path_; }
  void file(const std::string& rel, const std::string& content);
  void dir(const std::string& rel);
  void link(const std::string& rel, const std::string& target);

 private:
  std::string path_;
};

}  // namespace vexo::test
