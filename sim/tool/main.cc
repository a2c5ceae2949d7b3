// vexo-sim: runs a VEXO program (the shell) in the kernel model.
#include <unistd.h>

#include <CLI/CLI.hpp>
#include <cstdio>
#include <string>
#include <vector>

#include "sim/kernel/machine.h"

using namespace vexo;

int main(int argc, char** argv) {
  CLI::App app{
      "vexo-sim: the VEXO kernel model. Runs an AArch64 VEXO executable with the\n"
      "console on standard input and output.",
      "vexo-sim"};
  Options o;
  std::string elf, trace_path, clock = "virtual";
  std::vector<std::string> injections, guest_args;
  app.add_option("elf", elf, "the executable (a static AArch64 ELF at 0x20000000)")->required();
  app.add_option("args", guest_args, "further words of the guest's argument vector");
  app.add_option("--seed", o.seed, "seed of the det jitter and the random devices")->capture_default_str();
  app.add_option("--trace", trace_path, "write one JSON object per call to FILE ('-' for standard error)");
  app.add_option("--inject", injections,
                 "NAME[#K]=VALUE: the K-th call of NAME (every call without #K) returns VALUE, no effect");
  app.add_option("--max-insns", o.max_insns, "stop after N guest instructions (0: no limit)")->capture_default_str();
  app.add_option("--clock", clock, "what CNTVCT_EL0 counts: virtual (retired instructions) or host (ns)")
      ->check(CLI::IsMember({"virtual", "host"}))
      ->capture_default_str();
  add_file_options(app, o.files);
  add_det_options(app, o.det);
  add_cpu_options(app, o.cpus);
  try {
    app.parse(argc, argv);
  } catch (const CLI::ParseError& e) {
    return app.exit(e) == 0 ? 0 : exit_status::kUsage;
  }

  for (const std::string& text : injections) {
    std::string error;
    auto inj = parse_injection(text, error);
    if (!inj) {
      std::fprintf(stderr, "vexo-sim: %s\n", error.c_str());
      return exit_status::kUsage;
    }
    o.injections.push_back(*inj);
  }
  o.clock = clock == "host" ? ClockSource::kHost : ClockSource::kVirtual;
  o.argv = {elf};
  o.argv.insert(o.argv.end(), guest_args.begin(), guest_args.end());
  o.console.input_fd = 0;
  o.console.output_fd = 1;
  o.console.terminal = isatty(1);
  if (!trace_path.empty()) {
    o.trace = trace_path == "-" ? stderr : std::fopen(trace_path.c_str(), "w");
    if (!o.trace) {
      std::perror(("vexo-sim: " + trace_path).c_str());
      return exit_status::kUsage;
    }
  }

  std::string demo;
  if (o.files.root.empty()) {
    std::string error;
    demo = make_demo_tree(error);
    if (demo.empty()) {
      std::fprintf(stderr, "vexo-sim: cannot lay out the demo tree: %s\n", error.c_str());
      return exit_status::kInternal;
    }
    o.files.root = demo;
  }

  int status = exit_status::kOk;
  {
    Machine m(o);
    if (std::string e = m.load_file(elf); !e.empty()) {
      std::fprintf(stderr, "vexo-sim: %s: %s\n", elf.c_str(), e.c_str());
      status = exit_status::kBadElf;
    } else {
      const RunResult r = m.run();
      switch (r.stop) {
        case Stop::kPowerOff:
        case Stop::kInputEnded:
          break;
        case Stop::kExit:
          if (r.status != 0) {
            std::fprintf(stderr, "vexo-sim: guest exited with status %d\n", r.status);
            status = exit_status::kGuestExit;
          }
          break;
        case Stop::kFault:
          std::fprintf(stderr, "vexo-sim: %s\n", r.message.c_str());
          status = exit_status::kFault;
          break;
        case Stop::kBudget:
          std::fprintf(stderr, "vexo-sim: %s\n", r.message.c_str());
          status = exit_status::kBudget;
          break;
        case Stop::kReturned:
        case Stop::kError:
          std::fprintf(stderr, "vexo-sim: %s\n", r.message.empty() ? "model error" : r.message.c_str());
          status = exit_status::kInternal;
          break;
      }
    }
  }
  if (o.trace && o.trace != stderr) std::fclose(o.trace);
  if (!demo.empty()) remove_tree(demo);
  return status;
}
