// What the debugger stub asks of the machine. The stub turns the remote
// protocol into these few operations and nothing else; the machine does them
// with its own checked memory and its own engine, and the stub never sees
// either. A DebugTarget is used from one thread, the one that serves the
// connection, and every call returns only when its operation is done.
#pragma once
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "sim/debug/process_view.h"

namespace vexo::debug {

// Registers are numbered as GDB numbers them for AArch64 (the order of the
// target description and of the 'g' packet): x0..x30, sp, pc, cpsr, v0..v31,
// fpsr, fpcr. Values travel as the guest's little-endian bytes.
constexpr unsigned kRegX0 = 0;
constexpr unsigned kRegSp = 31;
constexpr unsigned kRegPc = 32;
constexpr unsigned kRegCpsr = 33;
constexpr unsigned kRegV0 = 34;
constexpr unsigned kRegFpsr = 66;
constexpr unsigned kRegFpcr = 67;
constexpr unsigned kRegisterCount = 68;
// One 'g' reply carries every register: 31 + 2 of 8 bytes, cpsr, fpsr and fpcr
// of 4, and 32 vectors of 16.
constexpr size_t kRegisterFileBytes = 33 * 8 + 3 * 4 + 32 * 16;

// The size in bytes of a register, 0 for a number that names none.
constexpr size_t register_size(unsigned regno) {
  if (regno <= kRegPc) return 8;
  if (regno == kRegCpsr || regno == kRegFpsr || regno == kRegFpcr) return 4;
  if (regno >= kRegV0 && regno < kRegV0 + 32) return 16;
  return 0;
}

// GDB's signal numbers, which are also the Linux ones for these.
enum class Signal : uint8_t { kHup = 1, kInt = 2, kQuit = 3, kIll = 4, kTrap = 5, kSegv = 11, kPipe = 13, kTerm = 15 };

enum class Resume { kContinue, kStep, kReverseContinue, kReverseStep };
enum class BreakKind { kSoftware, kHardware };
enum class WatchKind { kWrite, kRead, kAccess };

struct StopEvent {
  enum class Reason {
    kSoftwareBreak,  // stopped before executing an instruction at a Z0 address
    kHardwareBreak,  // the same for a Z1 address
    kWatch,          // an instruction's data access hit a watchpoint (watch_kind, address)
    kSignal,         // signal: kTrap after a step, kInt on an interrupt, kSegv/kIll on a guest fault
    kExited,         // the guest exited or powered off with exit_status
    kNoHistory,      // reverse execution reached the oldest recorded state
    kTerminated,     // a signal to the tool ended the run (signal)
    kCallEntry,      // a caught call's svc trapped, the call not yet answered (call)
    kCallReturn,     // a caught call answered, x0 its result, pc after the svc (call)
  };
  Reason reason = Reason::kSignal;
  Signal signal = Signal::kTrap;
  WatchKind watch_kind = WatchKind::kWrite;
  // For kWatch: a data address inside the watched range that the access
  // touched (GDB matches it against the ranges it asked for).
  uint64_t address = 0;
  int exit_status = 0;
  uint64_t call = 0;  // for kCallEntry and kCallReturn: the call's number (x8)

  static StopEvent trap() { return {}; }
  static StopEvent signalled(Signal s) { return {Reason::kSignal, s}; }
  static StopEvent breakpoint(BreakKind k) {
    return {k == BreakKind::kSoftware ? Reason::kSoftwareBreak : Reason::kHardwareBreak};
  }
  static StopEvent watch(WatchKind k, uint64_t addr) { return {Reason::kWatch, Signal::kTrap, k, addr}; }
  static StopEvent exited(int status) { return {Reason::kExited, Signal::kTrap, WatchKind::kWrite, 0, status}; }
  static StopEvent no_history() { return {Reason::kNoHistory}; }
  static StopEvent terminated(Signal s) { return {Reason::kTerminated, s}; }
  static StopEvent call_entry(uint64_t num) {
    return {Reason::kCallEntry, Signal::kTrap, WatchKind::kWrite, 0, 0, num};
  }
  static StopEvent call_return(uint64_t num) {
    return {Reason::kCallReturn, Signal::kTrap, WatchKind::kWrite, 0, 0, num};
  }
};

// Which calls stop the run (QCatchSyscalls): none, every one, or those
// whose number (x8 at the svc) is listed, a number the kernel does not
// know among them.
struct CallCatch {
  bool on = false;
  bool all = false;
  std::vector<uint64_t> numbers;  // sorted, each once; used when on and not all
};

// The stub's side of a running resume. The target calls interrupt_requested()
// while the guest runs: between slices of instructions (every few thousand
// instructions or every time the engine's run returns is plenty; a call only
// looks at bytes already received and never blocks) and while the guest
// waits for console input. A target that blocks in such a wait adds wake_fd()
// to the descriptors it waits on: it turns readable when the debugger sends
// anything, and interrupt_requested() then says whether that was an
// interrupt. After a true answer the target stops as soon as it can with
// Signal::kInt, leaving a console read to be retried when the guest resumes.
class ResumeControl {
 public:
  virtual ~ResumeControl() = default;
  virtual bool interrupt_requested() = 0;
  // -1 when the connection has no descriptor (a byte-string test).
  virtual int wake_fd() const = 0;
};

// What a `monitor` command (qRcmd) printed: lines of text, each ending in
// '\n'. When it was refused (`ok` false) the text is the one line that
// says why. `moved`: the guest now stands elsewhere (the stop it stands at).
struct MonitorReply {
  bool ok = true;
  std::string text;
  std::optional<StopEvent> moved;
};

class DebugTarget {
 public:
  virtual ~DebugTarget() = default;

