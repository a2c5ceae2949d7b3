// A stand-in machine for the stub's own tests, its fuzz target and the
// bench client's test (a test double: nothing of it is in the model). It
// runs a handful of real AArch64 encodings on a small register file and a
// list of memory regions, keeps an undo record of every instruction for
// going back, and logs the operations the stub asked for, so that a test
// sees what a packet was translated into.
#pragma once
#include <algorithm>
#include <cstdio>
#include <cstring>
#include <deque>
#include <set>
#include <string>
#include <tuple>
#include <vector>

#include "sim/debug/target.h"

namespace vexo::debug {

// Keeps the guest's registers and memory regions in plain public fields, which a test fills in
// before driving the target through the debugger interface. resume() is the centre: going forward
// it calls execute() once per instruction, and going back it pops one undo record at a time, so
// both directions share the same history. Breakpoints are compared with the pc between
// instructions, while watchpoints are compared with the address range of a load or store. Requests
// to insert, remove, catch, resume, detach or kill append a line to the log; register and memory
// accesses do not.
class FakeTarget : public DebugTarget {
 public:
  // The instructions the toy runs; anything else stops with SIGILL.
  static constexpr uint32_t kNop = 0xd503201f;
  static constexpr uint32_t kAddX1 = 0x91000421;  // add x1, x1, #1
  static constexpr uint32_t kStrX1 = 0xf9000001;  // str x1, [x0]
  static constexpr uint32_t kLdrX2 = 0xf9400002;  // ldr x2, [x0]
  static constexpr uint32_t kSvc = 0xd4000001;    // svc #0: exit(x0) when x8 is 93
  // The offset counts instructions from the branch itself: branch(0) loops in place, and
  // branch(-1) encodes as 0x17ffffff, one instruction back.
  static constexpr uint32_t branch(int32_t words) { return 0x14000000u | (static_cast<uint32_t>(words) & 0x03ffffffu); }

  struct Registers {
    uint64_t x[31] = {};
    uint64_t sp = 0, pc = 0;
    uint32_t cpsr = 0;
    uint8_t v[32][16] = {};
    uint32_t fpsr = 0, fpcr = 0;
  };
  struct Region {
    uint64_t base;
    std::vector<uint8_t> bytes;
  };

  Registers regs;
  std::vector<Region> memory;
  bool reverse = true;
  // Offers catching calls (QCatchSyscalls): the catch asked for is kept
  // and logged ("catch off", "catch all", "catch 10 b"); no stop comes of it.
  bool catch_calls = false;
  CallCatch caught;
  // A continue ends after this many instructions with a plain SIGTRAP, so
  // that an endless guest loop cannot hang a test or the fuzzer; a test that
  // expects an interrupt's SIGINT therefore cannot pass by running out.
  uint64_t run_budget = 1 << 20;
  // Counts undo records, one per completed instruction. Past it the oldest record goes, so going
  // back ends in no_history at that depth.
  size_t history_limit = 4096;
  uint64_t polls = 0;
  std::vector<std::string> log;
  bool detached = false, killed = false;

  void map(uint64_t base, std::vector<uint8_t> bytes) { memory.push_back({base, std::move(bytes)}); }
  // Words are stored little-endian through write_memory, so the region must be mapped first; a
  // word that does not fit in a region is not stored.
  void put_code(uint64_t addr, const std::vector<uint32_t>& words) {
    for (size_t i = 0; i < words.size(); ++i) {
      uint8_t b[4];
      for (int k = 0; k < 4; ++k) b[k] = static_cast<uint8_t>(words[i] >> (8 * k));
      write_memory(addr + 4 * i, b, 4);
    }
  }

