// vexo-sim: runs a VEXO program (the shell) in the kernel model.
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <exception>
#include <string>

#include "sim/kernel/machine.h"
#include "sim/tool/demo_tree.h"
#include "sim/tool/options.h"

using namespace vexo;

namespace {

// Runs the machine to its end; the exit status. `demo` is set to the demo
// tree's path once one is laid out, so that it is removed whatever happens.
int run(ToolCommand& cmd, std::string& demo) {
  Options& o = cmd.options;
  o.console.input_fd = 0;
  o.console.output_fd = 1;
  o.console.terminal = isatty(1);
  // For the tests of the exception boundary only: the handler of the call
  // named here throws.
  if (const char* name = std::getenv("VEXO_SIM_THROW_IN"))
    if (const CallInfo* info = call_by_name(name)) o.throw_in = info->num;
  if (!cmd.trace_path.empty()) {
    o.trace = cmd.trace_path == "-" ? stderr : std::fopen(cmd.trace_path.c_str(), "w");
    if (!o.trace) {
      std::perror(("vexo-sim: " + cmd.trace_path).c_str());
      return exit_status::kUsage;
    }
  }
  if (o.files.root.empty()) {
    std::string error;
    demo = make_demo_tree(error);
    if (demo.empty()) {
      std::fprintf(stderr, "vexo-sim: cannot lay out the demo tree: %s\n", error.c_str());
      return exit_status::kInternal;
    }
    o.files.root = demo;
  }

  Cpu::set_default_engine(cmd.engine);
  Machine m(o);
  if (std::string e = m.load_file(cmd.elf); !e.empty()) {
    std::fprintf(stderr, "vexo-sim: %s: %s\n", cmd.elf.c_str(), e.c_str());
    return exit_status::kBadElf;
  }
  const RunResult r = m.run();
  switch (r.stop) {
    case Stop::kPowerOff:
    case Stop::kInputEnded:
      return exit_status::kOk;
    case Stop::kExit:
      if (r.status == 0) return exit_status::kOk;
      std::fprintf(stderr, "vexo-sim: guest exited with status %d\n", r.status);
      return exit_status::kGuestExit;
    case Stop::kFault:
      std::fprintf(stderr, "vexo-sim: %s\n", r.message.c_str());
      return exit_status::kFault;
    case Stop::kBudget:
      std::fprintf(stderr, "vexo-sim: %s\n", r.message.c_str());
      return exit_status::kBudget;
    case Stop::kReturned:
    case Stop::kError:
      break;
  }
  std::fprintf(stderr, "vexo-sim: %s\n", r.message.empty() ? "model error" : r.message.c_str());
  return exit_status::kInternal;
}

}  // namespace

int main(int argc, char** argv) {
  ToolCommand cmd;
  if (auto status = parse_command_line(argc, argv, cmd)) return *status;
  std::string demo;
  int status;
  // Nothing the model throws (an allocation, the engine's reservation of
  // guest memory) leaves the tool as an abort: it is one line and status 5.
  try {
    status = run(cmd, demo);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "vexo-sim: model error: %s\n", e.what());
    status = exit_status::kInternal;
  } catch (...) {
    std::fprintf(stderr, "vexo-sim: model error\n");
    status = exit_status::kInternal;
  }
  std::FILE* trace = cmd.options.trace;
  if (trace && trace != stderr) std::fclose(trace);
  if (!demo.empty()) remove_tree(demo);
  // Everything the tool owes the world is done. The process ends here, not
  // through the static destructors, which would wait for the tiered
  // engine's background thread to finish building dynarmic for nothing.
  std::fflush(nullptr);
  std::_Exit(status);
}
