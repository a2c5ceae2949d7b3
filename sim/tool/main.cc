// vexo-sim: runs a VEXO program (the shell) in the kernel model.
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cinttypes>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <functional>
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
  // The record is written to `temp`, beside `target`, and renamed onto it
  // once its end is written: a run refused or killed leaves the file it
  // names as it was.
  std::string target, temp;
  std::optional<Recording> recording;
  std::unique_ptr<Replayer> replayer;
};

// The path a file is known by once links are resolved: a file that does
// not exist yet by its resolved directory.
std::string resolved_path(const std::string& path) {
  char real[PATH_MAX];
  if (realpath(path.c_str(), real)) return real;
  const size_t slash = path.rfind('/');
  const std::string dir = slash == std::string::npos ? "." : slash == 0 ? "/" : path.substr(0, slash);
  if (!realpath(dir.c_str(), real)) return path;
  return std::string(real) + "/" + (slash == std::string::npos ? path : path.substr(slash + 1));
}

// The files a run reads and writes: an output may not be an input, nor
// another output (the same inode, or the same resolved path for one that
// does not exist yet).
struct NamedFile {
  const char* role;  // "--trace", "the ELF", ...
  std::string path, resolved;
  bool exists = false, regular = false;
  dev_t dev = 0;
  ino_t ino = 0;
};

NamedFile named_file(const char* role, const std::string& path) {
  NamedFile f{role, path, resolved_path(path)};
  struct stat st;
  if (::stat(path.c_str(), &st) == 0) {
    f.exists = true;
    f.regular = S_ISREG(st.st_mode);
    f.dev = st.st_dev;
    f.ino = st.st_ino;
  }
  return f;
}

bool same_file(const NamedFile& a, const NamedFile& b) {
  return (a.exists && b.exists && a.dev == b.dev && a.ino == b.ino) || a.resolved == b.resolved;
}

// One line and exit status 1 when an output is an input or another
// output, or the record would replace something that is not a file.
std::optional<int> check_outputs(const ToolCommand& cmd) {
  std::vector<NamedFile> inputs{named_file("the ELF", cmd.elf)};
  if (!cmd.replay_path.empty()) inputs.push_back(named_file("the record", cmd.replay_path));
  std::vector<NamedFile> outputs;
  if (!cmd.record_path.empty()) outputs.push_back(named_file("--record", cmd.record_path));
  if (!cmd.trace_path.empty() && cmd.trace_path != "-") outputs.push_back(named_file("--trace", cmd.trace_path));
  if (!cmd.coverage_path.empty()) outputs.push_back(named_file("--coverage", cmd.coverage_path));
  for (size_t i = 0; i < outputs.size(); ++i) {
    const NamedFile& o = outputs[i];
    auto refuse = [&](const char* what) {
      std::fprintf(stderr, "vexo-sim: %s %s: %s\n", o.role, shown_host_name(o.path).c_str(), what);
      return exit_status::kUsage;
    };
    for (const NamedFile& in : inputs)
      if (same_file(o, in)) return refuse(("the same file as " + std::string(in.role)).c_str());
    for (size_t j = 0; j < i; ++j)
      if (same_file(o, outputs[j])) return refuse(("the same file as " + std::string(outputs[j].role)).c_str());
    if (o.role == std::string_view("--record") && o.exists && !o.regular) return refuse("not a regular file");
  }
  return std::nullopt;
}

// --record: the record's header, and the temporary file it goes to. An
// exit status when that cannot be made. `image` is the ELF as loaded,
// `engine` the one the run is on.
std::optional<int> start_record(ToolCommand& cmd, RecordRun& rr, const std::vector<uint8_t>& image, Engine engine) {
  RecordHeader h;
  h.elf_path = resolved_path(cmd.elf);
  h.elf_digest = sha256(image.data(), image.size());
  h.engine = engine_name(engine);
  h.words = cmd.run_words;
  h.argv = cmd.options.argv;
  rr.target = resolved_path(cmd.record_path);
  std::string temp = rr.target + ".partial-XXXXXX";
  const int fd = ::mkstemp(temp.data());
  if (fd < 0) {
    std::fprintf(stderr, "vexo-sim: %s: %s\n", shown_host_name(cmd.record_path).c_str(), std::strerror(errno));
    return exit_status::kUsage;
  }
  rr.temp = temp;
  // The mode a file made by open() would have.
  const mode_t mask = ::umask(0);
  ::umask(mask);
  (void)::fchmod(fd, 0666 & ~mask);
  rr.file = ::fdopen(fd, "wb");
  if (!rr.file) {
    ::close(fd);
    return exit_status::kInternal;
  }
  rr.recorder = std::make_unique<Recorder>(h, rr.file);
  cmd.options.record = rr.recorder.get();
  return std::nullopt;
}

