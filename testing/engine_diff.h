// Both CPU engines side by side over sandboxes of their own: a short
// program in a code page, two data pages and a read-only one beside it, the
// same registers and bytes on each; after the run, everything the guest can
// see must be the same. The differential fuzz target (fuzz/diff_fuzz.cc)
// and the regression suite (tests/engine_diff_test.cc) share it.
//
// The sandbox, in the guest's 32-bit space:
//   kDiffCode       the program, read and execute (one page; the pages on
//                   either side unmapped)
//   kDiffData       two pages, read and write (the page before unmapped)
//   kDiffReadOnly   one page, read only (the page after unmapped)
// A trap (svc) is answered as a system call would be: x0 gets a value made
// of the immediate and the count, and the program goes on (with
// stop_at_traps, the handler stops the run and the rig runs it again from
// there, as the machine does after a call that pauses it). Any other stop
// ends the run: a fault, an undefined instruction, brk, the budget.
#pragma once
#include <algorithm>
#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "sim/base/guest_memory.h"
#include "sim/engine/cpu.h"

namespace vexo::test {

inline constexpr uint64_t kDiffCode = 0x20000000;
inline constexpr uint64_t kDiffData = 0x40000000;
inline constexpr uint64_t kDiffDataBytes = 2 * GuestMemory::kPageSize;
inline constexpr uint64_t kDiffReadOnly = kDiffData + kDiffDataBytes;
inline constexpr uint64_t kDiffCodeWords = GuestMemory::kPageSize / 4;

// What a program starts from.
struct DiffStart {
  std::vector<uint32_t> code;   // at kDiffCode, at most kDiffCodeWords
  CpuState regs;                // pc is set to kDiffCode
  std::vector<uint8_t> data;    // the data pages' first bytes (the rest zeros)
  std::vector<uint8_t> rodata;  // the read-only page's first bytes
  uint64_t budget = 0;          // instructions at most (0: none)
  bool stop_at_traps = false;   // each trap ends the engine's run, which starts again
};

// How a run ended, as the machine would report it.
struct DiffStop {
  enum Kind : uint8_t { kBudget, kRead, kWrite, kException } kind = kBudget;
  uint64_t addr = 0;   // the access's address (kRead, kWrite)
  uint64_t size = 0;   // its size
  std::string what;    // the exception (kException)
  uint64_t where = 0;  // the PC the exception names
  bool operator==(const DiffStop& o) const {
    return kind == o.kind && addr == o.addr && size == o.size && what == o.what && where == o.where;
  }
};

struct DiffOutcome {
  CpuState state;
  uint64_t retired = 0;
  DiffStop stop;
  std::vector<uint8_t> data;  // the data pages after the run
  uint64_t svcs = 0;          // traps answered
};

inline std::string describe(const DiffStop& s) {
  char b[200];
  switch (s.kind) {
    case DiffStop::kBudget:
      return "budget";
    case DiffStop::kRead:
    case DiffStop::kWrite:
      std::snprintf(b, sizeof b, "%s of %" PRIu64 " bytes at %#" PRIx64, s.kind == DiffStop::kRead ? "read" : "write",
                    s.size, s.addr);
      return b;
    case DiffStop::kException:
      std::snprintf(b, sizeof b, "%s at %#" PRIx64, s.what.c_str(), s.where);
      return b;
  }
  return "?";
}

// One engine with its own guest memory holding the sandbox.
class DiffRig final : public CpuHost {
 public:
  explicit DiffRig(Engine e) : cpu_(Cpu::acquire(this, e)), mem_(cpu_->page_table(), cpu_->arena()) {
    mem_.set_observer(cpu_.get());
    const uint8_t rw = GuestMemory::kProtRead | GuestMemory::kProtWrite;
    if (!mem_.map(kDiffCode, GuestMemory::kPageSize, GuestMemory::kProtRead | GuestMemory::kProtExec) ||
        !mem_.map(kDiffData, kDiffDataBytes, rw) ||
        !mem_.map(kDiffReadOnly, GuestMemory::kPageSize, GuestMemory::kProtRead))
      throw std::runtime_error("cannot map the sandbox");
  }
  ~DiffRig() override {
    mem_.set_observer(nullptr);
    Cpu::release(std::move(cpu_));
  }
  DiffRig(const DiffRig&) = delete;
  DiffRig& operator=(const DiffRig&) = delete;

  Cpu& cpu() { return *cpu_; }

