// The two CPU engines against each other. Each input is a short program of
// A64 instructions (integer data processing, loads and stores of every
// addressing form, pairs, exclusives and ordered accesses, branches within
// the program, system-register reads and writes, traps) with the registers,
// flags and data bytes it starts from; it runs on dynarmic and on Unicorn in
// the sandbox of testing/engine_diff.h, and everything the guest can see
// afterwards must agree: x0-x30, sp, pc, nzcv, fpcr, fpsr, tpidr_el0, the
// vector registers, the data pages, how the run stopped (the fault's kind,
// address, size and PC) and the count of retired instructions.
//
// Input: a budget byte, register selectors, a seed for the data bytes, then
// one instruction per five bytes (a class byte and 32 bits of fields). The
// generator leaves out the encodings the architecture calls unpredictable
// (a loaded register that is also the written-back base, and the like) and
// the forms listed in fuzz/README.md where an engine is known to be wrong
// and the model cannot put it right.
//
// VEXO_FUZZ_VERBOSE=1 build/inst/fuzz_diff FILE prints the program as a row
// of tests/engine_diff_test.cc would hold it, and both outcomes.
#include <cstdio>
#include <cstdlib>

#include "fuzz/common.h"
#include "testing/engine_diff.h"
#include "testing/rng.h"

namespace {

using namespace vexo;
using namespace vexo::test;
using vexo::fuzz::Bytes;

constexpr size_t kMaxInsns = 96;

class Generator {
 public:
  explicit Generator(Bytes& in) : in_(in) {}

  DiffStart make() {
    DiffStart s;
    const uint8_t b = in_.u8();
    // A quarter of the programs end by a small budget, which the engines
    // must meet exactly; the rest have room to reach their end (a loop
    // among them stops at the budget). dynarmic single-steps the last 1024
    // instructions of a budget: the first 176 of 1200 run as blocks.
    s.budget = b < 64 ? 1 + b % 48 : 1200;
    for (int i = 0; i < 31; ++i) s.regs.x[i] = value(i);
    // One read after another, in the order written (the order in which a
    // call's arguments are evaluated is the compiler's).
    const uint8_t sp_sel = in_.u8();
    const uint16_t sp_off = in_.u16();
    s.regs.sp = pointer(sp_sel, sp_off) & ~uint64_t{in_.u8() < 224 ? 15u : 0u};
    s.regs.nzcv = uint32_t(in_.u8() & 0xf) << 28;
    s.regs.fpcr = fpcr(in_.u8());
    // FPSR's byte: its cumulative flags, and in a bit FPSR has not there
    // whether each trap's handler stops the run (which then goes on).
    const uint8_t fpsr = in_.u8();
    s.regs.fpsr = fpsr & 0x9f;
    s.stop_at_traps = fpsr & 0x20;
    s.regs.tpidr_el0 = in_.u8() < 128 ? 0 : in_.u64();
    for (int i = 0; i < 32; ++i) s.regs.v[i] = {0x0101010101010101ull * i, ~0x0101010101010101ull * i};
    Rng r(in_.u64());
    s.data.resize(kDiffDataBytes);
    for (size_t i = 0; i < s.data.size(); i += 8) {
      const uint64_t v = r.next();
      std::memcpy(&s.data[i], &v, 8);
    }
    s.rodata.resize(256);
    for (size_t i = 0; i < s.rodata.size(); i += 8) {
      const uint64_t v = r.next();
      std::memcpy(&s.rodata[i], &v, 8);
    }
    while (!in_.empty() && ops_.size() < kMaxInsns) {
      const uint8_t c = in_.u8();
      insn(c, in_.u32());
    }
    // Branch targets are fractions of the program, resolved now that its
    // length is known; the program ends with brk #0.
    const size_t n = ops_.size();
    for (size_t i = 0; i < n; ++i) {
      Op& o = ops_[i];
      if (o.branch == kNone) continue;
      int64_t t = static_cast<int64_t>(o.forward ? i + 1 + o.target * (n - i) / 256 : o.target * (n + 1) / 256);
      while (t < static_cast<int64_t>(n) && ops_[t].glued) --t;
      const int64_t d = t - static_cast<int64_t>(i);
      switch (o.branch) {
        case kImm26:
          o.word |= static_cast<uint32_t>(d) & 0x3ffffff;
          break;
        case kImm19:
          o.word |= (static_cast<uint32_t>(d) & 0x7ffff) << 5;
          break;
        case kImm14:
          o.word |= (static_cast<uint32_t>(d) & 0x3fff) << 5;
          break;
        case kAdr: {
          const uint32_t imm = static_cast<uint32_t>(d * 4) & 0x1fffff;
          o.word |= (imm & 3) << 29 | (imm >> 2) << 5;
          break;
        }
        case kNone:
          break;
      }
    }
    for (const Op& o : ops_) s.code.push_back(o.word);
    s.code.push_back(0xd4200000);
    return s;
  }