// The record's end is written: the file goes in place of the one named.
bool commit_record(RecordRun& rr) {
  const bool synced = ::fsync(::fileno(rr.file)) == 0;
  const bool closed = std::fclose(rr.file) == 0;
  rr.file = nullptr;
  if (!synced || !closed || ::rename(rr.temp.c_str(), rr.target.c_str()) != 0) return false;
  rr.temp.clear();
  return true;
}

// A record whose end was not written is not kept.
void discard_record(RecordRun& rr) {
  if (rr.file) std::fclose(rr.file);
  rr.file = nullptr;
  if (!rr.temp.empty()) ::unlink(rr.temp.c_str());
  rr.temp.clear();
}

// --replay: the command becomes the recorded one, its ELF checked against
// the recorded digest, the engine the one VEXO_ENGINE names, else the
// recorded one. An exit status when the record or the ELF is refused;
// exit_status::kSignal, with nothing printed, when a signal came while
// the record was read.
std::optional<int> start_replay(ToolCommand& cmd, RecordRun& rr, const std::function<bool()>& interrupted) {
  std::string error;
  const std::string shown = shown_host_name(cmd.replay_path);
  rr.recording = Recording::load(cmd.replay_path, error, interrupted);
  if (!rr.recording) {
    if (interrupted()) return exit_status::kSignal;
    std::fprintf(stderr, "vexo-sim: %s: %s\n", shown.c_str(), shown_host_name(error).c_str());
    return exit_status::kReplay;
  }
  const RecordHeader& h = rr.recording->header;
  ToolCommand run;
  const std::string elf = cmd.elf.empty() ? h.elf_path : cmd.elf;
  if (parse_recorded_command(h.words, elf, h.argv, run) || !run.replay_path.empty() || !run.record_path.empty()) {
    std::fprintf(stderr, "vexo-sim: %s: the recorded command line is refused\n", shown.c_str());
    return exit_status::kReplay;
  }
  const std::optional<Engine> recorded = engine_from_name(h.engine.c_str());
  if (!recorded) {
    std::fprintf(stderr, "vexo-sim: %s: the recorded engine '%s' is unknown\n", shown.c_str(),
                 shown_host_name(h.engine).c_str());
    return exit_status::kReplay;
  }
  std::vector<uint8_t> image;
  if (std::string e = read_elf_file(elf, image); !e.empty()) {
    // A record copied to another place or machine names a path of the
    // host it was made on: the ELF is then named after the record.
    if (cmd.elf.empty())
      std::fprintf(stderr,
                   "vexo-sim: replay: the recorded ELF %s: %s (name the ELF after the record: --replay %s ELF)\n",
                   shown_host_name(elf).c_str(), e.c_str(), shown.c_str());
    else
      std::fprintf(stderr, "vexo-sim: %s: %s\n", shown_host_name(elf).c_str(), e.c_str());
    return exit_status::kBadElf;
  }
  if (const Digest d = sha256(image.data(), image.size()); d != h.elf_digest) {
    std::fprintf(stderr, "vexo-sim: replay: %s is not the recorded ELF (SHA-256 %s, recorded %s)\n",
                 shown_host_name(elf).c_str(), hex(d).c_str(), hex(h.elf_digest).c_str());
    return exit_status::kReplay;
  }
  // The environment names the engine of this process, whatever the record
  // says (a record replays on every engine).
  const std::optional<Engine> env = engine_from_name(std::getenv("VEXO_ENGINE"));
  run.engine = env ? *env : *recorded;
  run.engine_given = env.has_value();
  run.trace_path = cmd.trace_path;
  run.replay_path = cmd.replay_path;
  run.gdb = cmd.gdb;
  run.history_mib = cmd.history_mib;
  run.goto_insn = cmd.goto_insn;
  rr.replayer = std::make_unique<Replayer>(*rr.recording);
  run.options.replay = rr.replayer.get();
  // A run the host ended between calls stops at the recorded count again.
  if (const uint64_t b = rr.replayer->budget(); b && (run.options.max_insns == 0 || b < run.options.max_insns))
    run.options.max_insns = b;
  cmd = std::move(run);
  return std::nullopt;
}

// The engine a run is on: the debugger drives dynarmic, coverage needs
// Unicorn's block hook (the tiered engine then stays on Unicorn).
Engine engine_of_run(const ToolCommand& cmd) {
  const char* dir = std::getenv("VEXO_COVERAGE_DIR");
  if (!cmd.coverage_path.empty() || (dir && *dir)) return Engine::kUnicorn;
  return cmd.gdb ? Engine::kDynarmic : cmd.engine;
}

