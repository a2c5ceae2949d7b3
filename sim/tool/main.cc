// vexo-sim: runs a VEXO program (the shell) in the kernel model.
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cinttypes>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <memory>
#include <optional>
#include <string>

#include "sim/debug/machine_target.h"
#include "sim/engine/coverage.h"
#include "sim/engine/cpu.h"
#include "sim/kernel/elf.h"
#include "sim/kernel/machine.h"
#include "sim/kernel/record.h"
#include "sim/services/sandbox.h"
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
  run.gdb = cmd.gdb;
  run.history_mib = cmd.history_mib;
  rr.replayer = std::make_unique<Replayer>(*rr.recording);
  run.options.replay = rr.replayer.get();
  cmd = std::move(run);
  return std::nullopt;
}

// The signals that end a run, each reported with its name and status
// 128 + its number.
constexpr struct {
  int number;
  const char* name;
} kStopSignals[] = {
    {SIGINT, "SIGINT"}, {SIGTERM, "SIGTERM"}, {SIGHUP, "SIGHUP"}, {SIGQUIT, "SIGQUIT"}, {SIGPIPE, "SIGPIPE"}};

// What the handler may touch: a flag, the write end of the wake pipe the
// console polls, and the running machine, whose interrupt() is
// async-signal-safe.
volatile sig_atomic_t g_signal = 0;
int g_wake_write = -1;
std::atomic<Machine*> g_machine{nullptr};
static_assert(std::atomic<Machine*>::is_always_lock_free);

extern "C" void on_stop_signal(int sig) {
  const int saved = errno;
  if (g_signal == 0) g_signal = sig;
  if (g_wake_write >= 0) {
    const char byte = 1;
    (void)!::write(g_wake_write, &byte, 1);
  }
  if (Machine* m = g_machine.load()) m->interrupt();
  errno = saved;
}

// The wake pipe and the handlers. A broken standard output then shows as
// a failed write (EPIPE) of the console, its own status, rather than as a
// silent death by SIGPIPE; a SIGPIPE sent from outside stops the run as
// the others do. No SA_RESTART: a wait in the host is cut short.
int install_signal_handlers() {
  int p[2];
  if (::pipe2(p, O_CLOEXEC | O_NONBLOCK) != 0) return -1;
  g_wake_write = p[1];
  struct sigaction sa {};
  sa.sa_handler = on_stop_signal;
  sigemptyset(&sa.sa_mask);
  for (const auto& s : kStopSignals) sigaddset(&sa.sa_mask, s.number);
  for (const auto& s : kStopSignals) ::sigaction(s.number, &sa, nullptr);
  return p[0];
}

const char* signal_name(int sig) {
  for (const auto& s : kStopSignals)
    if (s.number == sig) return s.name;
  return "a signal";
}

int stopped_by_signal() {
  std::fprintf(stderr, "vexo-sim: stopped by %s\n", signal_name(g_signal));
  return exit_status::kSignal + g_signal;
}

// Descriptors 0, 1 and 2 are held open, on /dev/null when the tool was
// started without them, so that no file the tool opens (the trace, the
// tree) takes their place and receives the console's bytes.
bool hold_standard_descriptors() {
  for (int fd = 0; fd <= 2; ++fd) {
    if (::fcntl(fd, F_GETFD) >= 0 || errno != EBADF) continue;
    const int got = ::open("/dev/null", O_RDWR);
    if (got != fd) return false;
  }
  return true;
}