  // The width depends on the register: 16 bytes for a vector register, 4 for cpsr, fpsr and fpcr,
  // 8 for the rest. An unknown number returns false and leaves the buffer untouched.
  bool read_register(unsigned r, uint8_t* out) override {
    if (r < 31) return put(out, regs.x[r], 8);
    if (r == kRegSp) return put(out, regs.sp, 8);
    if (r == kRegPc) return put(out, regs.pc, 8);
    if (r == kRegCpsr) return put(out, regs.cpsr, 4);
    if (r >= kRegV0 && r < kRegV0 + 32) return std::memcpy(out, regs.v[r - kRegV0], 16), true;
    if (r == kRegFpsr) return put(out, regs.fpsr, 4);
    if (r == kRegFpcr) return put(out, regs.fpcr, 4);
    return false;
  }
  bool write_register(unsigned r, const uint8_t* in) override {
    if (r < 31) return regs.x[r] = get(in, 8), true;
    if (r == kRegSp) return regs.sp = get(in, 8), true;
    if (r == kRegPc) return regs.pc = get(in, 8), true;
    if (r == kRegCpsr) return regs.cpsr = static_cast<uint32_t>(get(in, 4)), true;
    if (r >= kRegV0 && r < kRegV0 + 32) return std::memcpy(regs.v[r - kRegV0], in, 16), true;
    if (r == kRegFpsr) return regs.fpsr = static_cast<uint32_t>(get(in, 4)), true;
    if (r == kRegFpcr) return regs.fpcr = static_cast<uint32_t>(get(in, 4)), true;
    return false;
  }

  size_t read_memory(uint64_t addr, uint8_t* out, size_t len) override {
    Region* r = region(addr);
    if (!r) return 0;
    // A read is cut at the end of its region, even if another region follows. With 16 bytes at
    // 0x1000, reading 8 at 0x100c returns 4.
    size_t n = std::min<uint64_t>(len, r->base + r->bytes.size() - addr);
    std::memcpy(out, r->bytes.data() + (addr - r->base), n);
    return n;
  }
  bool write_memory(uint64_t addr, const uint8_t* in, size_t len) override {
    Region* r = region(addr);
    // Unlike a read, a write is all or nothing. Comparing len with the bytes left, rather than
    // adding it to addr, keeps a huge length from wrapping round.
    if (!r || len > r->base + r->bytes.size() - addr) return false;
    std::memcpy(r->bytes.data() + (addr - r->base), in, len);
    return true;
  }

  bool insert_breakpoint(BreakKind k, uint64_t addr) override {
    log.push_back(std::string(k == BreakKind::kSoftware ? "Z0 " : "Z1 ") + hex(addr));
    (k == BreakKind::kSoftware ? sw_ : hw_).insert(addr);
    return true;
  }
  bool remove_breakpoint(BreakKind k, uint64_t addr) override {
    log.push_back(std::string(k == BreakKind::kSoftware ? "z0 " : "z1 ") + hex(addr));
    (k == BreakKind::kSoftware ? sw_ : hw_).erase(addr);
    return true;
  }
  bool insert_watchpoint(WatchKind k, uint64_t addr, uint64_t len) override {
    // The packet number is 2 plus the enum's value, so the logged text depends on the order in
    // which WatchKind declares its kinds.
    log.push_back("Z" + std::to_string(2 + static_cast<int>(k)) + " " + hex(addr) + " " + std::to_string(len));
    watches_.insert({static_cast<int>(k), addr, len});
    return true;
  }
  bool remove_watchpoint(WatchKind k, uint64_t addr, uint64_t len) override {
    log.push_back("z" + std::to_string(2 + static_cast<int>(k)) + " " + hex(addr) + " " + std::to_string(len));
    // Kind, address and length must all match the inserted watchpoint; otherwise nothing is
    // erased, though the call still succeeds.
    watches_.erase({static_cast<int>(k), addr, len});
    return true;
  }
  bool supports_reverse() const override { return reverse; }
  bool supports_call_catch() const override { return catch_calls; }
  bool set_call_catch(const CallCatch& c) override {
    std::string line = !c.on ? "catch off" : c.all ? "catch all" : "catch";
    // Call numbers are logged in hexadecimal: calls 16 and 11 give "catch 10 b".
    if (c.on && !c.all)
      for (uint64_t n : c.numbers) line += " " + hex(n);
    log.push_back(line);
    caught = c;
    return true;
  }
  void detach() override {
    log.push_back("detach");
    sw_.clear(), hw_.clear(), watches_.clear();
    detached = true;
  }
  void kill() override {
    log.push_back("kill");
    killed = true;
  }