 private:
  enum Branch : uint8_t { kNone, kImm26, kImm19, kImm14, kAdr };
  struct Op {
    uint32_t word;
    Branch branch = kNone;
    uint8_t target = 0;    // in 256ths: of the rest of the program, or of all of it
    bool forward = false;  // to an instruction after this one
    bool glued = false;    // runs only after the one before (no branch lands here)
  };

  // An address in or around the sandbox's data: from just below the data
  // pages to just past the read-only one, some aligned.
  static uint64_t pointer(uint8_t sel, uint16_t off) {
    uint64_t p = kDiffData - 64 + off % (kDiffDataBytes + GuestMemory::kPageSize + 128);
    if (sel & 0x10) p &= ~uint64_t{7};
    if (sel & 0x20) p &= ~uint64_t{15};
    return p;
  }

  uint64_t value(int reg) {
    const uint8_t sel = in_.u8();
    switch (sel & 3) {
      case 0:
      case 1:
        pointers_.push_back(reg);
        return pointer(sel, in_.u16());
      case 2:
        return static_cast<uint64_t>(static_cast<int8_t>(in_.u8()));
      default:
        if (sel & 0x10) {
          // Past the 32-bit space: bits above it set on an address that
          // would be the sandbox's.
          pointers_.push_back(reg);
          return pointer(sel, in_.u16()) | (uint64_t{1} << (32 + (sel >> 5) * 4));
        }
        return in_.u64();
    }
  }

  // Rounding modes and the FZ, DN and AHP bits; the other bits of FPCR
  // hold no state on this processor.
  static uint32_t fpcr(uint8_t b) { return uint32_t(b & 3) << 22 | uint32_t((b >> 2) & 7) << 24; }

  // A base register for an access: mostly one that starts as a pointer.
  unsigned base(uint8_t b) {
    if (b < 40) return 31;  // sp
    if (b < 230 && !pointers_.empty()) return pointers_[b % pointers_.size()];
    return b & 31;
  }

  void emit(uint32_t w) { ops_.push_back(Op{w}); }
  // An instruction that needs the one just emitted before it.
  void emit_glued(uint32_t w) {
    ops_.push_back(Op{w});
    ops_.back().glued = true;
  }
  void emit_branch(uint32_t w, Branch k, uint8_t target, bool forward) { ops_.push_back(Op{w, k, target, forward}); }

  // A register other than `a` and `b` (a register number 31 is not
  // compared: it names sp or xzr, never the same register as a loaded one).
  static unsigned other(unsigned r, unsigned a, unsigned b = 31, unsigned c = 31) {
    while ((r == a && a != 31) || (r == b && b != 31) || (r == c && c != 31)) r = (r + 1) % 31;
    return r;
  }

  // A register a load may write: not xzr, since dynarmic leaves out the
  // access of a load into xzr, which the architecture makes (and faults on).
  static unsigned loaded(unsigned r) { return r == 31 ? 30 : r; }