// Runs the machine to its end; the exit status. `demo` is set to the demo
// tree's path once one is laid out, so that it is removed whatever happens.
int run(ToolCommand& cmd, std::string& demo, RecordRun& rr, int wake_fd) {
  if (!cmd.replay_path.empty())
    if (auto status = start_replay(cmd, rr)) return *status;
  Options& o = cmd.options;
  o.console.input_fd = o.replay ? -1 : 0;
  o.console.output_fd = 1;
  o.console.terminal = isatty(1);
  o.console.input_terminal = isatty(0);
  o.console.wake_fd = wake_fd;
  // For the tests of the exception boundary only: the handler of the call
  // named here throws.
  if (const char* name = std::getenv("VEXO_SIM_THROW_IN"))
    if (const CallInfo* info = call_by_name(name)) o.throw_in = info->num;
  if (!cmd.trace_path.empty()) {
    o.trace = cmd.trace_path == "-" ? stderr : std::fopen(cmd.trace_path.c_str(), "w");
    if (!o.trace) {
      std::fprintf(stderr, "vexo-sim: %s: %s\n", shown_host_name(cmd.trace_path).c_str(), std::strerror(errno));
      return exit_status::kUsage;
    }
  }
  if (!cmd.record_path.empty())
    if (auto status = start_record(cmd, rr)) return *status;
  if (o.files.root.empty() && !o.replay) {
    std::string error;
    demo = make_demo_tree(error);
    if (demo.empty()) {
      std::fprintf(stderr, "vexo-sim: cannot lay out the demo tree: %s\n", shown_host_name(error).c_str());
      return exit_status::kInternal;
    }
    o.files.root = demo;
  }
  if (g_signal) return stopped_by_signal();

  Cpu::set_default_engine(cmd.engine);
  if (!cmd.coverage_path.empty()) {
    std::string error;
    if (!Coverage::open(cmd.coverage_path, &error)) {
      std::fprintf(stderr, "vexo-sim: --coverage: %s\n", shown_host_name(error).c_str());
      return exit_status::kUsage;
    }
  }
  // Under a debugger the engine is dynarmic: breakpoints are substituted
  // at its instruction fetch, and watched pages can leave its direct path.
  if (cmd.gdb) {
    if (cmd.engine != Engine::kDynarmic && cmd.engine_given)
      std::fprintf(stderr, "vexo-sim: gdb: the debugger runs the guest on dynarmic\n");
    Cpu::set_default_engine(Engine::kDynarmic);
  }
  Machine m(o);
  if (std::string e = m.load_file(cmd.elf); !e.empty()) {
    std::fprintf(stderr, "vexo-sim: %s: %s\n", shown_host_name(cmd.elf).c_str(), e.c_str());
    return exit_status::kBadElf;
  }
  g_machine.store(&m);
  if (g_signal) m.interrupt();
  const RunResult r =
      cmd.gdb ? debug::run_with_debugger(m, *cmd.gdb, stderr, size_t(cmd.history_mib) << 20, {wake_fd, &g_signal})
              : m.run();
  g_machine.store(nullptr);
  // What the host prints next (its prompt, the lines below) starts on a
  // line of its own. After a power-off the terminal's echo of the line
  // that asked for it already ended the line.
  if (r.stop != Stop::kPowerOff) m.console().finish_line();
  for (const auto& [num, u] : m.unknown_calls())
    std::fprintf(stderr, "vexo-sim: unknown call %" PRIu64 " came %" PRIu64 " time%s (first at pc %#" PRIx64 ")\n", num,
                 u.count, u.count == 1 ? "" : "s", u.first_pc);
  if (const uint64_t n = m.other_unknown_calls())
    std::fprintf(stderr, "vexo-sim: %" PRIu64 " more call%s of further unknown numbers\n", n, n == 1 ? "" : "s");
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
    case Stop::kOutputFailed:
      std::fprintf(stderr, "vexo-sim: %s\n", r.message.c_str());
      return exit_status::kOutput;
    case Stop::kInterrupted:
      return stopped_by_signal();
    case Stop::kReturned:
    case Stop::kError:
    case Stop::kPaused:
      break;
  }
  std::fprintf(stderr, "vexo-sim: %s\n", r.message.empty() ? "model error" : r.message.c_str());
  // An error that names its status: the debugger's place to listen refused.
  return r.stop == Stop::kError && r.status ? r.status : exit_status::kInternal;
}

}  // namespace

int main(int argc, char** argv) {
  if (!hold_standard_descriptors()) return exit_status::kInternal;
  const int wake_fd = install_signal_handlers();
  if (wake_fd < 0) {
    std::fprintf(stderr, "vexo-sim: model error: cannot make the wake pipe: %s\n", std::strerror(errno));
    return exit_status::kInternal;
  }
  ToolCommand cmd;
  if (auto status = parse_command_line(argc, argv, cmd)) return *status;
  std::string demo;
  RecordRun rr;
  int status;
  // Nothing the model throws (an allocation, the engine's reservation of
  // guest memory) leaves the tool as an abort: it is one line and status 5.
  try {
    status = run(cmd, demo, rr, wake_fd);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "vexo-sim: model error: %s\n", e.what());
    status = exit_status::kInternal;
  } catch (...) {
    std::fprintf(stderr, "vexo-sim: model error\n");
    status = exit_status::kInternal;
  }
  // The trace's last lines are written here; losing them is a failed trace
  // write like any other (unless the run already ended for another fault).
  std::FILE* trace = cmd.options.trace;
  if (trace && trace != stderr) {
    errno = 0;
    if ((std::fclose(trace) != 0) && status == exit_status::kOk) {
      std::fprintf(stderr, "vexo-sim: trace: %s\n", std::strerror(errno));
      status = exit_status::kOutput;
    }
  }
  if (rr.file) std::fclose(rr.file);
  if (!cmd.coverage_path.empty()) Coverage::close(cmd.coverage_path);
  if (!demo.empty()) remove_tree(demo);
  // Everything the tool owes the world is done. The process ends here, not
  // through the static destructors, which would wait for the tiered
  // engine's background thread to finish building dynarmic for nothing.
  std::fflush(nullptr);
  std::_Exit(status);
}