  StopEvent resume(Resume kind, ResumeControl& control) override {
    // Indexed by the value of Resume, so the order here must match the enum's.
    static const char* const names[] = {"continue", "step", "reverse-continue", "reverse-step"};
    log.push_back(names[static_cast<int>(kind)]);
    switch (kind) {
      case Resume::kStep: {
        StopEvent e;
        return execute(e) ? e : StopEvent::trap();
      }
      case Resume::kContinue:
        for (uint64_t n = 0; n < run_budget; ++n) {
          // The checks are skipped at n = 0, so a continue from a breakpoint executes the
          // instruction there instead of stopping again at once. Interrupts are polled at n = 64,
          // 128 and so on.
          if (n && (n % 64) == 0 && poll(control)) return StopEvent::signalled(Signal::kInt);
          if (n && sw_.count(regs.pc)) return StopEvent::breakpoint(BreakKind::kSoftware);
          if (n && hw_.count(regs.pc)) return StopEvent::breakpoint(BreakKind::kHardware);
          StopEvent e;
          if (execute(e)) return e;
        }
        return StopEvent::trap();
      case Resume::kReverseStep:
        if (history_.empty()) return StopEvent::no_history();
        undo();
        return StopEvent::trap();
      case Resume::kReverseContinue:
        // Each pass undoes an instruction before looking at breakpoints, so one at the starting pc
        // does not end the run before it has moved.
        for (uint64_t n = 1;; ++n) {
          if (history_.empty()) return StopEvent::no_history();
          if (n % 64 == 0 && poll(control)) return StopEvent::signalled(Signal::kInt);
          Undo u = undo();
          if (u.access_len) {
            // By now the access is undone: the pc is on the load or store and memory holds its
            // earlier bytes. The address reported is the first watched byte touched: an access at
            // 0x1000 with a watch at 0x1004 reports 0x1004.
            if (auto hit = watch_hit(u.access_addr, u.access_len, u.access_is_write))
              return StopEvent::watch(static_cast<WatchKind>(std::get<0>(*hit)),
                                      std::max(u.access_addr, std::get<1>(*hit)));
          }
          if (sw_.count(regs.pc)) return StopEvent::breakpoint(BreakKind::kSoftware);
          if (hw_.count(regs.pc)) return StopEvent::breakpoint(BreakKind::kHardware);
        }
    }
    return StopEvent::trap();
  }

 private:
  using Watch = std::tuple<int, uint64_t, uint64_t>;
  // The whole register file as it was before one instruction, plus the eight bytes at the address
  // it accessed. An access_len of 0 marks an instruction that touched no memory.
  struct Undo {
    Registers regs;
    uint64_t access_addr = 0, access_len = 0;
    bool access_is_write = false;
    uint8_t old[8] = {};
  };

