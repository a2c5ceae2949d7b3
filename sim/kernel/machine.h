// The kernel model's run loop: one guest process on one CPU engine, with
// the kernel's services around it. A Machine owns the engine, the guest
// memory, the process and the services, builds each service with only what
// it uses, loads the shell's ELF, runs it, and sends each trap through the
// dispatcher (sim/kernel/dispatch.h).
#pragma once
#include <array>
#include <atomic>
#include <cstdint>
#include <cstdio>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "sim/base/guest_memory.h"
#include "sim/base/layout.h"
#include "sim/base/run_control.h"
#include "sim/engine/cpu.h"
#include "sim/kernel/call_table.h"
#include "sim/kernel/dispatch.h"
#include "sim/kernel/process.h"
#include "sim/kernel/snapshot.h"
#include "sim/services/console.h"
#include "sim/services/cpu_roles.h"
#include "sim/services/det.h"
#include "sim/services/files.h"
#include "sim/services/memory_calls.h"
#include "sim/services/system.h"

namespace vexo {

class Machine;

// A debugger's view of the run (sim/debug/machine_target.h). The machine
// calls it only while one is set, so that a run without a debugger has no
// check of its own; each call is on a path that is slow already (a
// translation's fetch, an exception, a slow-path access, a console wait).
class RunMonitor {
 public:
  virtual ~RunMonitor() = default;
  // The word the engine is to translate at `addr` in place of `insn`.
  virtual uint32_t fetched(uint64_t addr, uint32_t insn) = 0;
  // A breakpoint exception at `pc`: true when it is the monitor's own
  // trap, and the run pauses before that instruction.
  virtual bool owns_break(uint64_t pc) = 0;
  // A guest access through the slow path, before it is made: true pauses
  // the run with the PC on the instruction and the access not made.
  virtual bool stops_access(uint64_t addr, size_t n, bool write) = 0;
  // Before a console read that would block on `fd`: true once input is
  // there, false when the debugger interrupted (the run pauses and the
  // read is made when it resumes).
  virtual bool wait_input(int fd) = 0;
};

// What kind of guest fault ended a run with Stop::kFault.
enum class FaultKind : uint8_t { kNone, kAccess, kUndefined, kBreakpoint };

enum class ClockSource { kVirtual, kHost };

struct Options {
  std::vector<std::string> argv{"sh"};  // the guest's argument vector
  uint64_t max_insns = 0;               // instruction budget; 0 for none
  ClockSource clock = ClockSource::kVirtual;
  uint64_t seed = 1;  // seeds the det jitter and the random devices
  std::vector<Injection> injections;
  bool keep_trace = false;     // keep TraceRecords in memory (tests, bench)
  bool quiet = false;          // no diagnostics on standard error (fuzzing)
  std::FILE* trace = nullptr;  // JSON lines, one per trap, when set
  // Called before each call is answered; when it returns true it has
  // answered the call itself with `ret` (fuzzing the kernel's results).
  std::function<bool(Machine&, const Call&, int64_t& ret)> answer;
  // For tests of the exception boundary: the handler of the call with this
  // number throws, and the run ends with Stop::kError.
  std::optional<uint64_t> throw_in;
  // Record the run's calls, or answer them from a record
  // (sim/kernel/record.h); neither is owned here.
  Recorder* record = nullptr;
  Replayer* replay = nullptr;
  ConsoleOptions console;
  FileOptions files;
  DetOptions det;
  CpuOptions cpus;
};

struct RunResult {
  Stop stop = Stop::kError;
  int status = 0;       // the guest's exit status (kExit)
  std::string message;  // what happened, for kFault / kBudget / kError
};

// Exit statuses of vexo-sim.
namespace exit_status {
inline constexpr int kOk = 0;         // power-off or end of input
inline constexpr int kUsage = 1;      // bad command line
inline constexpr int kBadElf = 2;     // executable refused
inline constexpr int kFault = 3;      // guest CPU fault
inline constexpr int kBudget = 4;     // instruction budget exhausted
inline constexpr int kInternal = 5;   // model error
inline constexpr int kGuestExit = 6;  // the guest called _exit with a non-zero status
inline constexpr int kReplay = 8;     // --replay refused the record or the ELF, or the run left the record
inline constexpr int kOutput = 7;     // standard output or the trace could not be written
inline constexpr int kSignal = 128;   // plus the number of the signal that stopped the run
}  // namespace exit_status

class Machine final : public CpuHost, public Stopper, public Clock, public CodeCache, public InputWait {
 public:
  // The address space (sim/base/layout.h).
  static constexpr uint64_t kStackTop = address_space::kStackTop;
  static constexpr uint64_t kStackSize = address_space::kStackSize;
  static constexpr uint64_t kMmapBase = address_space::kMmapBase;
  static constexpr uint64_t kMmapEnd = address_space::kMmapEnd;
  static constexpr uint64_t kBrkMax = address_space::kBrkMax;
  static constexpr uint64_t kReturnAddress = address_space::kReturnAddress;

