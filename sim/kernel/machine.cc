#include "sim/kernel/machine.h"

#include <time.h>

#include <cinttypes>
#include <cstring>
#include <fstream>
#include <iterator>

#include "sim/kernel/elf.h"
#include "sim/kernel/errno.h"

namespace vexo {

// The dispatch table, in call-number order, made from the shared list.
static constexpr CallInfo kCalls[] = {
#define VEXO_CALL(num, name, params, args) {num, #name, &sys_##name},
#define VEXO_CALL_ALIAS(num, name, params)
#include "runtime/calls.def"
#undef VEXO_CALL
#undef VEXO_CALL_ALIAS
};
static constexpr uint64_t kMaxCall = 64;

static constexpr auto kByNumber = [] {
  std::array<const CallInfo*, kMaxCall> t{};
  for (const CallInfo& c : kCalls) t[c.num] = &c;
  return t;
}();

const CallInfo* call_info(uint64_t num) { return num < kMaxCall ? kByNumber[num] : nullptr; }

const CallInfo* call_by_name(const char* name) {
  if (std::strcmp(name, "mkdir") == 0) name = "mkdirat";
  for (const CallInfo& c : kCalls)
    if (std::strcmp(c.name, name) == 0) return &c;
  return nullptr;
}

std::optional<Injection> parse_injection(std::string_view text, std::string& error) {
  const size_t eq = text.find('=');
  if (eq == std::string_view::npos) {
    error = "injection '" + std::string(text) + "' has no '='";
    return std::nullopt;
  }
  std::string name(text.substr(0, eq));
  Injection inj;
  if (size_t hash = name.find('#'); hash != std::string::npos) {
    const std::string k = name.substr(hash + 1);
    char* end = nullptr;
    inj.nth = std::strtoull(k.c_str(), &end, 10);
    if (k.empty() || *end || inj.nth == 0) {
      error = "injection '" + std::string(text) + "': #K must be a count from 1";
      return std::nullopt;
    }
    name.resize(hash);
  }
  const CallInfo* info = call_by_name(name.c_str());
  if (!info) {
    error = "injection '" + std::string(text) + "': no call named '" + name + "'";
    return std::nullopt;
  }
  inj.num = info->num;
  const std::string v(text.substr(eq + 1));
  char* end = nullptr;
  errno = 0;
  inj.value = static_cast<int64_t>(std::strtoll(v.c_str(), &end, 0));
  if (v.empty() || *end || errno) {
    // Values above INT64_MAX are taken as the unsigned 64-bit pattern.
    errno = 0;
    inj.value = static_cast<int64_t>(std::strtoull(v.c_str(), &end, 0));
    if (v.empty() || *end || errno || v[0] == '-') {
      error = "injection '" + std::string(text) + "': bad value";
      return std::nullopt;
    }
  }
  return inj;
}

static uint64_t host_ns() {
  timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return uint64_t(ts.tv_sec) * 1000000000u + uint64_t(ts.tv_nsec);
}

Machine::Machine(Options options) : opts_(std::move(options)) {
  cpu_ = Cpu::acquire(this);
  mem_ = std::make_unique<GuestMemory>(cpu_->page_table(), cpu_->arena());
  mem_->set_observer(cpu_.get());
  console_.configure(opts_.console);
  files_ = std::make_unique<FileTree>(*this, opts_.files);
  det_ = std::make_unique<DetPipeline>(*this, opts_.det);
  cpus_ = std::make_unique<CpuRoles>(opts_.cpus);
  call_counts_.assign(kMaxCall + 1, 0);
  host_clock_base_ = host_ns();
}

Machine::~Machine() {
  if (seg_filesz_) {
    std::vector<uint8_t> now(seg_filesz_);
    const bool ok = mem_->read(seg_base_, now.data(), now.size());
    cpu_->program_ending(ok ? now.data() : nullptr, now.size());
  }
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
  brk_base = brk_cur = seg.vaddr + size;

  // Initial stack, from the stack pointer up: argc, argv[0..argc-1], null,
  // envp (none), null; the argument strings lie above, sp 16-byte aligned.
  const uint64_t lo = kStackTop - kStackSize;
  mem_->map(lo, kStackSize, GuestMemory::kProtRead | GuestMemory::kProtWrite);
  uint64_t top = kStackTop;
  std::vector<uint64_t> ptrs;
  for (const std::string& a : opts_.argv) {
    top -= a.size() + 1;
    mem_->write(top, a.c_str(), a.size() + 1);
    ptrs.push_back(top);
  }
  std::vector<uint64_t> words;
  words.push_back(ptrs.size());
  words.insert(words.end(), ptrs.begin(), ptrs.end());
  words.push_back(0);  // end of argv
  words.push_back(0);  // end of envp
  uint64_t sp = (top - words.size() * 8) & ~uint64_t{15};
  mem_->write(sp, words.data(), words.size() * 8);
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

void Machine::fault(std::string message) {
  if (stopped_) return;
  result_.message = std::move(message);
  stop(Stop::kFault);
}

RunResult Machine::run_until_stop() {
  if (image_.empty()) return {Stop::kError, 0, "no program loaded"};
  stopped_ = false;
  result_ = {};
  const uint64_t budget = opts_.max_insns;
  if (cpu_->run(budget) == Cpu::Halt::kBudget && !stopped_) {
    char buf[128];
    std::snprintf(buf, sizeof buf, "instruction budget of %" PRIu64 " exhausted at pc %#" PRIx64, budget, cpu_->pc());
    return {Stop::kBudget, 0, buf};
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
  const CallInfo* info = call_info(c.num);
  const uint64_t slot = c.num < kMaxCall ? c.num : kMaxCall;
  const uint64_t nth = ++call_counts_[slot];
  // Any call but a read of descriptor 0 means the guest is not merely
  // waiting for a line.
  if (!(c.num == 0 && c.i32(0) == 0)) console_.other_call();
  int64_t ret = 0;
  bool injected = false;
  for (const Injection& inj : opts_.injections) {
    if (inj.num == c.num && (inj.nth == 0 || inj.nth == nth)) {
      ret = inj.value;
      injected = true;
      break;
    }
  }
  if (!injected && opts_.answer && opts_.answer(*this, c, ret)) injected = true;
  if (!injected) {
    if (info) {
      ret = info->handler(*this, c);
    } else {
      if (!opts_.quiet) std::fprintf(stderr, "vexo-sim: unknown call %" PRIu64 " at pc %#" PRIx64 "\n", c.num, c.pc);
      ret = err::kNoSys;
    }
  }
  trace_call(c, ret, injected);
  last_call_ = c.num;
  return ret;
}

void Machine::trace_call(const Call& c, int64_t ret, bool injected) {
  if (!opts_.keep_trace && !opts_.trace) return;
  TraceRecord r{c.num, {c.x[0], c.x[1], c.x[2], c.x[3], c.x[4], c.x[5]}, ret, c.pc, cpu_->retired(), injected};
  if (opts_.keep_trace) trace_.push_back(r);
  if (opts_.trace) {
    const CallInfo* info = call_info(c.num);
    std::fprintf(opts_.trace,
                 "{\"num\":%" PRIu64 ",\"name\":\"%s\",\"x\":[%" PRIu64 ",%" PRIu64 ",%" PRIu64 ",%" PRIu64 ",%" PRIu64
                 ",%" PRIu64 "],\"ret\":%" PRId64 ",\"pc\":%" PRIu64 ",\"insns\":%" PRIu64 "%s}\n",
                 c.num, info ? info->name : "unknown", c.x[0], c.x[1], c.x[2], c.x[3], c.x[4], c.x[5], ret, c.pc,
                 r.insns, injected ? ",\"injected\":true" : "");
  }
}

void Machine::on_svc(uint32_t imm) {
  Call c;
  c.pc = cpu_->pc() - 4;
  if (imm != 0) {
    char buf[96];
    std::snprintf(buf, sizeof buf, "svc with immediate %u at pc %#" PRIx64, imm, c.pc);
    fault(buf);
    return;
  }
  c.num = cpu_->reg(8);
  for (int i = 0; i < 6; ++i) c.x[i] = cpu_->reg(i);
  const int64_t ret = syscall(c);
  cpu_->set_reg(0, static_cast<uint64_t>(ret));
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
  char buf[160];
  std::snprintf(buf, sizeof buf, "guest fault: %s at pc %#" PRIx64, what, pc);
  fault(buf);
}

bool Machine::on_fetch(uint64_t addr, uint32_t& insn) { return mem_->fetch(addr, &insn, sizeof insn); }

bool Machine::on_slow_read(uint64_t addr, void* dst, size_t n) {
  if (mem_->read(addr, dst, n)) return true;
  char buf[160];
  std::snprintf(buf, sizeof buf, "guest fault: read of %zu bytes at %#" PRIx64 " (unmapped or unreadable)", n, addr);
  fault_pc_pending_ = true;
  fault(buf);
  return false;
}

bool Machine::on_slow_write(uint64_t addr, const void* src, size_t n) {
  if (mem_->write(addr, src, n)) return true;
  char buf[160];
  std::snprintf(buf, sizeof buf, "guest fault: write of %zu bytes at %#" PRIx64 " (unmapped or read-only)", n, addr);
  fault_pc_pending_ = true;
  fault(buf);
  return false;
}

}  // namespace vexo