  static bool put(uint8_t* out, uint64_t v, int n) {
    for (int i = 0; i < n; ++i) out[i] = static_cast<uint8_t>(v >> (8 * i));
    return true;
  }
  static uint64_t get(const uint8_t* in, int n) {
    uint64_t v = 0;
    for (int i = 0; i < n; ++i) v |= static_cast<uint64_t>(in[i]) << (8 * i);
    return v;
  }
  static std::string hex(uint64_t v) {
    char b[24];
    std::snprintf(b, sizeof b, "%llx", static_cast<unsigned long long>(v));
    return b;
  }
  Region* region(uint64_t addr) {
    for (Region& r : memory)
      if (addr >= r.base && addr - r.base < r.bytes.size()) return &r;
    return nullptr;
  }
  bool poll(ResumeControl& control) {
    ++polls;
    return control.interrupt_requested();
  }
  const Watch* watch_hit(uint64_t addr, uint64_t len, bool write) const {
    for (const Watch& w : watches_) {
      int kind = std::get<0>(w);
      bool applies = kind == static_cast<int>(WatchKind::kAccess) ||
                     kind == static_cast<int>(write ? WatchKind::kWrite : WatchKind::kRead);
      uint64_t lo = std::get<1>(w), n = std::get<2>(w);
      // Half-open ranges overlap: an 8-byte access at 0x1000 hits a watch at 0x1007 but not one at
      // 0x1008.
      if (applies && addr < lo + n && lo < addr + len) return &w;
    }
    return nullptr;
  }

  // One instruction; true when it stopped instead (e says why, the pc is
  // left on the instruction).
  bool execute(StopEvent& e) {
    uint8_t word[4];
    if (read_memory(regs.pc, word, 4) != 4) return e = StopEvent::signalled(Signal::kSegv), true;
    uint32_t insn = static_cast<uint32_t>(get(word, 4));
    // Taken before anything changes. The early returns below never push it, so an instruction that
    // stops leaves no history.
    Undo u{regs};
    if (insn == kStrX1 || insn == kLdrX2) {
      bool write = insn == kStrX1;
      uint64_t addr = regs.x[0];
      // This read both saves the old bytes and tests the address: all eight must lie in one
      // region, which also means the store below cannot fail.
      if (read_memory(addr, u.old, 8) != 8) return e = StopEvent::signalled(Signal::kSegv), true;
      // Checked before the access, so a hit leaves memory, registers and pc unchanged, and
      // resuming with the watch still set stops here again.
      if (const Watch* w = watch_hit(addr, 8, write))
        return e = StopEvent::watch(static_cast<WatchKind>(std::get<0>(*w)), std::max(addr, std::get<1>(*w))), true;
      u.access_addr = addr, u.access_len = 8, u.access_is_write = write;
      if (write) {
        uint8_t b[8];
        put(b, regs.x[1], 8);
        write_memory(addr, b, 8);
      } else {
        regs.x[2] = get(u.old, 8);
      }
      regs.pc += 4;
    } else if (insn == kNop) {
      regs.pc += 4;
    } else if (insn == kAddX1) {
      regs.x[1] += 1;
      regs.pc += 4;
    } else if (insn == kSvc) {
      // The exit status is the low byte of x0, so 0x101 exits with 1. With another number in x8
      // the call does nothing but advance the pc.
      if (regs.x[8] == 93) return e = StopEvent::exited(static_cast<int>(regs.x[0] & 0xff)), true;
      regs.pc += 4;
    } else if ((insn & 0xfc000000u) == 0x14000000u) {
      // Shifting left by 6 puts the offset's top bit in the sign position, and the shift back
      // extends it: 0x17ffffff becomes -1, which moves the pc back 4 bytes.
      int64_t words = static_cast<int64_t>(static_cast<int32_t>(insn << 6) >> 6);
      regs.pc += static_cast<uint64_t>(words * 4);
    } else {
      return e = StopEvent::signalled(Signal::kIll), true;
    }
    history_.push_back(u);
    if (history_.size() > history_limit) history_.pop_front();
    return false;
  }
  // The history must not be empty; resume() checks that first. All registers are restored, so
  // register writes made by the debugger since that instruction are lost too.
  Undo undo() {
    Undo u = history_.back();
    history_.pop_back();
    regs = u.regs;
    if (u.access_is_write) write_memory(u.access_addr, u.old, 8);
    return u;
  }

  std::set<uint64_t> sw_, hw_;
  std::set<Watch> watches_;
  // The newest record is at the back, where undo() takes it; the limit trims from the front.
  std::deque<Undo> history_;
};

}  // namespace vexo::debug