  explicit Machine(Options options = {});
  ~Machine() override;

  // Loads and checks the executable; empty on success, else one line that
  // names what is wrong (an argument vector too large for the initial
  // stack among them). Lays out the initial stack.
  std::string load(const std::vector<uint8_t>& image);
  std::string load_file(const std::string& path);

  // Runs the guest from where it stands until it stops.
  RunResult run();
  // Enters the guest function at `entry` with x0..x7 = args (other general
  // registers hold `fill`), and runs until it returns or stops otherwise.
  RunResult call(uint64_t entry, const std::array<uint64_t, 8>& args, uint64_t fill = 0);
  // Answers one call as a trap would (for the fuzzer and unit tests).
  int64_t syscall(const Call& c);

  // A symbol of the loaded ELF's symbol table, or of the image given to
  // set_symbols (the same program with its symbols, when the loaded one
  // was stripped).
  std::optional<uint64_t> symbol(std::string_view name) const;
  void set_symbols(std::vector<uint8_t> image) { symbols_ = std::move(image); }
  uint64_t entry() const { return entry_; }
  uint64_t reg(int i) const { return cpu_->reg(i); }
  uint64_t pc() const { return cpu_->pc(); }
  uint64_t segment_base() const { return seg_base_; }
  uint64_t segment_end() const { return seg_end_; }
  // Where the segment's bytes start in the loaded file.
  uint64_t segment_offset() const { return seg_offset_; }
  int64_t pid() const { return process_->pid(); }
  uint64_t break_base() const { return process_->break_base(); }

  // The virtual counter CNTVCT_EL0 as the guest reads it: one count per
  // retired guest instruction, or host nanoseconds with ClockSource::kHost.
  uint64_t now() const override;
  uint64_t insns() const;

  // Stopper: ends the run after the current call (power-off, _exit, end of
  // input, a fault, a model error).
  void stop(Stop why, int status = 0) override;
  void stop_with(Stop why, std::string message) override;
  void fault(std::string message) { stop_with(Stop::kFault, std::move(message)); }
  // Asks the run to end (Stop::kInterrupted) as soon as it can, from a
  // signal handler: async-signal-safe, it only sets a flag and asks the
  // engine to halt. A run started later ends at once.
  void interrupt();
  // Call numbers the dispatch table does not know, as the run met them.
  const std::map<uint64_t, UnknownCall>& unknown_calls() const { return dispatch_->unknown_calls(); }
  uint64_t other_unknown_calls() const { return dispatch_->other_unknown_calls(); }

  // CodeCache
  void invalidate_code(GuestAddr addr, uint64_t len) override { cpu_->invalidate(addr.v, len); }

  GuestMemory& mem() { return *mem_; }
  Console& console() { return *console_; }
  FileTree& files() { return *files_; }
  DetPipeline& det() { return *det_; }
  CpuRoles& cpus() { return *cpus_; }
  const Options& options() const { return opts_; }
  const std::vector<TraceRecord>& trace() const { return dispatch_->trace(); }
  void clear_trace() { dispatch_->clear_trace(); }