  void insn(uint8_t c, uint32_t f) {
    const unsigned rd = f & 31, rn = (f >> 5) & 31, rm = (f >> 16) & 31, ra = (f >> 10) & 31;
    const uint32_t sf = (f >> 31) << 31;
    switch (c % 32) {
      case 0:  // add/sub immediate
        emit(0x11000000 | (f & 0xe0000000) | ((f >> 7) & 1) << 22 | (f & 0x3ffc00) | (f & 0x3ff));
        break;
      case 1:  // logical immediate (any N, immr, imms: some are undefined)
        emit(0x12000000 | (f & 0xe0000000) | (f & 0x7ffc00) | (f & 0x3ff));
        break;
      case 2:  // move wide
        emit(0x12800000 | (f & 0xe0000000) | (f & 0x600000) >> 0 | (f & 0x1fffe0) | rd);
        break;
      case 3:  // bitfield
        emit(0x13000000 | (f & 0xe0000000) | (f & 0x7ffc00) | (f & 0x3ff));
        break;
      case 4:  // extract
        emit(0x13800000 | sf | (sf >> 9) | (f & 0x1ffc00) | (f & 0x3ff));
        break;
      case 5:  // logical shifted register
        emit(0x0a000000 | (f & 0xe0ffffff));
        break;
      case 6:  // add/sub shifted register
        emit(0x0b000000 | (f & 0xe0dfffff));
        break;
      case 7:  // add/sub extended register
        emit(0x0b200000 | (f & 0xe01fffff));
        break;
      case 8:  // adc, sbc and their flag-setting forms
        emit(0x1a000000 | (f & 0xe01f03ff));
        break;
      case 9:  // conditional compare, register or immediate
        emit(0x1a400000 | (f & 0xc0000000) | 1u << 29 | (f & 0x1ffbef));
        break;
      case 10:  // conditional select
        emit(0x1a800000 | (f & 0xc0000000) | (f & 0x1ffc00 & ~0x800u) | (f & 0x3ff));
        break;
      case 11: {  // two sources: divisions, shifts, crc32
        static constexpr uint32_t ops[] = {2, 3, 8, 9, 10, 11, 16, 17, 18, 19, 20, 21, 22, 23};
        const uint32_t op = ops[(f >> 10) % 14];
        const uint32_t s = op >= 16 ? (op & 3) == 3 ? 1u << 31 : 0 : sf;
        emit(0x1ac00000 | s | rm << 16 | op << 10 | rn << 5 | rd);
        break;
      }
      case 12: {  // one source: rbit, rev16, rev32, rev, clz, cls
        const uint32_t op = (f >> 10) % 6;
        emit(0x5ac00000 | (op == 3 ? 1u << 31 : sf) | op << 10 | rn << 5 | rd);
        break;
      }
      case 13: {  // three sources: madd, msub, the long and high multiplies
        static constexpr uint32_t ops[] = {0x000, 0x001, 0x020, 0x021, 0x040, 0x0a0, 0x0a1, 0x0c0};
        const uint32_t op = ops[(f >> 21) & 7];
        // smulh and umulh have no addend: its field is all ones.
        const unsigned a = op == 0x040 || op == 0x0c0 ? 31 : ra;
        emit(0x1b000000 | (op & 0xfe0 ? 1u << 31 : sf) | (op >> 5) << 21 | rm << 16 | (op & 1) << 15 | a << 10 |
             rn << 5 | rd);
        break;
      }
      case 14:  // adr, adrp
        emit(0x10000000 | (f & 0xe0000000) | (f & 0x00ffffe0 & 0x7fffe0) | rd);
        break;
      case 15:
      case 16:
        load_store(c, f);
        break;
      case 17:
        pair(f);
        break;
      case 18:
        exclusive(c, f);
        break;
      case 19:
        branch(c, f);
        break;
      case 20:
        sysreg(c, f);
        break;
      case 21:
        simd_access(c, f);
        break;
      case 22: {  // a trap, a stop or a hint
        static constexpr uint32_t words[] = {0xd4000001, 0xd4000021, 0xd4200000, 0xd4400000, 0x00000000,
                                             0xd503201f, 0xd503203f, 0xd503309f, 0xd50339bf, 0xd5033fdf};
        const uint32_t w = words[(f >> 8) % 10];
        emit(w == 0xd4000001 || w == 0xd4000021 ? w | (f & 0xffff) << 5 : w);
        break;
      }
      default:  // more of the common cases
        if (c & 0x20)
          load_store(c, f);
        else
          insn(static_cast<uint8_t>(c >> 2), f ^ 0x9e3779b9u);
        break;
    }
  }

