// vexo-sim: runs a VEXO program (the shell) in the kernel model.
#include <unistd.h>

#include <climits>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <memory>
#include <optional>
#include <string>

#include "sim/debug/machine_target.h"
#include "sim/engine/cpu.h"
#include "sim/kernel/elf.h"
#include "sim/kernel/machine.h"
#include "sim/kernel/record.h"
#include "sim/tool/demo_tree.h"
#include "sim/tool/options.h"

using namespace vexo;

namespace {

// What --record and --replay keep for the run.
struct RecordRun {
  std::unique_ptr<Recorder> recorder;
  std::FILE* file = nullptr;
  std::optional<Recording> recording;
  std::unique_ptr<Replayer> replayer;
};

// --record: the record's header, and the file it goes to. An exit status
// when it cannot be written.
std::optional<int> start_record(ToolCommand& cmd, RecordRun& rr) {
  RecordHeader h;
  char real[PATH_MAX];
  h.elf_path = realpath(cmd.elf.c_str(), real) ? real : cmd.elf;
  // A file that cannot be read is refused by the loader, with its reason.
  std::vector<uint8_t> image;
  if (read_elf_file(cmd.elf, image).empty()) h.elf_digest = sha256(image.data(), image.size());
  h.engine = engine_name(Cpu::default_engine());
  h.words = cmd.run_words;
  h.argv = cmd.options.argv;
  rr.file = std::fopen(cmd.record_path.c_str(), "wb");
  if (!rr.file) {
    std::perror(("vexo-sim: " + cmd.record_path).c_str());
    return exit_status::kUsage;
  }
  rr.recorder = std::make_unique<Recorder>(h, rr.file);
  cmd.options.record = rr.recorder.get();
  return std::nullopt;
}

// --replay: the command becomes the recorded one, its ELF checked against
// the recorded digest, the engine the recorded one (unless VEXO_ENGINE
// names one). An exit status when the record or the ELF is refused.
std::optional<int> start_replay(ToolCommand& cmd, RecordRun& rr) {
  std::string error;
  rr.recording = Recording::load(cmd.replay_path, error);
  if (!rr.recording) {
    std::fprintf(stderr, "vexo-sim: %s: %s\n", cmd.replay_path.c_str(), error.c_str());
    return exit_status::kReplay;
  }
  const RecordHeader& h = rr.recording->header;
  ToolCommand run;
  const std::string elf = cmd.elf.empty() ? h.elf_path : cmd.elf;
  if (parse_recorded_command(h.words, elf, h.argv, run) || !run.replay_path.empty() || !run.record_path.empty()) {
    std::fprintf(stderr, "vexo-sim: %s: the recorded command line is refused\n", cmd.replay_path.c_str());
    return exit_status::kReplay;
  }
  std::vector<uint8_t> image;
  if (std::string e = read_elf_file(elf, image); !e.empty()) {
    std::fprintf(stderr, "vexo-sim: %s: %s\n", elf.c_str(), e.c_str());
    return exit_status::kBadElf;
  }
  if (const Digest d = sha256(image.data(), image.size()); d != h.elf_digest) {
    std::fprintf(stderr, "vexo-sim: replay: %s is not the recorded ELF (SHA-256 %s, recorded %s)\n", elf.c_str(),
                 hex(d).c_str(), hex(h.elf_digest).c_str());
    return exit_status::kReplay;
  }
  if (!std::getenv("VEXO_ENGINE"))
    if (auto e = engine_from_name(h.engine.c_str())) Cpu::set_default_engine(*e);
  run.trace_path = cmd.trace_path;
  run.replay_path = cmd.replay_path;
  rr.replayer = std::make_unique<Replayer>(*rr.recording);
  run.options.replay = rr.replayer.get();
  cmd = std::move(run);
  return std::nullopt;
}

// Runs the machine to its end; the exit status. `demo` is set to the demo
// tree's path once one is laid out, so that it is removed whatever happens.
int run(ToolCommand& cmd, std::string& demo, RecordRun& rr) {
  if (!cmd.replay_path.empty())
    if (auto status = start_replay(cmd, rr)) return *status;
  Options& o = cmd.options;
  o.console.input_fd = o.replay ? -1 : 0;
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
  if (!cmd.record_path.empty())
    if (auto status = start_record(cmd, rr)) return *status;
  if (o.files.root.empty() && !o.replay) {
    std::string error;
    demo = make_demo_tree(error);
    if (demo.empty()) {
      std::fprintf(stderr, "vexo-sim: cannot lay out the demo tree: %s\n", error.c_str());
      return exit_status::kInternal;
    }
    o.files.root = demo;
  }

  // Under a debugger the engine is dynarmic: breakpoints are substituted
  // at its instruction fetch, and watched pages can leave its direct path.
  if (cmd.gdb) {
    if (Cpu::default_engine() != Engine::kDynarmic)
      std::fprintf(stderr, "vexo-sim: gdb: the debugger runs the guest on dynarmic\n");
    Cpu::set_default_engine(Engine::kDynarmic);
  }
  Machine m(o);
  if (std::string e = m.load_file(cmd.elf); !e.empty()) {
    std::fprintf(stderr, "vexo-sim: %s: %s\n", cmd.elf.c_str(), e.c_str());
    return exit_status::kBadElf;
  }
  const RunResult r = cmd.gdb ? debug::run_with_debugger(m, *cmd.gdb, stderr, size_t(cmd.history_mib) << 20) : m.run();
  if (rr.recorder && !rr.recorder->finish(r, m.insns())) {
    std::fprintf(stderr, "vexo-sim: %s: the record could not be written\n", cmd.record_path.c_str());
    return exit_status::kInternal;
  }
  if (rr.replayer)
    if (std::string d = rr.replayer->finish(r); !d.empty()) {
      std::fprintf(stderr, "vexo-sim: %s\n", d.c_str());
      return exit_status::kReplay;
    }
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
    case Stop::kPaused:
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
  RecordRun rr;
  int status;
  // Nothing the model throws (an allocation, the engine's reservation of
  // guest memory) leaves the tool as an abort: it is one line and status 5.
  try {
    status = run(cmd, demo, rr);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "vexo-sim: model error: %s\n", e.what());
    status = exit_status::kInternal;
  } catch (...) {
    std::fprintf(stderr, "vexo-sim: model error\n");
    status = exit_status::kInternal;
  }
  std::FILE* trace = cmd.options.trace;
  if (trace && trace != stderr) std::fclose(trace);
  if (rr.file) std::fclose(rr.file);
  if (!demo.empty()) remove_tree(demo);
  return status;
}
