// The debugger's target over the kernel model's Machine: registers from the
// engine, memory through the machine's checked guest memory, and the run in
// slices between which the debugger's interrupt is looked at. Breakpoints
// are trap words the engine sees at translation only (the guest's data
// reads see its own bytes); watched pages lose their page-table entry, so
// that the engine's accesses there reach the machine's slow path, where a
// hit stops the run before the access.
#pragma once
#include <csignal>
#include <cstdio>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "sim/debug/history.h"
#include "sim/debug/server.h"
#include "sim/debug/target.h"
#include "sim/kernel/machine.h"

namespace vexo::debug {

// How the tool's signals reach the debugger's waits: `fd` (the tool's wake
// pipe, never drained) turns readable once a stopping signal came, and
// `signal` holds its number. Every wait of the stub and of the target
// looks at `fd`; the run then ends as interrupted (Stop::kInterrupted),
// and the debugger is told the program terminated with that signal.
struct HostStop {
  int fd = -1;
  const volatile sig_atomic_t* signal = nullptr;
};

class MachineTarget final : public DebugTarget, private RunMonitor {
 public:
  // Instructions between two looks at the debugger's interrupt while the
  // guest runs: a few milliseconds of guest code at full speed, and one
  // checkpoint interval of the history. Each slice ends exactly, its last
  // instructions run one at a time: at a quarter of a millisecond a slice,
  // that cost the guest a tenth of its speed.
  static constexpr uint64_t kSlice = uint64_t{1} << 22;
  // The same while watchpoints make the guest run one instruction at a time.
  static constexpr uint64_t kStepSlice = 4096;

  // The machine must have its program loaded. Watchpoints need an engine
  // that can go to its page table alone (Cpu::set_page_table_only): the
  // engine does while one is set, and goes back to its direct path after.
  // With a history budget (bytes), the run's past is kept and the target
  // can go back (sim/debug/history.h), a checkpoint every `interval`
  // instructions; 0 keeps none.
  explicit MachineTarget(Machine& machine, size_t history_budget = 0, uint64_t interval = History::kInterval);
  ~MachineTarget() override;

  bool read_register(unsigned regno, uint8_t* out) override;
  bool write_register(unsigned regno, const uint8_t* in) override;
  size_t read_memory(uint64_t addr, uint8_t* out, size_t len) override;
  bool write_memory(uint64_t addr, const uint8_t* in, size_t len) override;
  StopEvent resume(Resume kind, ResumeControl& control) override;
  bool insert_breakpoint(BreakKind kind, uint64_t addr) override;
  bool remove_breakpoint(BreakKind kind, uint64_t addr) override;
  bool insert_watchpoint(WatchKind kind, uint64_t addr, uint64_t len) override;
  bool remove_watchpoint(WatchKind kind, uint64_t addr, uint64_t len) override;
  bool supports_reverse() const override { return history_ != nullptr; }
  bool supports_call_catch() const override { return true; }
  bool set_call_catch(const CallCatch& c) override;
  void set_host_stop(HostStop stop) { host_stop_ = stop; }
  void detach() override;
  void kill() override { killed_ = true; }
  const ProcessView* process_view() const override { return &process_; }

  // How the run ended while the debugger held it (exit, power-off, a
  // budget or model error), if it did.
  const std::optional<RunResult>& ended() const { return ended_; }
  bool killed() const { return killed_; }
  const History* history() const { return history_.get(); }

  // For the `monitor` commands (sim/debug/monitor.h).
  std::optional<MonitorReply> monitor(std::string_view command, ResumeControl& control) override;
  Machine& machine() { return m_; }
  // The call trace from now on (null: off), and where it goes now.
  void set_trace(std::FILE* f);
  std::FILE* trace() const;
  // Where going to an instruction count got to.
  struct Arrival {
    enum class How {
      kThere,        // at exactly the count asked for
      kEnd,          // the run ends before it: stopped before the call that ends it, or the budget's last
      kEnded,        // the run ended on the way (`why`)
      kInterrupted,  // the debugger interrupted it, or a signal ended the run
      kRefused,      // not gone anywhere (`why`)
    };
    How how = How::kThere;
    std::string why;
  };
  // Goes to the stop with exactly `retired` instructions retired: back
  // through the checkpoints, forward through the past made again and on by
  // running the guest. Breakpoints are passed and watchpoints do not stop
  // it. `control`, when given, may interrupt a run forward.
  Arrival go_to(uint64_t retired, ResumeControl* control);

