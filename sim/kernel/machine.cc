#include "sim/kernel/machine.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <cinttypes>
#include <cstring>

#include "sim/base/errno.h"
#include "sim/kernel/elf.h"
#include "sim/kernel/record.h"

namespace vexo {

static uint64_t host_ns() {
  timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return uint64_t(ts.tv_sec) * 1000000000u + uint64_t(ts.tv_nsec);
}

Machine::Machine(Options options) : opts_(std::move(options)) {
  cpu_ = Cpu::acquire(this);
  mem_ = std::make_unique<GuestMemory>(cpu_->page_table(), cpu_->arena());
  mem_->set_observer(cpu_.get());
  GuestMemory& mem = *mem_;
  process_ = std::make_unique<Process>(mem, *this, *this, *this);
  console_ = std::make_unique<Console>(mem, *this, opts_.console);
  files_ = std::make_unique<FileTree>(mem, opts_.files, opts_.seed);
  det_ = std::make_unique<DetPipeline>(mem, *this, opts_.det, opts_.seed);
  cpus_ = std::make_unique<CpuRoles>(mem, opts_.cpus);
  memory_ = std::make_unique<MemoryCalls>(mem, *this, address_space::kMmapBase, address_space::kMmapEnd);
  system_ = std::make_unique<System>(mem, *this);
  DispatchOptions d{opts_.injections, opts_.keep_trace, opts_.quiet, opts_.trace, opts_.throw_in};
  d.record = opts_.record;
  d.replay = opts_.replay;
  if (opts_.record) opts_.record->attach(mem);
  if (opts_.replay) opts_.replay->attach(mem);
  Dispatcher::Answer answer;
  if (opts_.answer) answer = [this](const Call& c, int64_t& ret) { return opts_.answer(*this, c, ret); };
  dispatch_ = std::make_unique<Dispatcher>(Services{*console_, *files_, *det_, *cpus_, *memory_, *system_, *process_},
                                           *console_, *this, this, std::move(d), std::move(answer));
  host_clock_base_ = host_ns();
}

Machine::~Machine() {
  if (seg_filesz_) {
    std::vector<uint8_t> now(seg_filesz_);
    const bool ok = mem_->read(seg_base_, now.data(), now.size());
    cpu_->program_ending(ok ? now.data() : nullptr, now.size());
  }
  dispatch_.reset();
  files_.reset();
  det_.reset();
  mem_.reset();  // clears the engine's page table before the engine is pooled
  Cpu::release(std::move(cpu_));
}

std::string Machine::load_file(const std::string& path) {
  std::vector<uint8_t> img;
  if (std::string e = read_elf_file(path, img); !e.empty()) return e;
  return load(img);
}

std::string Machine::load(const std::vector<uint8_t>& image) {
  ElfSegment seg;
  if (std::string e = check_elf(image, seg); !e.empty()) return e;
  if (std::string e = Process::check_args(opts_.argv); !e.empty()) return e;
  const uint64_t size = GuestMemory::page_up(seg.memsz);
  // Written while writable, then given the protection its flags ask for.
  if (!mem_->map(seg.vaddr, size, GuestMemory::kProtRead | GuestMemory::kProtWrite))
    return "segment does not fit the address space";
  if (!mem_->write(seg.vaddr, image.data() + seg.offset, seg.filesz) ||
      !mem_->protect(seg.vaddr, size, segment_prot(seg.flags))) {
    mem_->unmap(seg.vaddr, size);
    return "segment does not fit the address space";
  }
  cpu_->program_loaded(seg.vaddr, image.data() + seg.offset, seg.filesz);
  seg_filesz_ = seg.filesz;
  image_ = image;
  entry_ = seg.entry;
  seg_base_ = seg.vaddr;
  seg_end_ = seg.vaddr + seg.memsz;
  seg_offset_ = seg.offset;
  const uint64_t sp = process_->start(opts_.argv, seg.vaddr + size);
  cpu_->set_sp(sp);
  cpu_->set_pc(entry_);
  return {};
}

std::optional<uint64_t> Machine::symbol(std::string_view name) const {
  return elf_symbol(symbols_.empty() ? image_ : symbols_, name);
}

uint64_t Machine::insns() const { return cpu_->retired(); }

uint64_t Machine::now() const {
  return opts_.clock == ClockSource::kHost ? host_ns() - host_clock_base_ : cpu_->retired();
}

void Machine::stop(Stop why, int status) {
  if (stopped_) return;
  stopped_ = true;
  result_.stop = why;
  result_.status = status;
  cpu_->halt();
}

void Machine::stop_with(Stop why, std::string message) {
  if (stopped_) return;
  result_.message = std::move(message);
  stop(why);
}

void Machine::interrupt() {
  interrupted_.store(true, std::memory_order_relaxed);
  cpu_->halt();
}

RunResult Machine::run_until_stop() {
  if (image_.empty()) return {Stop::kError, 0, "no program loaded"};
  stopped_ = false;
  result_ = {};
  fault_kind_ = FaultKind::kNone;
  if (interrupted_.load(std::memory_order_relaxed)) return {Stop::kInterrupted, 0, {}};
  if (!finish_pending_read()) return {Stop::kError, 0, "console read interrupted"};
  const uint64_t budget = opts_.max_insns;
  RunResult r;
  if (stopped_) {
    r = result_;
  } else if (cpu_->run(budget) == Cpu::Halt::kBudget && !stopped_) {
    char buf[128];
    std::snprintf(buf, sizeof buf, "instruction budget of %" PRIu64 " exhausted at pc %#" PRIx64, budget, cpu_->pc());
    r = {Stop::kBudget, 0, buf};
  } else if (!stopped_ && interrupted_.load(std::memory_order_relaxed)) {
    r = {Stop::kInterrupted, 0, {}};
  } else {
    r = stopped_result();
  }
  // Whatever ended the run, the console's held-back output goes out now; a
  // failure to write it is what the run ends with.
  if (!console_->flush() && r.stop != Stop::kOutputFailed) r = {Stop::kOutputFailed, 0, console_->failure()};
  return r;
}

RunResult Machine::stopped_result() {
  if (paused_at_) {
    cpu_->set_pc(*paused_at_);
    cpu_->set_retired(cpu_->retired() - 1);
    paused_at_.reset();
  }
  // A data fault is found inside the engine's memory callback, where the PC
  // is not yet current; the engine stops right after the access with the
  // PC on the faulting instruction.
  if (fault_pc_pending_) {
    char buf[48];
    std::snprintf(buf, sizeof buf, " at pc %#" PRIx64, cpu_->pc());
    result_.message += buf;
    fault_pc_pending_ = false;
  }
  return result_;
}

// A console read that would wait for host input (the dispatcher asks):
// under the debugger it waits for input or the debugger, with the output
// so far shown first (a failed write is reported by the read's own flush);
// without one the read itself waits.
bool Machine::wait_input() {
  if (!monitor_) return true;
  console_->flush();
  return monitor_->wait_input(opts_.console.input_fd);
}

// The svc of an interrupted console read has retired; its call is made now,
// as though the wait had never been left. False when the debugger
// interrupts the wait again.
bool Machine::finish_pending_read() {
  if (!pending_read_) return true;
  const Call c = *pending_read_;
  pending_read_.reset();
  int64_t ret;
  if (!dispatch_->dispatch(c, cpu_->retired(), ret)) {
    pending_read_ = c;
    return false;
  }
  cpu_->set_reg(0, static_cast<uint64_t>(ret));
  return true;
}

// The debugger sees the console as it stands whenever the guest stops.
std::optional<RunResult> Machine::run_debug(uint64_t until, bool step) {
  std::optional<RunResult> r = run_debug_slice(until, step);
  if (!console_->flush() && (!r || r->stop != Stop::kOutputFailed))
    return RunResult{Stop::kOutputFailed, 0, console_->failure()};
  return r;
}

std::optional<RunResult> Machine::run_debug_slice(uint64_t until, bool step) {
  if (image_.empty()) return RunResult{Stop::kError, 0, "no program loaded"};
  stopped_ = false;
  paused_ = false;
  result_ = {};
  fault_kind_ = FaultKind::kNone;
  if (pending_read_) {
    if (!finish_pending_read()) return std::nullopt;
    if (stopped_) return result_;
    if (step) return std::nullopt;
  }
  const uint64_t budget = opts_.max_insns;
  const uint64_t limit = budget && budget < until ? budget : until;
  const Cpu::Halt h = step ? cpu_->step() : cpu_->run(limit);
  if (paused_ && !stopped_) return std::nullopt;
  if (!stopped_ && (h == Cpu::Halt::kBudget || step)) {
    if (!budget || cpu_->retired() < budget) return std::nullopt;
    char buf[128];
    std::snprintf(buf, sizeof buf, "instruction budget of %" PRIu64 " exhausted at pc %#" PRIx64, budget, cpu_->pc());
    return RunResult{Stop::kBudget, 0, buf};
  }
  return stopped_result();
}

RunResult Machine::run() { return run_until_stop(); }

RunResult Machine::call(uint64_t entry, const std::array<uint64_t, 8>& args, uint64_t fill) {
  for (int i = 0; i < 31; ++i) cpu_->set_reg(i, fill);
  for (int i = 0; i < 8; ++i) cpu_->set_reg(i, args[i]);
  cpu_->set_reg(30, kReturnAddress);
  cpu_->set_sp(kStackTop - 4096);
  cpu_->set_pc(entry);
  return run_until_stop();
}

int64_t Machine::syscall(const Call& c) {
  // Only a debugger's wait can leave a call unmade, and a debugger makes
  // its calls through traps (on_svc).
  int64_t ret = err::kIo;
  dispatch_->dispatch(c, cpu_->retired(), ret);
  return ret;
}

// The engine that stopped answers for the registers directly (the tiered
// engine is no layer between), all of them in one call.
void Machine::on_svc(uint32_t imm) {
  Cpu& cpu = cpu_->current();
  TrapRegs t;
  cpu.trap_regs(t);
  Call c;
  c.pc = t.pc - 4;
  if (imm != 0) {
    char buf[96];
    std::snprintf(buf, sizeof buf, "svc with immediate %u at pc %#" PRIx64, imm, c.pc);
    fault(buf);
    return;
  }
  c.num = t.x8;
  for (int i = 0; i < 6; ++i) c.x[i] = t.x[i];
  if (pause_before_ && pause_before_(c)) {
    // The PC moves back once the engine has stopped (run_until_stop):
    // Unicorn restarts at a PC written inside its hook.
    pause_before_ = nullptr;
    paused_at_ = c.pc;
    stop(Stop::kPaused);
    return;
  }
  int64_t ret;
  if (!dispatch_->dispatch(c, cpu.retired(), ret)) {
    pending_read_ = c;
    paused_ = true;
    cpu_->halt();
    return;
  }
  cpu.set_reg(0, static_cast<uint64_t>(ret));
}

// A scripted det burst holds the guest's counter still, so that the
// latencies the shell computes are exactly the scripted ones.
std::optional<uint64_t> Machine::on_counter_read() {
  if (auto held = det_->counter_override()) return held;
  return now();
}

void Machine::on_exception(uint64_t pc, const char* what) {
  if (pc == kReturnAddress) {
    stop(Stop::kReturned);
    return;
  }
  const bool brk = std::strcmp(what, "breakpoint") == 0;
  if (brk && monitor_ && monitor_->owns_break(pc)) {
    paused_ = true;
    cpu_->halt();
    return;
  }
  char buf[160];
  std::snprintf(buf, sizeof buf, "guest fault: %s at pc %#" PRIx64, what, pc);
  if (!stopped_)
    fault_kind_ = brk                          ? FaultKind::kBreakpoint
                  : std::strstr(what, "fetch") ? FaultKind::kAccess
                                               : FaultKind::kUndefined;
  fault(buf);
}

bool Machine::on_fetch(uint64_t addr, uint32_t& insn) {
  if (!mem_->fetch(addr, &insn, sizeof insn)) return false;
  if (monitor_) insn = monitor_->fetched(addr, insn);
  return true;
}

// A data access the page table does not serve. The engine calls back
// inside the access, before the PC is current: the fault line gets its PC
// once the engine has stopped (run_until_stop).
bool Machine::data_fault(const char* access, uint64_t addr, size_t n, const char* why) {
  char buf[160];
  std::snprintf(buf, sizeof buf, "guest fault: %s of %zu bytes at %#" PRIx64 " (%s)", access, n, addr, why);
  fault_pc_pending_ = true;
  if (!stopped_) fault_kind_ = FaultKind::kAccess;
  fault(buf);
  return false;
}

// A debugger's watched page has no table entry, so its accesses come here;
// one it stops on is not made, and the engine stops on its instruction.
bool Machine::pause_access() {
  paused_ = true;
  cpu_->halt();
  return false;
}

bool Machine::on_slow_read(uint64_t addr, void* dst, size_t n) {
  if (monitor_ && monitor_->stops_access(addr, n, false)) return pause_access();
  return mem_->read(addr, dst, n) || data_fault("read", addr, n, "unmapped or unreadable");
}

bool Machine::on_slow_write(uint64_t addr, const void* src, size_t n) {
  if (monitor_ && monitor_->stops_access(addr, n, true)) return pause_access();
  return mem_->write(addr, src, n) || data_fault("write", addr, n, "unmapped or read-only");
}

// Snapshots.

Snapshot Machine::snapshot(const Snapshot* base) const {
  Snapshot s;
  s.cpu = cpu_->state();
  s.retired = cpu_->retired();
  s.memory = mem_->capture(base ? &base->memory : nullptr);
  s.process = process_->save();
  s.dispatch = dispatch_->save();
  s.console = console_->save();
  s.files = files_->save();
  s.det = det_->save();
  s.cpus = cpus_->save();
  return s;
}

void Machine::restore(const Snapshot& s) {
  std::vector<GuestMemory::Range> stale;
  restore_stats_.pages = mem_->restore(s.memory, stale);
  for (const GuestMemory::Range& r : stale) cpu_->invalidate(r.addr, r.len);
  cpu_->set_state(s.cpu);
  cpu_->set_retired(s.retired);
  process_->restore(s.process);
  dispatch_->restore(s.dispatch);
  console_->restore(s.console);
  files_->restore(s.files);
  det_->restore(s.det);
  cpus_->restore(s.cpus);
  stopped_ = false;
  fault_pc_pending_ = false;
  result_ = {};
}

}  // namespace vexo
