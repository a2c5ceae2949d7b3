// vexo-sim: runs a VEXO program (the shell) in the kernel model.
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <string>

#include "sim/kernel/machine.h"
#include "sim/services/sandbox.h"
#include "sim/tool/demo_tree.h"
#include "sim/tool/options.h"

using namespace vexo;

namespace {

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
int run(ToolCommand& cmd, std::string& demo, int wake_fd) {
  Options& o = cmd.options;
  o.console.input_fd = 0;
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
  if (o.files.root.empty()) {
    std::string error;
    demo = make_demo_tree(error);
    if (demo.empty()) {
      std::fprintf(stderr, "vexo-sim: cannot lay out the demo tree: %s\n", shown_host_name(error).c_str());
      return exit_status::kInternal;
    }
    o.files.root = demo;
  }
  if (g_signal) return stopped_by_signal();

  Machine m(o);
  if (std::string e = m.load_file(cmd.elf); !e.empty()) {
    std::fprintf(stderr, "vexo-sim: %s: %s\n", shown_host_name(cmd.elf).c_str(), e.c_str());
    return exit_status::kBadElf;
  }
  g_machine.store(&m);
  if (g_signal) m.interrupt();
  const RunResult r = m.run();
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
      break;
  }
  std::fprintf(stderr, "vexo-sim: %s\n", r.message.empty() ? "model error" : r.message.c_str());
  return exit_status::kInternal;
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
  int status;
  // Nothing the model throws (an allocation, the engine's reservation of
  // guest memory) leaves the tool as an abort: it is one line and status 5.
  try {
    status = run(cmd, demo, wake_fd);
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
  if (!demo.empty()) remove_tree(demo);
  return status;
}