  // Single registers: unsigned offset, unscaled, pre- and post-index,
  // register offset, literal.
  void load_store(uint8_t c, uint32_t f) {
    const uint32_t size = f >> 30, opc = (f >> 22) & 3;
    const unsigned n = base(static_cast<uint8_t>(f >> 14));
    // opc 00 stores; the rest load (or prefetch, size 11 opc 10; literal:
    // opc 11).
    const bool prefetch = size == 3 && opc == 2;
    unsigned t = opc != 0 && !prefetch ? loaded(f & 31) : f & 31;
    switch ((c >> 6) & 3) {
      case 0: {  // unsigned offset, a small one mostly
        const uint32_t imm = (f & (1u << 21)) ? (f >> 10) & 0xfff : (f >> 10) & 0x1f;
        emit(size << 30 | 0x39000000 | opc << 22 | imm << 10 | n << 5 | t);
        break;
      }
      case 1: {  // imm9: unscaled, post-index, unprivileged, pre-index
        const uint32_t idx = (f >> 10) & 3;
        const uint32_t imm = (f >> 12) & 0x1ff;
        if (idx & 1) t = other(t, n);
        emit(size << 30 | 0x38000000 | opc << 22 | imm << 12 | idx << 10 | n << 5 | t);
        break;
      }
      case 2: {  // register offset: uxtw, lsl, sxtw, sxtx
        static constexpr uint32_t options[] = {2, 3, 6, 7};
        const unsigned m = static_cast<unsigned>(f >> 16) & 31;
        emit(size << 30 | 0x38200800 | opc << 22 | m << 16 | options[(f >> 5) & 3] << 13 | ((f >> 12) & 1) << 12 |
             n << 5 | t);
        break;
      }
      default: {  // literal: within the program's page, either way
        const uint32_t lopc = (f >> 29) & 3;
        if (lopc != 3) t = loaded(t);
        const int32_t off = static_cast<int32_t>((f >> 5) & 0x3ff) - 0x100;
        emit(lopc << 30 | 0x18000000 | (static_cast<uint32_t>(off) & 0x7ffff) << 5 | t);
        break;
      }
    }
  }

  void pair(uint32_t f) {
    static constexpr uint32_t opcs[] = {0, 2, 1, 2};  // w, x, ldpsw (loads only), x
    uint32_t opc = opcs[f >> 30];
    const uint32_t idx = (f >> 23) & 3, load = (f >> 22) & 1;
    if (opc == 1 && !load) opc = 0;  // the store form is a tag store
    const unsigned n = base(static_cast<uint8_t>(f >> 14));
    unsigned t = f & 31, t2 = (f >> 10) & 31;
    if (load) {
      t = loaded(t);
      t2 = loaded(t2);
    }
    if (idx & 1) {
      t = other(t, n);
      t2 = other(t2, n);
    }
    if (load) t2 = other(t2, t, (idx & 1) ? n : 31);
    const uint32_t imm = (f >> 24) & 0x3f;  // -32..31 after the sign
    const uint32_t imm7 = (imm & 0x20) ? (imm | 0x40) : imm;
    emit(opc << 30 | 0x28000000 | idx << 23 | load << 22 | imm7 << 15 | t2 << 10 | n << 5 | t);
  }

  // ldxr, stxr, ldaxr, stlxr, ldxp, stxp, ldaxp, stlxp, ldar, stlr, clrex.
  void exclusive(uint8_t c, uint32_t f) {
    unsigned form = (c >> 5) & 7;
    // The exclusives of one program are of one size, singles or pairs: a
    // store-exclusive of another size than its load may or may not succeed
    // (the architecture leaves it open; dynarmic lets it, Unicorn does not).
    if (form < 6) {
      if (excl_size_ < 0) {
        excl_size_ = static_cast<int>(f >> 30);
        excl_pair_ = form >= 4;
      }
      if (excl_pair_ != (form >= 4)) form = excl_pair_ ? 4 + (form & 1) : form & 3;
    }
    const uint32_t size = form < 6 ? static_cast<uint32_t>(excl_size_) : f >> 30;
    // The address is made 16-byte aligned first (and xN, xN, #~15): dynarmic
    // makes an unaligned exclusive or ordered access where the architecture
    // faults (fuzz/README.md).
    unsigned n = base(static_cast<uint8_t>(f >> 14));
    if (n == 31) n = pointers_.empty() ? 0 : pointers_[0];
    if (form != 7) emit(0x927cec00 | n << 5 | n);
    unsigned t = f & 31, t2 = (f >> 10) & 31, s = (f >> 16) & 31;
    const uint32_t o0 = (f >> 15) & 1;
    switch (form) {
      case 0:
      case 1:  // ldxr, ldaxr
        emit_glued(size << 30 | 0x085f7c00 | o0 << 15 | n << 5 | loaded(t));
        break;
      case 2:
      case 3:  // stxr, stlxr: the status register is neither the data nor the base
        s = other(s == t ? (s + 1) % 31 : s, t, n);
        emit_glued(size << 30 | 0x08000000 | s << 16 | o0 << 15 | 0x1f << 10 | n << 5 | t);
        break;
      case 4: {  // ldxp, ldaxp (32 or 64-bit elements)
        t = loaded(t);
        t2 = other(loaded(t2), t);
        emit_glued((2 | (size & 1)) << 30 | 0x087f0000 | o0 << 15 | t2 << 10 | n << 5 | t);
        break;
      }
      case 5:  // stxp, stlxp
        s = other(s == t || s == t2 ? (std::max(t, t2) + 1) % 31 : s, t, t2, n);
        emit_glued((2 | (size & 1)) << 30 | 0x08200000 | s << 16 | o0 << 15 | t2 << 10 | n << 5 | t);
        break;
      case 6:  // ldar, stlr
        emit_glued(size << 30 | 0x089f7c00 | ((f >> 22) & 1) << 22 | 1u << 15 | n << 5 |
                   ((f >> 22) & 1 ? loaded(t) : t));
        break;
      default:  // clrex with any CRm
        emit(0xd503305f | ((f >> 8) & 15) << 8);
        break;
    }
  }