  // out/in hold register_size(regno) bytes; regno is always a valid number.
  // False when the register cannot be read or written now.
  virtual bool read_register(unsigned regno, uint8_t* out) = 0;
  virtual bool write_register(unsigned regno, const uint8_t* in) = 0;

  // Guest memory, through the machine's checked accessors: the number of
  // leading bytes that could be read (0 when addr itself is not mapped),
  // never a host fault. A write is all or nothing. Debugger accesses do not
  // trigger watchpoints and read the guest's own bytes, not breakpoints.
  virtual size_t read_memory(uint64_t addr, uint8_t* out, size_t len) = 0;
  virtual bool write_memory(uint64_t addr, const uint8_t* in, size_t len) = 0;

  // Runs the guest (or steps it, or goes back) until it stops, and says why.
  // A stop at a breakpoint or watchpoint leaves the pc on the instruction
  // concerned, not yet executed (for a watchpoint, the access not yet made:
  // GDB steps over it with the watchpoint removed). A continue does not stop
  // at a breakpoint on the instruction it starts from. The reverse kinds are
  // only asked for when supports_reverse() is true.
  virtual StopEvent resume(Resume kind, ResumeControl& control) = 0;

  // Idempotent, as GDB may send a packet again: inserting a point that is
  // there, or removing one that is not, succeeds and changes nothing. A
  // watchpoint is named by (kind, addr, len), len above 0 and of any size.
  virtual bool insert_breakpoint(BreakKind kind, uint64_t addr) = 0;
  virtual bool remove_breakpoint(BreakKind kind, uint64_t addr) = 0;
  virtual bool insert_watchpoint(WatchKind kind, uint64_t addr, uint64_t len) = 0;
  virtual bool remove_watchpoint(WatchKind kind, uint64_t addr, uint64_t len) = 0;

  // Whether resume() can go back (advertised as ReverseStep+/ReverseContinue+).
  virtual bool supports_reverse() const = 0;

  // Catching calls (advertised as QCatchSyscalls+ when supported). With a
  // catch on, a continue (forward, backward, or through a replay) stops at
  // a caught call's entry and again at its return, each its own stop;
  // a single step runs an svc as any instruction and stops after it, as
  // GDB's own targets do. The catch replaces the one before it.
  virtual bool supports_call_catch() const { return false; }
  virtual bool set_call_catch(const CallCatch&) { return false; }

  // The debugger left ('D'): every breakpoint and watchpoint is gone and the
  // guest is to run on by itself once the session returns.
  virtual void detach() = 0;
  // The debugger ended the run ('k', vKill).
  virtual void kill() = 0;

  // A `monitor` command line, run while `control` may interrupt it (a
  // command that runs the guest stops on an interrupt). nullopt: the target
  // has no commands, and the packet is not served.
  virtual std::optional<MonitorReply> monitor(std::string_view /*command*/, ResumeControl& /*control*/) {
    return std::nullopt;
  }

  // The guest process for `info proc` and `info auxv` (the process ids,
  // qXfer:auxv and exec-file, host I/O on its virtual files); null when the
  // target has none, and then none of that is offered.
  virtual const ProcessView* process_view() const { return nullptr; }
};

}  // namespace vexo::debug