  DiffOutcome run(const DiffStart& s) {
    DiffOutcome o;
    run(s, o);
    return o;
  }
  // The same into `o`, whose buffer is reused (a fuzzer's millions of runs).
  void run(const DiffStart& s, DiffOutcome& o) {
    uint8_t* view = mem_.view();
    fill(view + kDiffCode, GuestMemory::kPageSize, s.code.data(), 4 * s.code.size());
    fill(view + kDiffData, kDiffDataBytes, s.data.data(), s.data.size());
    fill(view + kDiffReadOnly, GuestMemory::kPageSize, s.rodata.data(), s.rodata.size());
    // The program is new: dynarmic drops all it translated when told so
    // (cheaper than dropping a range, whose bookkeeping grows); Unicorn
    // dropped its translations with its regions in attach(), and maps the
    // code page again now.
    cpu_->program_loaded(kDiffCode, view + kDiffCode, 4 * s.code.size());
    cpu_->memory_changed(kDiffCode, GuestMemory::kPageSize);
    CpuState st = s.regs;
    st.pc = kDiffCode;
    cpu_->set_state(st);
    cpu_->set_retired(0);
    stop_ = DiffStop{};
    stopped_ = false;
    svcs_ = 0;
    stop_at_traps_ = s.stop_at_traps;
    Cpu::Halt h;
    do {
      trap_stopped_ = false;
      h = cpu_->run(s.budget);
    } while (h == Cpu::Halt::kStopped && trap_stopped_ && !stopped_);
    if (h == Cpu::Halt::kBudget && stopped_) stop_.what += " (and the budget)";
    o.state = cpu_->state();
    o.retired = cpu_->retired();
    o.stop = stop_;
    o.data.assign(view + kDiffData, view + kDiffData + kDiffDataBytes);
    o.svcs = svcs_;
    forget();
  }

  // What a trap puts in x0: the immediate and the count at the trap.
  static uint64_t svc_result(uint32_t imm, uint64_t retired) { return (uint64_t{imm} << 32) ^ retired ^ 0x5ca1ab1e; }

  void on_svc(uint32_t imm) override {
    ++svcs_;
    cpu_->set_reg(0, svc_result(imm, cpu_->retired()));
    if (stop_at_traps_) {
      trap_stopped_ = true;
      cpu_->halt();
    }
  }
  std::optional<uint64_t> on_counter_read() override { return cpu_->retired(); }
  void on_exception(uint64_t pc, const char* what) override {
    if (!stopped_) {
      stop_.kind = DiffStop::kException;
      stop_.what = what;
      stop_.where = pc;
      stopped_ = true;
    }
    cpu_->halt();
  }
  bool on_fetch(uint64_t addr, uint32_t& insn) override { return mem_.fetch(addr, &insn, sizeof insn); }
  bool on_slow_read(uint64_t addr, void* dst, size_t n) override {
    return mem_.read(addr, dst, n) || data_fault(DiffStop::kRead, addr, n);
  }
  bool on_slow_write(uint64_t addr, const void* src, size_t n) override {
    return mem_.write(addr, src, n) || data_fault(DiffStop::kWrite, addr, n);
  }

 private:
  // `n` bytes at `dst`: what `src` holds of them, then zeros.
  static void fill(uint8_t* dst, size_t n, const void* src, size_t len) {
    len = std::min(len, n);
    if (len) std::memcpy(dst, src, len);
    std::memset(dst + len, 0, n - len);
  }

  // Back to a fresh engine: no count, registers clear, the exclusive
  // monitor open, and on Unicorn no regions (nor their translations).
  void forget() { cpu_->attach(this); }

  bool data_fault(DiffStop::Kind k, uint64_t addr, size_t n) {
    if (!stopped_) {
      stop_.kind = k;
      stop_.addr = addr;
      stop_.size = n;
      stopped_ = true;
    }
    cpu_->halt();
    return false;
  }

  std::unique_ptr<Cpu> cpu_;
  GuestMemory mem_;
  DiffStop stop_;
  bool stopped_ = false;
  uint64_t svcs_ = 0;
  bool stop_at_traps_ = false, trap_stopped_ = false;
};

// The two engines, built once and reused for every program.
class DiffPair {
 public:
  DiffPair() : d_(Engine::kDynarmic), u_(Engine::kUnicorn) {}
  DiffRig& dynarmic() { return d_; }
  DiffRig& unicorn() { return u_; }