  void branch(uint8_t c, uint32_t f) {
    // Mostly forward; one branch in 64 may go anywhere, back too (a loop
    // runs to the budget, which costs a thousand instructions).
    const uint8_t target = static_cast<uint8_t>(f >> 24);
    const bool forward = (f & 0x00fc0000) != 0;
    const unsigned r = f & 31;
    switch ((c >> 5) & 7) {
      case 0:  // b
        emit_branch(0x14000000, kImm26, target, forward);
        break;
      case 1:  // bl
        emit_branch(0x94000000, kImm26, target, forward);
        break;
      case 2:
      case 3:  // b.cond, any condition
        emit_branch(0x54000000 | ((f >> 8) & 15), kImm19, target, forward);
        break;
      case 4:  // cbz, cbnz
        emit_branch((f & 0x80000000) | 0x34000000 | ((f >> 8) & 1) << 24 | r, kImm19, target, forward);
        break;
      case 5:  // tbz, tbnz
        emit_branch((f & 0x80000000) | 0x36000000 | ((f >> 8) & 1) << 24 | ((f >> 9) & 31) << 19 | r, kImm14, target,
                    forward);
        break;
      case 6: {  // adr xN, target; br, blr or ret xN
        const unsigned k = 16 + (f & 1);
        emit_branch(0x10000000 | k, kAdr, target, forward);
        static constexpr uint32_t to[] = {0xd61f0000, 0xd63f0000, 0xd65f0000, 0xd61f0000};
        emit(to[(f >> 1) & 3] | k << 5);
        break;
      }
      default:  // ret: to wherever x30 points
        emit(0xd65f03c0);
        break;
    }
  }

  void sysreg(uint8_t c, uint32_t f) {
    const unsigned t = f & 31;
    static constexpr uint32_t reads[] = {
        0xd53b4200,  // nzcv
        0xd53b4400,  // fpcr
        0xd53b4420,  // fpsr
        0xd53bd040,  // tpidr_el0
        0xd53be040,  // cntvct_el0
        0xd53be000,  // cntfrq_el0
    };
    static constexpr uint32_t writes[] = {
        0xd51b4200,  // nzcv
        0xd51b4400,  // fpcr
        0xd51b4420,  // fpsr
        0xd51bd040,  // tpidr_el0
    };
    if (c & 0x80) {
      const uint32_t w = writes[(f >> 8) % 4];
      // FPCR is written with its rounding mode, FZ, DN and AHP bits only
      // (and xN, xN, #0x7c00000): the engines keep different sets of the
      // bits without function here (fuzz/README.md).
      if (w == 0xd51b4400 && t != 31) emit(0x926a1000 | t << 5 | t);
      // FPSR without its AArch32 comparison flags, bits 28-31 (and xN, xN,
      // #0xfffffff): RES0 on a processor without AArch32, which dynarmic
      // is and Unicorn is not.
      if (w == 0xd51b4420 && t != 31) emit(0x92406c00 | t << 5 | t);
      if ((w == 0xd51b4400 || w == 0xd51b4420) && t != 31)
        emit_glued(w | t);
      else
        emit(w | t);
    } else {
      emit(reads[(f >> 8) % 6] | t);
    }
  }