// The outputs, once nothing refuses the run: the record's temporary file,
// the trace (made, not emptied, until the coverage file is made too) and
// the coverage file. An exit status, with what was made removed, when one
// cannot be made.
std::optional<int> open_outputs(ToolCommand& cmd, RecordRun& rr, const std::vector<uint8_t>& image) {
  Options& o = cmd.options;
  if (!cmd.record_path.empty())
    if (auto status = start_record(cmd, rr, image, engine_of_run(cmd))) return status;
  int trace_fd = -1;
  bool trace_made = false;
  if (!cmd.trace_path.empty() && cmd.trace_path != "-") {
    struct stat st;
    trace_made = ::stat(cmd.trace_path.c_str(), &st) != 0;
    trace_fd = ::open(cmd.trace_path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0666);
    if (trace_fd < 0) {
      std::fprintf(stderr, "vexo-sim: %s: %s\n", shown_host_name(cmd.trace_path).c_str(), std::strerror(errno));
      discard_record(rr);
      return exit_status::kUsage;
    }
  }
  if (!cmd.coverage_path.empty()) {
    std::string error;
    if (!Coverage::open(cmd.coverage_path, &error)) {
      std::fprintf(stderr, "vexo-sim: --coverage: %s\n", shown_host_name(error).c_str());
      if (trace_fd >= 0) ::close(trace_fd);
      if (trace_made) ::unlink(cmd.trace_path.c_str());
      discard_record(rr);
      return exit_status::kUsage;
    }
  }
  if (cmd.trace_path == "-") o.trace = stderr;
  if (trace_fd >= 0) {
    // Emptied now, as opening it for writing would have (a device is not).
    struct stat st;
    const bool regular = ::fstat(trace_fd, &st) == 0 && S_ISREG(st.st_mode);
    if ((regular && ::ftruncate(trace_fd, 0) != 0) || !(o.trace = ::fdopen(trace_fd, "w"))) {
      std::fprintf(stderr, "vexo-sim: %s: %s\n", shown_host_name(cmd.trace_path).c_str(), std::strerror(errno));
      ::close(trace_fd);
      discard_record(rr);
      return exit_status::kUsage;
    }
  }
  return std::nullopt;
}

// The signals that end a run, each reported with its name and status
// 128 + its number: every one whose default action ends the process and
// that comes from outside it (the real-time ones too, install_signal_
// handlers), so that no such ending leaves the demo tree behind. Not
// taken: the faults an instruction of the tool's own raises (SIGSEGV,
// SIGBUS, SIGILL, SIGFPE, SIGTRAP, SIGSYS) and SIGABRT, which must end it
// where they arise (dynarmic takes SIGSEGV and SIGBUS for its direct guest
// accesses), and SIGKILL, which cannot be caught: the tree it leaves goes
// at the end of the next run on a demo tree (sweep_stale_demo_trees).
constexpr struct {
  int number;
  const char* name;
} kStopSignals[] = {
    {SIGHUP, "SIGHUP"},       {SIGINT, "SIGINT"},   {SIGQUIT, "SIGQUIT"}, {SIGUSR1, "SIGUSR1"},
    {SIGUSR2, "SIGUSR2"},     {SIGPIPE, "SIGPIPE"}, {SIGALRM, "SIGALRM"}, {SIGTERM, "SIGTERM"},
    {SIGSTKFLT, "SIGSTKFLT"}, {SIGXCPU, "SIGXCPU"}, {SIGXFSZ, "SIGXFSZ"}, {SIGVTALRM, "SIGVTALRM"},
    {SIGPROF, "SIGPROF"},     {SIGIO, "SIGIO"},     {SIGPWR, "SIGPWR"},
};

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
  for (int sig = SIGRTMIN; sig <= SIGRTMAX; ++sig) sigaddset(&sa.sa_mask, sig);
  for (const auto& s : kStopSignals) ::sigaction(s.number, &sa, nullptr);
  for (int sig = SIGRTMIN; sig <= SIGRTMAX; ++sig) ::sigaction(sig, &sa, nullptr);
  return p[0];
}

// SIGINT, or SIGRTMIN+3 for a real-time one, as kill -l names them.
std::string signal_name(int sig) {
  for (const auto& s : kStopSignals)
    if (s.number == sig) return s.name;
  if (sig >= SIGRTMIN && sig <= SIGRTMAX) return "SIGRTMIN+" + std::to_string(sig - SIGRTMIN);
  return "signal " + std::to_string(sig);
}