 private:
  // Ordered by address first: the watches an access can touch are found
  // from the lowest start it could have (sim/debug/machine_target.cc).
  struct Watch {
    uint64_t addr, len;
    WatchKind kind;
    bool operator<(const Watch& o) const {
      return addr != o.addr ? addr < o.addr : len != o.len ? len < o.len : kind < o.kind;
    }
  };

  // RunMonitor
  uint32_t fetched(uint64_t addr, uint32_t insn) override;
  bool owns_break(uint64_t pc) override;
  bool stops_access(uint64_t addr, size_t n, bool write) override;
  bool wait_input(int fd) override;

  StopEvent finished(const RunResult& r);
  // With `catching`, the run pauses at the entry of a caught call.
  std::optional<StopEvent> run_once(bool step, uint64_t until, bool catching = false);
  StopEvent resume_guest(Resume kind, ResumeControl& control);
  bool host_stopped() const;
  StopEvent end_by_signal();
  void restore_page(uint64_t page);
  void unwatch_all();
  StopEvent reverse_step();
  StopEvent reverse_continue();
  bool position(uint64_t target);
  std::optional<StopEvent> pass_stop();
  std::optional<RunResult> run_toward(uint64_t until);
  bool catches(uint64_t num) const;

  Machine& m_;
  MachineProcessView process_{m_};
  std::set<uint64_t> soft_, hard_;
  std::set<Watch> watches_;
  std::multiset<uint64_t> watch_lens_;  // their lengths, for the longest
  // Pages whose table entry is held null, each with the number of watches
  // on it: a watch inserted or removed touches only its own pages.
  std::map<uint64_t, uint32_t> hidden_;
  HostStop host_stop_;
  ResumeControl* control_ = nullptr;
  // The breakpoint a step or continue starts from: translated as the
  // guest's own instruction, so that it runs.
  std::optional<uint64_t> passing_;
  std::optional<StopEvent> pause_;  // why the monitor paused the run
  std::optional<RunResult> ended_;
  bool killed_ = false;
  std::unique_ptr<History> history_;
  // Going to an instruction count in the past: breakpoints are passed and
  // watchpoints do not stop the run.
  bool positioning_ = false;

  // Catching calls. The stops at one instruction count come in this order:
  // the return of the call before (its svc the instruction before), a
  // breakpoint or watchpoint, the entry of the call whose svc is next.
  // Going back finds the stops before the one the run stands on.
  enum class At : uint8_t { kReturn, kPoint, kEntry, kPlain };
  At here() const;
  CallCatch catch_;
  bool armed_ = false;  // the machine pauses before a caught call
  At at_ = At::kPlain;
  uint64_t at_pc_ = 0, at_insns_ = 0;  // where the last stop left the run
  // A caught call whose console read the debugger interrupted: its return
  // is the stop once the read is made.
  std::optional<uint64_t> returning_;
};

// Listens at `where` (saying where on `log`), waits for the debugger before
// the guest's first instruction, and serves it. Once it detaches or goes
// away, the guest runs on by itself. The run's result; a kill by the
// debugger ends the run as a power-off would.
// `history_budget` as for MachineTarget. With `start_at` N, the guest is
// first run to the stop just before its instruction N (the first is 1),
// or as near as the run goes (a line on `log` says where). A signal (`stop`) in any wait ends
// the run as Stop::kInterrupted; a place that cannot be listened on is
// Stop::kError with status exit_status::kUsage.
RunResult run_with_debugger(Machine& machine, const ListenAddress& where, std::FILE* log = stderr,
                            size_t history_budget = History::kDefaultBudget, HostStop stop = {},
                            std::optional<uint64_t> start_at = {});

}  // namespace vexo::debug