  // Vector registers: loads and stores of b, h, s, d and q, single and in
  // pairs, and moves between general and vector registers.
  void simd_access(uint8_t c, uint32_t f) {
    const unsigned n = base(static_cast<uint8_t>(f >> 14));
    const unsigned t = f & 31;
    switch ((c >> 5) & 3) {
      case 0: {  // single, unsigned offset: size and opc pick b..q
        const uint32_t size = f >> 30, opc = (f >> 22) & 1;
        const bool q = (f >> 23) & 1;
        const uint32_t imm = (f >> 10) & 0x1f;
        emit((q ? 0 : size) << 30 | 0x3d000000 | ((q ? 2 : 0) | opc) << 22 | imm << 10 | n << 5 | t);
        break;
      }
      case 1: {  // pairs of s, d, q, signed offset
        const uint32_t opc = (f >> 30) % 3, load = (f >> 22) & 1;
        unsigned t2 = (f >> 10) & 31;
        if (load && t2 == t) t2 = (t2 + 1) & 31;
        const uint32_t imm7 = ((f >> 24) & 0x1f) | ((f & 0x20) ? 0x60 : 0);
        emit(opc << 30 | 0x2d000000 | load << 22 | imm7 << 15 | t2 << 10 | n << 5 | t);
        break;
      }
      case 2: {  // fmov between x and d; ins and umov of a doubleword
        static constexpr uint32_t w[] = {0x9e670000, 0x9e660000, 0x4e181c00, 0x4e183c00};
        emit(w[(f >> 8) & 3] | ((f >> 5) & 31) << 5 | t);
        break;
      }
      default: {  // ld1 and st1 of one register, 8 or 16 bytes
        const uint32_t q = (f >> 30) & 1, load = (f >> 22) & 1;
        emit(q << 30 | 0x0c007000 | load << 22 | ((f >> 10) & 3) << 10 | n << 5 | t);
        break;
      }
    }
  }

  Bytes& in_;
  std::vector<Op> ops_;
  std::vector<unsigned> pointers_;
  int excl_size_ = -1;  // the size of the program's exclusives, once one is made
  bool excl_pair_ = false;
};

DiffPair* pair = nullptr;

}  // namespace

// The engines are built before the first input (dynarmic's one-time set-up
// makes millions of allocations), and warmed by a program of one nop.
//
// Both engines keep state of their own from one program to the next (Unicorn
// its memory map's tables and the hooks of translated blocks, freed when
// they are next rebuilt), so an input often ends with more allocations than
// frees, and libFuzzer would then run LeakSanitizer after it, about 150 ms
// each time. The per-input check is off (-detect_leaks=0 comes first, so a
// flag given later still decides); LeakSanitizer still checks the whole
// process when it exits.
extern "C" int LLVMFuzzerInitialize(int* argc, char*** argv) {
  static std::vector<char*> args;
  static char no_leak_check[] = "-detect_leaks=0";
  args.assign(*argv, *argv + *argc);
  args.insert(args.begin() + 1, no_leak_check);
  args.push_back(nullptr);
  *argc += 1;
  *argv = args.data();
  pair = new DiffPair;
  DiffStart s;
  s.code = {0xd503201f, 0xd4200000};
  pair->dynarmic().run(s);
  pair->unicorn().run(s);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const bool verbose = std::getenv("VEXO_FUZZ_VERBOSE") != nullptr;
  Bytes in(data, size);
  const DiffStart s = Generator(in).make();
  // Reused from input to input: two fewer 8 KiB allocations each.
  static DiffOutcome d, u;
  pair->dynarmic().run(s, d);
  pair->unicorn().run(s, u);
  std::string diff = differences(d, u);
  if (!diff.empty() && known_disagreement(s, d, u)) diff.clear();
  if (verbose || !diff.empty()) {
    std::fprintf(stderr, "%s\ndynarmic:\n%s\nunicorn:\n%s", listing(s).c_str(), dump(d).c_str(), dump(u).c_str());
    if (!diff.empty()) std::fprintf(stderr, "\n=== the engines disagree (dynarmic, unicorn):\n%s", diff.c_str());
    std::fflush(stderr);
  }
  if (!diff.empty()) __builtin_trap();
  return 0;
}