// The signal that came, or for a replay stopped where its recorded run
// was, the recorded one.
int stopped_by_signal(int sig = g_signal) {
  std::fprintf(stderr, "vexo-sim: stopped by %s\n", signal_name(sig).c_str());
  return exit_status::kSignal + sig;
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

// Runs the machine to its end; the exit status. `demo` holds the demo tree
// once one is laid out, so that it is removed whatever happens.
int run(ToolCommand& cmd, DemoTree& demo, RecordRun& rr, int wake_fd) {
  if (!cmd.replay_path.empty())
    if (auto status = start_replay(cmd, rr, [] { return g_signal != 0; }))
      return *status == exit_status::kSignal ? stopped_by_signal() : *status;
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
  // Everything that can refuse the run does so before any output is made.
  std::vector<uint8_t> image;
  {
    ElfSegment seg;
    std::string e = read_elf_file(cmd.elf, image);
    if (e.empty()) e = check_elf(image, seg);
    if (!e.empty()) {
      std::fprintf(stderr, "vexo-sim: %s: %s\n", shown_host_name(cmd.elf).c_str(), e.c_str());
      return exit_status::kBadElf;
    }
  }
  if (auto status = check_outputs(cmd)) return *status;
  if (o.files.root.empty() && !o.replay) {
    std::string error;
    if (!demo.make(error)) {
      if (g_signal) return stopped_by_signal();
      std::fprintf(stderr, "vexo-sim: cannot lay out the demo tree: %s\n", shown_host_name(error).c_str());
      return exit_status::kInternal;
    }
    o.files.root = demo.root();
    // Its contents are laid out when the guest first looks at files.
    o.files.fill = [&demo] {
      std::string error;
      if (demo.fill(error)) return true;
      std::fprintf(stderr, "vexo-sim: %s\n", shown_host_name(error).c_str());
      return false;
    };
  }
  if (auto status = open_outputs(cmd, rr, image)) return *status;
  if (g_signal) return stopped_by_signal();

  // For the tests of the engine's choice only: the engine the run is on.
  if (std::getenv("VEXO_SIM_SHOW_ENGINE"))
    std::fprintf(stderr, "vexo-sim: engine %s\n", engine_name(engine_of_run(cmd)));
  Cpu::set_default_engine(cmd.engine);
  // Under a debugger the engine is dynarmic: breakpoints are substituted
  // at its instruction fetch, and watched pages can leave its direct path.
  if (cmd.gdb) {
    if (cmd.engine != Engine::kDynarmic && cmd.engine_given)
      std::fprintf(stderr, "vexo-sim: gdb: the debugger runs the guest on dynarmic\n");
    Cpu::set_default_engine(Engine::kDynarmic);
  }
  Machine m(o);
  if (std::string e = m.load(image); !e.empty()) {
    std::fprintf(stderr, "vexo-sim: %s: %s\n", shown_host_name(cmd.elf).c_str(), e.c_str());
    return exit_status::kBadElf;
  }
  // A run the host stopped before its first instruction stops so again.
  if (rr.replayer) {
    const RecordEnd& e = rr.recording->end;
    if (e.stop == Stop::kInterrupted && e.calls == 0 && e.insns == 0) m.interrupt();
  }
  g_machine.store(&m);
  if (g_signal) m.interrupt();
  RunResult r = cmd.gdb ? debug::run_with_debugger(m, *cmd.gdb, stderr, size_t(cmd.history_mib) << 20,
                                                   {wake_fd, &g_signal}, cmd.goto_insn)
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
  if (rr.recorder) {
    // An interrupted run's record keeps the signal, so that its replay
    // ends with the same status.
    RunResult ended = r;
    if (ended.stop == Stop::kInterrupted) ended.status = g_signal;
    if (!rr.recorder->finish(ended, m.insns()) || !commit_record(rr)) {
      std::fprintf(stderr, "vexo-sim: %s: the record could not be written\n", shown_host_name(cmd.record_path).c_str());
      return exit_status::kInternal;
    }
  }
  if (rr.replayer)
    if (std::string d = rr.replayer->finish(r, m.insns()); !d.empty()) {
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
      return stopped_by_signal(g_signal || !rr.replayer ? g_signal : r.status);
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
  DemoTree demo;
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
  discard_record(rr);
  if (!cmd.coverage_path.empty()) Coverage::close(cmd.coverage_path);
  demo.remove();
  // The trees of earlier runs that ended without removing theirs (SIGKILL)
  // go at the end of a run on a demo tree, not before its first prompt:
  // listing a TMPDIR of a thousand entries took half a millisecond.
  if (cmd.options.files.fill) sweep_stale_demo_trees();
  // Everything the tool owes the world is done. The process ends here, not
  // through the static destructors, which would wait for the tiered
  // engine's background thread to finish building dynarmic for nothing.
  std::fflush(nullptr);
  std::_Exit(status);
}