 private:
  DiffRig d_, u_;
};

// The differences between two outcomes, one line each; empty when none.
inline std::string differences(const DiffOutcome& a, const DiffOutcome& b) {
  std::string out;
  char line[200];
  auto add = [&](const char* name, uint64_t x, uint64_t y) {
    if (x == y) return;
    std::snprintf(line, sizeof line, "  %-10s %#18" PRIx64 "  %#18" PRIx64 "\n", name, x, y);
    out += line;
  };
  for (int i = 0; i < 31; ++i) {
    char name[8];
    std::snprintf(name, sizeof name, "x%d", i);
    add(name, a.state.x[i], b.state.x[i]);
  }
  add("sp", a.state.sp, b.state.sp);
  add("pc", a.state.pc, b.state.pc);
  add("nzcv", a.state.nzcv, b.state.nzcv);
  add("fpcr", a.state.fpcr, b.state.fpcr);
  add("fpsr", a.state.fpsr, b.state.fpsr);
  add("tpidr_el0", a.state.tpidr_el0, b.state.tpidr_el0);
  for (int i = 0; i < 32; ++i) {
    char name[8];
    std::snprintf(name, sizeof name, "v%d.lo", i);
    add(name, a.state.v[i][0], b.state.v[i][0]);
    std::snprintf(name, sizeof name, "v%d.hi", i);
    add(name, a.state.v[i][1], b.state.v[i][1]);
  }
  add("retired", a.retired, b.retired);
  add("svcs", a.svcs, b.svcs);
  if (!(a.stop == b.stop)) out += "  stop       " + describe(a.stop) + "  |  " + describe(b.stop) + "\n";
  for (size_t i = 0; i < a.data.size() && i < b.data.size(); i += 8) {
    uint64_t x, y;
    std::memcpy(&x, &a.data[i], 8);
    std::memcpy(&y, &b.data[i], 8);
    if (x == y) continue;
    char name[24];
    std::snprintf(name, sizeof name, "[%#" PRIx64 "]", kDiffData + i);
    add(name, x, y);
  }
  return out;
}

// The disagreements the engines are known to have, where the model cannot
// make dynarmic right or the architecture allows both (fuzz/README.md): the
// name of the one that explains all the differences between the outcomes on
// dynarmic (`d`) and Unicorn (`u`) of the program `s`, or null.
//
// - A data fault: dynarmic counts the instructions retired up to the start
//   of the translated block that faulted (its count for a block is added
//   when the block ends, and a faulting one does not end); Unicorn counts up
//   to the faulting instruction, the architecture's count.
// - A data fault: the registers the faulting instruction writes are
//   UNKNOWN to the architecture; dynarmic leaves part of a vector pair
//   loaded, Unicorn writes a faulting store-exclusive's status and clears
//   part of the register of a faulting ld1.
// - A data fault: Unicorn keeps its PC current at most accesses, not all
//   (not after an exclusive one), and the model finds the faulting one from
//   the address; where two accesses of a block hold it, it may name the
//   other (the registers cannot tell them apart when the earlier wrote its
//   own base, or when a store-exclusive may have failed or faulted).
// - A fetch fault past 2^56: dynarmic keeps 56 bits of the PC (the rest of
//   its block key holds its own flags), so the address's top byte becomes
//   copies of bit 55.
inline const char* known_disagreement(const DiffStart& s, const DiffOutcome& d, const DiffOutcome& u) {
  DiffOutcome same = d;
  const char* why = nullptr;
  const bool data_fault = d.stop.kind == DiffStop::kRead || d.stop.kind == DiffStop::kWrite;
  // Unicorn names another access of the block that holds the faulting
  // address (its PC is not kept current at every access).
  const uint64_t apart = u.state.pc > d.state.pc ? u.state.pc - d.state.pc : d.state.pc - u.state.pc;
  auto holds = [](const DiffStop& a, uint64_t addr) { return addr - a.addr < a.size; };
  const bool overlap = holds(u.stop, d.stop.addr) || holds(d.stop, u.stop.addr);
  if (data_fault && u.stop.kind == d.stop.kind && overlap && apart < 1024 && (apart != 0 || !(u.stop == d.stop))) {
    same.stop = u.stop;
    same.state.pc = u.state.pc;
    same.retired = u.retired;
    why = "Unicorn's PC at a data fault";
  }
  if (data_fault && same.stop == u.stop && same.state.pc == u.state.pc) {
    if (same.retired < u.retired) {
      same.retired = u.retired;
      if (!why) why = "dynarmic's count at a data fault";
    }
    // The registers the faulting instruction (as either engine names it)
    // writes: a load's Rt and, for a pair, Rt2 (vector registers with bit
    // 26), the registers of a vector structure load, a store-exclusive's
    // status register.
    for (uint64_t pc : {d.state.pc, u.state.pc}) {
      const uint64_t at = (pc - kDiffCode) / 4;
      const uint32_t w = pc >= kDiffCode && at < s.code.size() ? s.code[at] : 0;
      const bool pair = (w & 0x3a000000) == 0x28000000;
      const bool single = (w & 0x3b000000) == 0x39000000 || (w & 0x3b000000) == 0x38000000;
      const bool exclusive = (w & 0x3f000000) == 0x08000000;
      const bool structure = (w & 0xbf000000) == 0x0c000000;  // ld1..ld4, st1..st4 (no offset or post-index)
      const char* unknown = "the registers of a faulting access";
      if (structure && (w & (1u << 22))) {
        // Registers by opcode: ld1 of 1 to 4, ld2, ld3, ld4 (consecutive,
        // modulo 32).
        unsigned regs = 0;
        switch ((w >> 12) & 15) {
          case 0x7:
            regs = 1;
            break;
          case 0xa:
          case 0x8:
            regs = 2;
            break;
          case 0x6:
          case 0x4:
            regs = 3;
            break;
          case 0x2:
          case 0x0:
            regs = 4;
            break;
          default:
            break;
        }
        for (unsigned k = 0; k < regs; ++k) {
          const unsigned r = ((w & 31) + k) % 32;
          if (same.state.v[r] != u.state.v[r]) {
            same.state.v[r] = u.state.v[r];
            if (!why) why = unknown;
          }
        }
      }
      if ((pair || single) && (w & (1u << 22))) {
        for (unsigned r : {w & 31, pair ? (w >> 10) & 31 : w & 31}) {
          if ((w & (1u << 26)) && same.state.v[r] != u.state.v[r]) {
            same.state.v[r] = u.state.v[r];
            if (!why) why = unknown;
          } else if (!(w & (1u << 26)) && r < 31 && same.state.x[r] != u.state.x[r]) {
            same.state.x[r] = u.state.x[r];
            if (!why) why = unknown;
          }
        }
      }
      if (exclusive && !(w & (3u << 22))) {  // stxr, stlxr, stxp, stlxp: Ws
        const unsigned r = (w >> 16) & 31;
        if (r < 31 && same.state.x[r] != u.state.x[r]) {
          same.state.x[r] = u.state.x[r];
          if (!why) why = unknown;
        }
      }
    }
  }
  // dynarmic's PC: bits 0-55 of the address, bit 55 repeated above them.
  auto pc56 = [](uint64_t a) { return static_cast<uint64_t>(static_cast<int64_t>(a << 8) >> 8); };
  if (d.stop.kind == DiffStop::kException && u.stop.kind == DiffStop::kException && d.stop.what == u.stop.what &&
      d.stop.where == pc56(u.stop.where) && u.stop.where != d.stop.where && d.state.pc == pc56(u.state.pc)) {
    same.stop.where = u.stop.where;
    same.state.pc = u.state.pc;
    why = "dynarmic's 56-bit PC";
  }
  return why && differences(same, u).empty() ? why : nullptr;
}

// A whole outcome, for the report of a disagreement.
inline std::string dump(const DiffOutcome& o) {
  std::string out;
  char line[160];
  for (int i = 0; i < 31; i += 2) {
    if (i == 30)
      std::snprintf(line, sizeof line, "  x30 %016" PRIx64 "  sp  %016" PRIx64 "\n", o.state.x[30], o.state.sp);
    else
      std::snprintf(line, sizeof line, "  x%-2d %016" PRIx64 "  x%-2d %016" PRIx64 "\n", i, o.state.x[i], i + 1,
                    o.state.x[i + 1]);
    out += line;
  }
  std::snprintf(line, sizeof line,
                "  pc %#" PRIx64 " nzcv %#x fpcr %#x fpsr %#x tpidr_el0 %#" PRIx64 " retired %" PRIu64 " svcs %" PRIu64
                "\n  stop: %s\n",
                o.state.pc, o.state.nzcv, o.state.fpcr, o.state.fpsr, o.state.tpidr_el0, o.retired, o.svcs,
                describe(o.stop).c_str());
  out += line;
  return out;
}

// The program as a table row of tests/engine_diff_test.cc would hold it.
inline std::string listing(const DiffStart& s) {
  std::string out = "code:";
  char w[80];
  for (size_t i = 0; i < s.code.size(); ++i) {
    std::snprintf(w, sizeof w, "%s0x%08x,", i % 8 ? " " : "\n  ", s.code[i]);
    out += w;
  }
  out += "\nregs:";
  for (int i = 0; i < 31; ++i) {
    std::snprintf(w, sizeof w, "%s{%d, 0x%" PRIx64 "},", i % 4 ? " " : "\n  ", i, s.regs.x[i]);
    out += w;
  }
  std::snprintf(w, sizeof w, "\n  sp 0x%" PRIx64 " nzcv 0x%x fpcr 0x%x fpsr 0x%x", s.regs.sp, s.regs.nzcv, s.regs.fpcr,
                s.regs.fpsr);
  out += w;
  std::snprintf(w, sizeof w, " tpidr 0x%" PRIx64 " budget %" PRIu64 "%s\n", s.regs.tpidr_el0, s.budget,
                s.stop_at_traps ? " stop_at_traps" : "");
  out += w;
  return out;
}

}  // namespace vexo::test
