#include "sim/debug/machine_target.h"

#include <poll.h>

#include <algorithm>
#include <cerrno>
#include <cinttypes>
#include <csignal>
#include <cstring>

#include "abi/constants.h"
#include "sim/debug/monitor.h"

namespace vexo::debug {
namespace {

// What the engine translates in place of an instruction under a breakpoint:
// brk #0, which it reports as a breakpoint exception with the PC on it.
constexpr uint32_t kTrapWord = 0xd4200000u;
constexpr uint64_t kPage = GuestMemory::kPageSize;

void put_le(uint8_t* out, uint64_t v, size_t n) {
  for (size_t i = 0; i < n; ++i) out[i] = static_cast<uint8_t>(v >> (8 * i));
}

uint64_t get_le(const uint8_t* in, size_t n) {
  uint64_t v = 0;
  for (size_t i = 0; i < n; ++i) v |= uint64_t{in[i]} << (8 * i);
  return v;
}

// GDB's number for a host signal: the same for the classic ones, its own
// for the rest (signals.def in GDB's sources), "unknown" past those.
Signal gdb_signal(int sig) {
  // Linux's 7, 10 and 12 are SIGBUS, SIGUSR1 and SIGUSR2; GDB's are EMT,
  // BUS and SYS.
  if (sig >= 1 && sig <= 15 && sig != 7 && sig != 10 && sig != 12) return static_cast<Signal>(sig);
  if (sig == SIGBUS) return static_cast<Signal>(10);
  if (sig == SIGUSR1) return static_cast<Signal>(30);
  if (sig == SIGUSR2) return static_cast<Signal>(31);
  return static_cast<Signal>(143);
}

bool range_ok(uint64_t addr, uint64_t len) {
  return len && addr < GuestMemory::kLimit && len <= GuestMemory::kLimit - addr;
}

}  // namespace

MachineTarget::MachineTarget(Machine& machine, size_t history_budget, uint64_t interval) : m_(machine) {
  m_.set_monitor(this);
  if (history_budget) history_ = std::make_unique<History>(m_, history_budget, interval);
}

MachineTarget::~MachineTarget() {
  detach();
  history_.reset();
  m_.set_monitor(nullptr);
}

bool MachineTarget::read_register(unsigned regno, uint8_t* out) {
  const CpuState s = m_.cpu().state();
  if (regno < kRegSp) {
    put_le(out, s.x[regno], 8);
  } else if (regno == kRegSp) {
    put_le(out, s.sp, 8);
  } else if (regno == kRegPc) {
    put_le(out, s.pc, 8);
  } else if (regno == kRegCpsr) {
    put_le(out, s.nzcv, 4);  // EL0t: the mode bits are zero
  } else if (regno >= kRegV0 && regno < kRegV0 + 32) {
    put_le(out, s.v[regno - kRegV0][0], 8);
    put_le(out + 8, s.v[regno - kRegV0][1], 8);
  } else if (regno == kRegFpsr) {
    put_le(out, s.fpsr, 4);
  } else if (regno == kRegFpcr) {
    put_le(out, s.fpcr, 4);
  } else {
    return false;
  }
  return true;
}

bool MachineTarget::write_register(unsigned regno, const uint8_t* in) {
  CpuState s = m_.cpu().state();
  if (regno < kRegSp) {
    s.x[regno] = get_le(in, 8);
  } else if (regno == kRegSp) {
    s.sp = get_le(in, 8);
  } else if (regno == kRegPc) {
    s.pc = get_le(in, 8);
  } else if (regno == kRegCpsr) {
    s.nzcv = static_cast<uint32_t>(get_le(in, 4)) & 0xf0000000u;
  } else if (regno >= kRegV0 && regno < kRegV0 + 32) {
    s.v[regno - kRegV0] = {get_le(in, 8), get_le(in + 8, 8)};
  } else if (regno == kRegFpsr) {
    s.fpsr = static_cast<uint32_t>(get_le(in, 4));
  } else if (regno == kRegFpcr) {
    s.fpcr = static_cast<uint32_t>(get_le(in, 4));
  } else {
    return false;
  }
  m_.cpu().set_state(s);
  return true;
}

size_t MachineTarget::read_memory(uint64_t addr, uint8_t* out, size_t len) {
  size_t done = 0;
  while (done < len) {
    const uint64_t at = addr + done;
    const size_t room = kPage - (at & (kPage - 1));
    const size_t chunk = len - done < room ? len - done : room;
    if (!range_ok(at, chunk) || !m_.mem().read(at, out + done, chunk)) break;
    done += chunk;
  }
  return done;
}

bool MachineTarget::write_memory(uint64_t addr, const uint8_t* in, size_t len) {
  if (len == 0) return true;
  if (!range_ok(addr, len)) return false;
  for (uint64_t pg = GuestMemory::page_down(addr); pg < addr + len; pg += kPage)
    if (!(m_.mem().prot_at(pg) & GuestMemory::kProtWrite)) return false;
  if (!m_.mem().write(addr, in, len)) return false;
  // The debugger may have changed code: what was translated from it goes.
  m_.invalidate_code(GuestAddr(addr), len);
  return true;
}

uint32_t MachineTarget::fetched(uint64_t addr, uint32_t insn) {
  if (passing_ && *passing_ == addr) return insn;
  return soft_.count(addr) || hard_.count(addr) ? kTrapWord : insn;
}

bool MachineTarget::owns_break(uint64_t pc) {
  if (soft_.count(pc))
    pause_ = StopEvent::breakpoint(BreakKind::kSoftware);
  else if (hard_.count(pc))
    pause_ = StopEvent::breakpoint(BreakKind::kHardware);
  else
    return false;
  return true;
}

// The watches an access [addr, addr + n) can touch start before its end
// and no more than the longest watch's length before its start: found in
// the address order in O(log n), then walked. The lowest-addressed one of
// a kind that the access matches stops it.
bool MachineTarget::stops_access(uint64_t addr, size_t n, bool write) {
  if (positioning_ || watches_.empty()) return false;
  const uint64_t longest = *watch_lens_.rbegin();
  const uint64_t from = addr > longest - 1 ? addr - (longest - 1) : 0;
  for (auto it = watches_.lower_bound(Watch{from, 0, WatchKind::kWrite}); it != watches_.end() && it->addr < addr + n;
       ++it) {
    const Watch& w = *it;
    if (w.kind == WatchKind::kWrite && !write) continue;
    if (w.kind == WatchKind::kRead && write) continue;
    if (addr >= w.addr + w.len) continue;
    pause_ = StopEvent::watch(w.kind, addr > w.addr ? addr : w.addr);
    return true;
  }
  return false;
}

bool MachineTarget::wait_input(int fd) {
  // A read made again is answered from the record.
  if (history_ && history_->replaying()) return true;
  const int wake = control_ ? control_->wake_fd() : -1;
  while (true) {
    // The input, the debugger's connection, and the tool's signals.
    pollfd p[3] = {{fd, POLLIN, 0}, {wake, POLLIN, 0}, {host_stop_.fd, POLLIN, 0}};
    const int n = ::poll(p, 3, -1);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return true;  // the read itself reports what is wrong
    // The run pauses before the read, and run_once() ends it.
    if (host_stop_.fd >= 0 && p[2].revents) return false;
    if (wake >= 0 && p[1].revents && control_->interrupt_requested()) {
      pause_ = StopEvent::signalled(Signal::kInt);
      return false;
    }
    if (p[0].revents) return true;
  }
}

bool MachineTarget::host_stopped() const { return readable_now(host_stop_.fd); }

// The run is over: the tool ends it with the signal's status, and the
// debugger hears that the program was terminated by it.
StopEvent MachineTarget::end_by_signal() {
  ended_ = RunResult{Stop::kInterrupted, 0, {}};
  return finished(*ended_);
}

// The entry GuestMemory keeps for a page.
void MachineTarget::restore_page(uint64_t page) { m_.cpu().page_table()[page] = m_.mem().table_entry(page); }

void MachineTarget::unwatch_all() {
  for (const auto& [pg, count] : hidden_) restore_page(pg);
  hidden_.clear();
  watches_.clear();
  watch_lens_.clear();
}

StopEvent MachineTarget::finished(const RunResult& r) {
  switch (r.stop) {
    case Stop::kFault:
      // The guest stays on the faulting instruction, to be looked at.
      switch (m_.fault_kind()) {
        case FaultKind::kUndefined:
          return StopEvent::signalled(Signal::kIll);
        case FaultKind::kBreakpoint:
          return StopEvent::signalled(Signal::kTrap);
        case FaultKind::kAccess:
        case FaultKind::kNone:
          break;
      }
      return StopEvent::signalled(Signal::kSegv);
    case Stop::kExit:
      ended_ = r;
      return StopEvent::exited(r.status);
    case Stop::kPowerOff:
    case Stop::kInputEnded:
      ended_ = r;
      return StopEvent::exited(0);
    case Stop::kBudget:
      ended_ = r;
      return StopEvent::exited(exit_status::kBudget);
    case Stop::kOutputFailed:
      ended_ = r;
      return StopEvent::exited(exit_status::kOutput);
    case Stop::kInterrupted: {
      ended_ = r;
      return StopEvent::terminated(gdb_signal(host_stop_.signal ? *host_stop_.signal : 0));
    }
    case Stop::kReturned:
    case Stop::kPaused:
    case Stop::kError:
      break;
  }
  ended_ = r;
  return StopEvent::exited(exit_status::kInternal);
}

std::optional<StopEvent> MachineTarget::run_once(bool step, uint64_t until, bool catching) {
  // The guest's own mapping calls may have given a watched page its entry
  // back.
  void** table = m_.cpu().page_table();
  for (const auto& [pg, count] : hidden_) table[pg] = nullptr;
  pause_.reset();
  // Without a catch the machine's calls cost what they did: the pause is
  // set only while one is on.
  if (catching) {
    m_.pause_before([this](const Call& c) { return catches(c.num); });
    armed_ = true;
  } else if (armed_) {
    m_.pause_before(nullptr);
    armed_ = false;
  }
  if (history_ && !step) until = history_->cap(until);
  const std::optional<RunResult> r = m_.run_debug(until, step);
  // Paused before a caught call: the guest stands on its svc, not yet
  // counted, and the pause is spent.
  const bool entry = r && r->stop == Stop::kPaused && armed_;
  if (entry) armed_ = false;
  if (history_ && (!r || entry)) history_->after_run();
  // A signal halted the engine or ended a console wait: the run is over,
  // unless it ended by itself first.
  if (host_stopped() && (!r || r->stop == Stop::kError || r->stop == Stop::kInterrupted || r->stop == Stop::kPaused ||
                         r->stop == Stop::kReturned))
    return end_by_signal();
  if (entry) return StopEvent::call_entry(m_.reg(8));
  if (r) return finished(*r);
  return pause_;
}

// Runs the instruction a breakpoint or watchpoint stop stands on as the
// guest's own: nullopt, or what stopped it otherwise.
std::optional<StopEvent> MachineTarget::pass_stop() {
  const uint64_t pc = m_.pc();
  // Translations of the point hold the trap word, those made while it is
  // passed the guest's own instruction: neither outlives the pass.
  m_.invalidate_code(GuestAddr(pc), 4);
  passing_ = pc;
  const bool was = positioning_;
  positioning_ = true;
  std::optional<StopEvent> e = run_once(true, 0);
  positioning_ = was;
  passing_.reset();
  m_.invalidate_code(GuestAddr(pc), 4);
  return e;
}

// Goes to exactly `target` retired instructions, at or after the latest
// checkpoint before it, through the record. False when the history does
// not reach back so far or the run cannot get there.
bool MachineTarget::position(uint64_t target) {
  if (!history_->rewind_to(target)) return false;
  positioning_ = true;
  while (m_.insns() < target) {
    const std::optional<StopEvent> e = run_once(false, target);
    if (m_.insns() >= target) break;
    if (!e) continue;
    if (e->reason != StopEvent::Reason::kSoftwareBreak && e->reason != StopEvent::Reason::kHardwareBreak) break;
    if (pass_stop()) break;
  }
  positioning_ = false;
  return m_.insns() == target;
}

StopEvent MachineTarget::reverse_step() {
  const uint64_t now = m_.insns();
  if (m_.in_pending_read() || now == 0 || now <= history_->oldest()) return StopEvent::no_history();
  if (!position(now - 1)) return StopEvent::no_history();
  return StopEvent::trap();
}

// The last stop before the present one: each stretch between checkpoints,
// latest first, is run again noting breakpoint and watchpoint hits and the
// entries and returns of caught calls, each call made again from the
// record.
StopEvent MachineTarget::reverse_continue() {
  if (m_.in_pending_read()) return StopEvent::no_history();
  uint64_t end = m_.insns();
  // At the present's own count, the stops ordered before it; none when it
  // is no stop of these (a step, an interrupt).
  At end_at = here() == At::kPlain ? At::kReturn : here();
  while (true) {
    const std::optional<uint64_t> from = history_->checkpoint_before(end);
    if (!from) break;
    history_->rewind_to(*from);
    std::optional<std::pair<uint64_t, StopEvent>> last;
    auto note = [&](At at, const StopEvent& e) {
      if (m_.insns() < end || (m_.insns() == end && at < end_at)) last = {m_.insns(), e};
    };
    while (m_.insns() < end) {
      std::optional<StopEvent> e;
      if (watches_.empty()) {
        e = run_once(false, end, catch_.on);
      } else {
        for (uint64_t i = 0; i < kStepSlice && !e && m_.insns() < end; ++i) e = run_once(true, 0, catch_.on);
      }
      if (!e) continue;
      if (e->reason == StopEvent::Reason::kCallEntry) {
        note(At::kEntry, *e);
        const uint64_t num = e->call;
        if (pass_stop()) break;
        if (catches(num)) note(At::kReturn, StopEvent::call_return(num));
        continue;
      }
      const bool hit = e->reason == StopEvent::Reason::kSoftwareBreak ||
                       e->reason == StopEvent::Reason::kHardwareBreak || e->reason == StopEvent::Reason::kWatch;
      if (!hit) break;
      note(At::kPoint, *e);
      if (pass_stop()) break;
    }
    if (last) {
      position(last->first);
      return last->second;
    }
    // The stretch before sees only the return at its end: the one after
    // it saw what stops at that count later.
    end = *from;
    end_at = At::kPoint;
  }
  position(history_->oldest());
  return StopEvent::no_history();
}

StopEvent MachineTarget::resume(Resume kind, ResumeControl& control) {
  control_ = &control;
  if (ended_) return finished(*ended_);
  if (host_stopped()) return end_by_signal();
  const StopEvent e = resume_guest(kind, control);
  // Going back may have met the signal mid-way and gone on positioning.
  if (ended_ && ended_->stop == Stop::kInterrupted) return finished(*ended_);
  at_pc_ = m_.pc();
  at_insns_ = m_.insns();
  switch (e.reason) {
    case StopEvent::Reason::kCallEntry:
      at_ = At::kEntry;
      break;
    case StopEvent::Reason::kCallReturn:
      at_ = At::kReturn;
      break;
    case StopEvent::Reason::kSoftwareBreak:
    case StopEvent::Reason::kHardwareBreak:
    case StopEvent::Reason::kWatch:
      at_ = At::kPoint;
      break;
    default:
      at_ = At::kPlain;
  }
  return e;
}

StopEvent MachineTarget::resume_guest(Resume kind, ResumeControl& control) {
  if (kind == Resume::kReverseContinue || kind == Resume::kReverseStep) {
    if (!history_) return StopEvent::no_history();
    return kind == Resume::kReverseStep ? reverse_step() : reverse_continue();
  }
  const uint64_t pc = m_.pc();
  // At a caught call's entry (or its interrupted console read) the call is
  // made first, by a step: a continue then stops at its return.
  const bool at_entry = here() == At::kEntry;
  const bool returning = returning_ && m_.in_pending_read();
  const uint64_t num = at_entry ? m_.reg(8) : returning ? *returning_ : 0;
  returning_.reset();
  const bool making = at_entry || returning;
  if (kind == Resume::kStep || soft_.count(pc) || hard_.count(pc) || making) {
    // The instruction it starts from runs as the guest's own, breakpoint
    // or not.
    const bool point = soft_.count(pc) || hard_.count(pc);
    if (point) m_.invalidate_code(GuestAddr(pc), 4);
    passing_ = pc;
    const std::optional<StopEvent> e = run_once(true, 0);
    passing_.reset();
    if (point) m_.invalidate_code(GuestAddr(pc), 4);
    if (e) {
      if (making && kind == Resume::kContinue && m_.in_pending_read()) returning_ = num;
      return *e;
    }
    if (kind == Resume::kStep) return StopEvent::trap();
    if (making && catches(num)) return StopEvent::call_return(num);
  }
  while (true) {
    if (host_stopped()) return end_by_signal();
    if (control.interrupt_requested()) return StopEvent::signalled(Signal::kInt);
    if (watches_.empty()) {
      if (const std::optional<StopEvent> e = run_once(false, m_.insns() + kSlice, catch_.on)) return *e;
      continue;
    }
    // The engine can stop on an access exactly, its count exact, only at
    // the first instruction of what it runs: with watchpoints set the guest
    // runs one instruction at a time.
    for (uint64_t i = 0; i < kStepSlice; ++i)
      if (const std::optional<StopEvent> e = run_once(true, 0, catch_.on)) return *e;
  }
}

std::optional<MonitorReply> MachineTarget::monitor(std::string_view command, ResumeControl& control) {
  control_ = &control;
  return run_monitor_command(*this, command, control);
}

void MachineTarget::set_trace(std::FILE* f) {
  if (history_)
    history_->set_trace(f);
  else
    m_.dispatcher().set_trace(f);
}

std::FILE* MachineTarget::trace() const { return history_ ? history_->trace() : m_.dispatcher().trace_file(); }

// One slice of a run forward as run_once() makes it, but a pause before a
// call (Machine::pause_before) is the machine's to report, not an end.
std::optional<RunResult> MachineTarget::run_toward(uint64_t until) {
  void** table = m_.cpu().page_table();
  for (const auto& [pg, count] : hidden_) table[pg] = nullptr;
  pause_.reset();
  if (history_) until = history_->cap(until);
  const std::optional<RunResult> r = m_.run_debug(until, false);
  if (history_ && (!r || r->stop == Stop::kPaused)) history_->after_run();
  return r;
}

namespace {

std::string how_it_ended(const RunResult& r) {
  switch (r.stop) {
    case Stop::kExit:
      return "the guest exited with status " + std::to_string(r.status);
    case Stop::kPowerOff:
      return "the guest powered off";
    case Stop::kInputEnded:
      return "the console input ended";
    case Stop::kFault:
    case Stop::kBudget:
    case Stop::kOutputFailed:
    case Stop::kError:
      return r.message.empty() ? "model error" : r.message;
    case Stop::kInterrupted:
      return "a signal stopped the run";
    case Stop::kReturned:
    case Stop::kPaused:
      break;
  }
  return "model error";
}

}  // namespace

MachineTarget::Arrival MachineTarget::go_to(uint64_t target, ResumeControl* control) {
  using How = Arrival::How;
  if (ended_) return {How::kRefused, "the run has ended (" + how_it_ended(*ended_) + ")"};
  const uint64_t now = m_.insns();
  if (target == now) return {};
  const bool in_past = history_ && history_->replaying() && target <= history_->present();
  if (target < now || in_past) {
    if (!history_) return {How::kRefused, "no history is kept (--history-mib 0): the run cannot go back"};
    if (target < history_->oldest())
      return {How::kRefused,
              "the history reaches back to instruction " + std::to_string(history_->oldest() + 1) + " only"};
    if (m_.in_pending_read()) return {How::kRefused, "the guest is inside a console read: step or continue it first"};
    if (!position(target)) return {How::kRefused, "the run could not be made again to that count"};
    return {};
  }
  // Forward, to the present and past it. A run has a last instruction the
  // budget allows, and it ends inside the call that exits or powers off
  // (in a replay, its last recorded call): the run stops before those. A
  // live run can also end as its console input does, inside a read: that
  // is an end like any other.
  How how = How::kThere;
  if (const uint64_t budget = m_.options().max_insns; budget && target >= budget) {
    target = budget - 1;
    how = How::kEnd;
    if (target <= now) return {how, {}};
  }
  const Replayer* file = m_.options().replay;
  m_.pause_before([this, file](const Call& c) {
    if (history_ && history_->replaying()) return false;
    if (file) {
      const Recording& rec = file->recording();
      const bool in_call =
          rec.end.stop == Stop::kPowerOff || rec.end.stop == Stop::kExit || rec.end.stop == Stop::kInputEnded;
      return in_call && file->position() + 1 == rec.calls.size();
    }
    return c.num == sys::_exit || (c.num == sys::reboot && c.u32(0) == abi::reboot_magic1 &&
                                   c.u32(1) == abi::reboot_magic2 && c.u32(2) == abi::reboot_cmd_power_off);
  });
  Arrival a;
  const bool was = positioning_;
  positioning_ = true;
  while (m_.insns() < target) {
    if (host_stopped()) {
      end_by_signal();
      a = {How::kInterrupted, "a signal stopped the run"};
      break;
    }
    if (control && control->interrupt_requested()) {
      a = {How::kInterrupted, "interrupted"};
      break;
    }
    const uint64_t slice = target - m_.insns() > kSlice ? m_.insns() + kSlice : target;
    const std::optional<RunResult> r = run_toward(slice);
    if (r && r->stop == Stop::kPaused) {
      a = {How::kEnd, {}};
      break;
    }
    if (r) {
      finished(*r);
      a = {How::kEnded, how_it_ended(*r)};
      break;
    }
    if (pause_ && pause_->reason != StopEvent::Reason::kSignal) {
      if (const std::optional<StopEvent> e = pass_stop(); e && ended_) {
        a = {How::kEnded, how_it_ended(*ended_)};
        break;
      }
    }
  }
  positioning_ = was;
  // Its own pause replaced any catch's: the next run sets that again.
  m_.pause_before(nullptr);
  armed_ = false;
  if (a.how == How::kThere) a.how = how;
  return a;
}

// The stop the run stands on; none once it has been moved otherwise (the
// pc written, a position gone to).
MachineTarget::At MachineTarget::here() const {
  return m_.insns() == at_insns_ && m_.pc() == at_pc_ ? at_ : At::kPlain;
}

bool MachineTarget::catches(uint64_t num) const {
  return catch_.on && (catch_.all || std::binary_search(catch_.numbers.begin(), catch_.numbers.end(), num));
}

bool MachineTarget::set_call_catch(const CallCatch& c) {
  catch_ = c;
  return true;
}

// Breakpoints are substituted where dynarmic fetches code to translate;
// Unicorn reads the guest's code bytes itself, so it cannot take them.
bool MachineTarget::insert_breakpoint(BreakKind kind, uint64_t addr) {
  if (m_.cpu().running() != Engine::kDynarmic) return false;
  if (!(m_.mem().prot_at(addr) & GuestMemory::kProtExec) || addr % 4) return false;
  auto& points = kind == BreakKind::kSoftware ? soft_ : hard_;
  if (points.insert(addr).second) m_.invalidate_code(GuestAddr(addr), 4);
  return true;
}

bool MachineTarget::remove_breakpoint(BreakKind kind, uint64_t addr) {
  auto& points = kind == BreakKind::kSoftware ? soft_ : hard_;
  if (points.erase(addr)) m_.invalidate_code(GuestAddr(addr), 4);
  return true;
}

bool MachineTarget::insert_watchpoint(WatchKind kind, uint64_t addr, uint64_t len) {
  if (!range_ok(addr, len) || !m_.mem().mapped(addr, len)) return false;
  if (watches_.empty() && !m_.cpu().set_page_table_only(true)) return false;
  if (!watches_.insert({addr, len, kind}).second) return true;
  watch_lens_.insert(len);
  void** table = m_.cpu().page_table();
  for (uint64_t pg = addr / kPage; pg <= (addr + len - 1) / kPage; ++pg)
    if (++hidden_[pg] == 1) table[pg] = nullptr;
  return true;
}

bool MachineTarget::remove_watchpoint(WatchKind kind, uint64_t addr, uint64_t len) {
  if (watches_.erase({addr, len, kind})) {
    watch_lens_.erase(watch_lens_.find(len));
    for (uint64_t pg = addr / kPage; pg <= (addr + len - 1) / kPage; ++pg) {
      const auto it = hidden_.find(pg);
      if (--it->second) continue;
      hidden_.erase(it);
      restore_page(pg);
    }
  }
  if (watches_.empty()) m_.cpu().set_page_table_only(false);
  return true;
}

void MachineTarget::detach() {
  for (uint64_t a : soft_) m_.invalidate_code(GuestAddr(a), 4);
  for (uint64_t a : hard_) m_.invalidate_code(GuestAddr(a), 4);
  soft_.clear();
  hard_.clear();
  unwatch_all();
  m_.cpu().set_page_table_only(false);
  catch_ = {};
  if (armed_) m_.pause_before(nullptr);
  armed_ = false;
}

RunResult run_with_debugger(Machine& machine, const ListenAddress& where, std::FILE* log, size_t history_budget,
                            HostStop stop, std::optional<uint64_t> start_at) {
  GdbServer server;
  server.set_stop_fd(stop.fd);
  std::string error;
  std::optional<MachineTarget> target;
  if (start_at) {
    // The run goes to the stop asked for before the debugger is listened
    // for: it connects to the guest standing there.
    target.emplace(machine, history_budget);
    target->set_host_stop(stop);
    const uint64_t n = *start_at;
    const MachineTarget::Arrival a = target->go_to(n - 1, nullptr);
    if (a.how == MachineTarget::Arrival::How::kInterrupted) return {Stop::kInterrupted, 0, {}};
    if (a.how != MachineTarget::Arrival::How::kThere)
      std::fprintf(log, "vexo-sim: --goto %" PRIu64 ": %s; the debugger finds the guest at instruction %" PRIu64 "\n",
                   n, a.how == MachineTarget::Arrival::How::kEnd ? "the run ends before it" : a.why.c_str(),
                   machine.insns() + 1);
  }
  if (!server.listen(where, error, log)) return {Stop::kError, exit_status::kUsage, error};
  if (!server.accept(error, log))
    return error.empty() ? RunResult{Stop::kInterrupted, 0, {}} : RunResult{Stop::kError, 0, error};
  {
    if (!target) {
      target.emplace(machine, history_budget);
      target->set_host_stop(stop);
    }
    const SessionEnd end = server.serve(*target);
    if (target->ended()) return *target->ended();
    if (server.stopped()) return {Stop::kInterrupted, 0, {}};
    if (end == SessionEnd::kKilled) {
      std::fprintf(log, "vexo-sim: gdb: the debugger ended the run\n");
      return {Stop::kPowerOff, 0, {}};
    }
  }
  // The guest runs on with no debugger's view of it left.
  target.reset();
  return machine.run();
}

}  // namespace vexo::debug