  // The debugger's hooks. run_debug() runs until the guest stops (the
  // result), or until the monitor pauses it or `until` instructions have
  // retired (nullopt); with `step`, one instruction only.
  void set_monitor(RunMonitor* m) { monitor_ = m; }
  std::optional<RunResult> run_debug(uint64_t until, bool step);
  FaultKind fault_kind() const { return fault_kind_; }
  Cpu& cpu() { return *cpu_; }
  Dispatcher& dispatcher() { return *dispatch_; }
  // A console read the debugger interrupted is waiting to be made: the
  // machine is inside a call, where no snapshot can be taken.
  bool in_pending_read() const { return pending_read_.has_value(); }

  // CpuHost
  void on_svc(uint32_t imm) override;
  std::optional<uint64_t> on_counter_read() override;
  const std::atomic<bool>* stop_flag() const override { return &interrupted_; }
  void on_exception(uint64_t pc, const char* what) override;
  bool on_fetch(uint64_t addr, uint32_t& insn) override;
  bool on_slow_read(uint64_t addr, void* dst, size_t n) override;
  bool on_slow_write(uint64_t addr, const void* src, size_t n) override;

  // Snapshots (sim/kernel/snapshot.h), taken and restored between runs.
  // A snapshot belongs to this machine (or one built with the same options
  // and loaded with the same image); restoring it leaves the machine as it
  // was when it was taken, the pages changed since rewritten.
  // Against `base` (an earlier snapshot of this machine), unchanged pages
  // share its bytes: a chain of checkpoints costs the pages changed.
  Snapshot snapshot(const Snapshot* base = nullptr) const;
  void restore(const Snapshot& s);
  const RestoreStats& restore_stats() const { return restore_stats_; }
  // The run ends (Stop::kPaused) before the next call for which `at` is
  // true is answered, once: the guest stands on its svc with the count of
  // the instructions before it, so that a run from there (or from a
  // snapshot taken there) makes the call afresh.
  void pause_before(std::function<bool(const Call&)> at) { pause_before_ = std::move(at); }
  // The instruction budget of the runs to come (Options::max_insns), for a
  // machine restored for inputs of different sizes.
  void set_max_insns(uint64_t n) { opts_.max_insns = n; }

 private:
  RunResult run_until_stop();
  RunResult stopped_result();
  bool wait_input() override;
  std::optional<RunResult> run_debug_slice(uint64_t until, bool step);
  bool finish_pending_read();
  bool pause_access();
  bool data_fault(const char* access, uint64_t addr, size_t n, const char* why);

  Options opts_;
  std::unique_ptr<Cpu> cpu_;
  std::unique_ptr<GuestMemory> mem_;
  std::unique_ptr<Process> process_;
  std::unique_ptr<Console> console_;
  std::unique_ptr<FileTree> files_;
  std::unique_ptr<DetPipeline> det_;
  std::unique_ptr<CpuRoles> cpus_;
  std::unique_ptr<MemoryCalls> memory_;
  std::unique_ptr<System> system_;
  std::unique_ptr<Dispatcher> dispatch_;
  std::vector<uint8_t> image_;  // the loaded file
  std::vector<uint8_t> symbols_;
  uint64_t entry_ = 0, seg_base_ = 0, seg_end_ = 0, seg_filesz_ = 0, seg_offset_ = 0;
  bool stopped_ = false;
  bool fault_pc_pending_ = false;
  std::atomic<bool> interrupted_{false};
  static_assert(std::atomic<bool>::is_always_lock_free, "interrupt() is called from signal handlers");
  RunResult result_;
  uint64_t host_clock_base_ = 0;
  RunMonitor* monitor_ = nullptr;
  bool paused_ = false;
  FaultKind fault_kind_ = FaultKind::kNone;
  // A console read the debugger interrupted while it waited: answered
  // before the guest runs on.
  std::optional<Call> pending_read_;
  // Snapshots.
  std::function<bool(const Call&)> pause_before_;
  std::optional<uint64_t> paused_at_;  // the svc a pause stopped on
  RestoreStats restore_stats_;
};

}  // namespace vexo
