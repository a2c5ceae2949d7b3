// Mapping, protection and unmapping sequences: thousands of mmap, munmap,
// mprotect, brk, mem_prefault and mem_pin calls per input, straight into
// the model's dispatch, with probes of the pages by handler copies and by
// the guest's own loads and stores. A plain reference model of the address
// space (one record per page, searched linearly) predicts every result, and
// after every call the pages the call touched (and, every 8192 calls, all of
// them) must agree with it: mapped or not, protection, flags, contents.
//
// Input: a sequence of operations. The low three bits of a byte choose the
// operation (mmap, munmap, mprotect, mem_prefault, mem_pin, brk, store,
// load); a byte of 0xC0 or more repeats it as a sweep, over up to 4096
// pages at a stride, so that a short input fragments the space past the
// protection boundaries the model lets the host hold, onto the slow path.
// Arguments follow as bytes.
#include <unistd.h>

#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <vector>

#include "fuzz/common.h"
#include "sim/base/errno.h"

namespace {

using namespace vexo;
using namespace vexo::fuzz;
using Mem = GuestMemory;

constexpr uint64_t kPage = Mem::kPageSize;
constexpr uint64_t kBase = Machine::kMmapBase;
constexpr uint64_t kRegionPages = (Machine::kMmapEnd - Machine::kMmapBase) / kPage;
// munmap, mprotect and the probes aim at the first pages of the region.
constexpr uint64_t kWindow = 32768;
// Guest routines: str x1, [x0]; ret, then ldr x0, [x0]; ret, in copies at
// addresses of their own (the engine keeps an instruction that faulted once
// on the slow path).
constexpr uint64_t kCode = 0x30000000;
constexpr int kCopies = 16;
constexpr int kMaxCalls = 20000;

struct RefPage {
  bool mapped = false;
  uint8_t prot = 0, flags = 0;
  uint64_t head = 0, tail = 0;  // the words at offsets 0 and 4088
};

// The reference: the mmap region and the program break's room, flat.
struct Ref {
  std::vector<RefPage> region = std::vector<RefPage>(kRegionPages);
  std::vector<RefPage> brk = std::vector<RefPage>(Machine::kBrkMax / kPage + 1);
  uint64_t brk_base = 0, brk_cur = 0, brk_high = 0, high = 0;

  RefPage* at(uint64_t addr) {
    if (addr >= kBase && addr < Machine::kMmapEnd) return &region[(addr - kBase) / kPage];
    const uint64_t b = Mem::page_up(brk_base);
    if (addr >= b && addr < b + brk.size() * kPage) return &brk[(addr - b) / kPage];
    return nullptr;
  }
  void map(uint64_t addr, uint64_t pages, uint8_t prot) {
    for (uint64_t i = 0; i < pages; ++i) *at(addr + i * kPage) = RefPage{true, prot, 0, 0, 0};
    if (addr >= kBase) high = std::max(high, (addr - kBase) / kPage + pages);
  }
  void unmap(uint64_t addr, uint64_t pages) {
    for (uint64_t i = 0; i < pages; ++i)
      if (RefPage* p = at(addr + i * kPage)) *p = RefPage{};
    if (addr >= kBase && addr < Machine::kMmapEnd) low = std::min(low, (addr - kBase) / kPage);
  }
  bool all_mapped(uint64_t addr, uint64_t pages) {
    for (uint64_t i = 0; i < pages; ++i) {
      RefPage* p = at(addr + i * kPage);
      if (!p || !p->mapped) return false;
    }
    return true;
  }
  // Lowest free run in the region, by a plain scan from the lowest free
  // page (every page below `low` is mapped).
  uint64_t low = 0;
  uint64_t find(uint64_t pages) {
    while (low < kRegionPages && region[low].mapped) ++low;
    uint64_t run = 0;
    for (uint64_t i = low; i < kRegionPages; ++i) {
      run = region[i].mapped ? 0 : run + 1;
      if (run == pages) return kBase + (i + 1 - pages) * kPage;
    }
    return 0;
  }
};

std::string hex(uint64_t v) {
  char b[24];
  std::snprintf(b, sizeof b, "%#" PRIx64, v);
  return b;
}

// What the host lets the engine's direct accesses do at an arena address,
// asked of the kernel (a copy through a pipe faults with EFAULT instead of
// crashing): bit 0 read, bit 1 write. The write puts back the bytes there.
struct HostProbe {
  int fd[2] = {-1, -1};
  HostProbe() {
    if (::pipe(fd) != 0) fail("cannot make the probe pipe");
  }
  uint8_t access(const uint8_t* at, const uint8_t* now) {
    uint8_t out = 0, sink[8];
    if (::write(fd[1], at, 8) == 8) {
      out |= 1;
      if (::read(fd[0], sink, 8) != 8) fail("probe pipe");
    }
    if (::write(fd[1], now, 8) != 8) fail("probe pipe");
    if (::read(fd[0], const_cast<uint8_t*>(at), 8) == 8) {
      out |= 2;
    } else if (errno != EFAULT || ::read(fd[0], sink, 8) != 8) {
      fail("probe pipe");
    }
    return out;
  }
};

struct Target {
  Machine& m;
  Ref& ref;
  HostProbe& host;
  int calls = 0;
  bool verbose = false;

  int64_t call(const char* name, uint64_t a, uint64_t b, uint64_t c = 0, uint64_t d = 0, uint64_t e = 0,
               uint64_t f = 0) {
    Call k;
    k.num = call_by_name(name)->num;
    k.x[0] = a, k.x[1] = b, k.x[2] = c, k.x[3] = d, k.x[4] = e, k.x[5] = f;
    k.pc = kCode;
    ++calls;
    const int64_t r = m.syscall(k);
    if (verbose)
      std::fprintf(stderr, "%s(%s, %s, %s, %s) = %lld\n", name, hex(a).c_str(), hex(b).c_str(), hex(c).c_str(),
                   hex(d).c_str(), static_cast<long long>(r));
    return r;
  }
  void expect(const char* what, int64_t got, int64_t want, uint64_t a, uint64_t b) {
    if (got != want)
      fail(std::string(what) + "(" + hex(a) + ", " + hex(b) + ") = " + std::to_string(got) + ", reference " +
           std::to_string(want));
  }

  // The model's view of one page against the reference's.
  void check_page(uint64_t addr) {
    RefPage* p = ref.at(addr);
    if (!p) return;
    Mem& mem = m.mem();
    const std::string where = " at " + hex(addr);
    if (mem.mapped(addr, kPage) != p->mapped) fail("mapped differs" + where);
    if (mem.prot_at(addr) != (p->mapped ? p->prot : 0)) fail("protection differs" + where);
    for (uint8_t f : {Mem::kPrefaulted, Mem::kPinned})
      if (mem.has_flags(addr, kPage, f) != (p->mapped && (p->flags & f))) fail("flags differ" + where);
    uint64_t head = 0, tail = 0;
    const bool readable = p->mapped && (p->prot & Mem::kProtRead);
    if (mem.read_value(addr, head) != readable || mem.read_value(addr + kPage - 8, tail) != readable)
      fail("readability differs" + where);
    if (readable && (head != p->head || tail != p->tail))
      fail("contents differ" + where + ": " + hex(head) + " " + hex(tail) + ", reference " + hex(p->head) + " " +
           hex(p->tail));
    // The arena may allow less than the guest's protection, never more.
    const uint8_t h = host.access(mem.arena() + addr, reinterpret_cast<const uint8_t*>(&head));
    const bool writable = p->mapped && (p->prot & Mem::kProtWrite);
    if (((h & 1) && !readable) || ((h & 2) && !(readable && writable)))
      fail("the host allows more than the guest" + where + " (host " + std::to_string(h) + ")");
  }
  // The edges of a range and their neighbours, and a page inside it; the
  // rest is left to the full checks.
  void check_range(uint64_t addr, uint64_t pages) {
    addr = Mem::page_down(addr);
    const uint64_t last = addr + pages * kPage;
    for (uint64_t a : {addr - kPage, addr, addr + kPage, addr + pages / 2 * kPage, last - kPage, last})
      if (a >= addr - kPage && a <= last) check_page(a);
  }
  void check_all() {
    for (uint64_t i = 0; i <= ref.high && i < kRegionPages; ++i) check_page(kBase + i * kPage);
    const uint64_t brk_pages = (Mem::page_up(ref.brk_high) - Mem::page_up(ref.brk_base)) / kPage + 2;
    for (uint64_t i = 0; i < brk_pages && i < ref.brk.size(); ++i) check_page(Mem::page_up(ref.brk_base) + i * kPage);
  }

  void mmap(uint64_t len, uint8_t prot, uint32_t flags, uint64_t fd) {
    const int64_t got = call("mmap", 0, len, prot, flags, fd, 0);
    int64_t want;
    uint64_t pages = Mem::page_up(len) / kPage;
    if (len == 0 || (prot & ~7)) {
      want = err::kInval;
    } else if (!(flags & 0x20) || (flags & 0x01)) {
      want = err::kNoDev;
    } else if (flags != 0x22 || fd != ~uint64_t{0}) {
      want = err::kInval;
    } else if (len > Machine::kMmapEnd - Machine::kMmapBase) {
      want = err::kNoMem;
    } else {
      const uint64_t a = ref.find(pages);
      want = a ? static_cast<int64_t>(a) : err::kNoMem;
      if (a) ref.map(a, pages, prot);
    }
    expect("mmap", got, want, len, prot);
    if (want > 0) check_range(static_cast<uint64_t>(want), pages);
  }
  void munmap(uint64_t addr, uint64_t len) {
    const int64_t got = call("munmap", addr, len);
    int64_t want = 0;
    if (len == 0 || addr % kPage || addr >= Mem::kLimit || len > Mem::kLimit - addr)
      want = err::kInval;
    else
      ref.unmap(addr, Mem::page_up(len) / kPage);
    expect("munmap", got, want, addr, len);
    check_range(addr, Mem::page_up(len) / kPage);
  }
  void mprotect(uint64_t addr, uint64_t len, uint8_t prot) {
    const int64_t got = call("mprotect", addr, len, prot);
    int64_t want = 0;
    const uint64_t pages = Mem::page_up(len) / kPage;
    if (addr % kPage || (prot & ~7))
      want = err::kInval;
    else if (len == 0)
      want = 0;
    else if (addr >= Mem::kLimit || len > Mem::kLimit - addr || !ref.all_mapped(addr, pages))
      want = err::kNoMem;
    else
      for (uint64_t i = 0; i < pages; ++i) ref.at(addr + i * kPage)->prot = prot;
    expect("mprotect", got, want, addr, len);
    check_range(addr, pages);
  }
  void mark(const char* name, uint64_t addr, uint64_t len, uint32_t flags, uint8_t flag) {
    const int64_t got = call(name, addr, len, flags);
    int64_t want = 0;
    if (flags != 1) {
      want = err::kInval;
    } else if (len != 0) {
      const uint64_t first = Mem::page_down(addr), pages = (Mem::page_up(addr + len) - first) / kPage;
      if (addr + len < addr || !ref.all_mapped(first, pages)) {
        want = err::kFault;
      } else {
        for (uint64_t i = 0; i < pages; ++i) ref.at(first + i * kPage)->flags |= flag;
      }
    }
    expect(name, got, want, addr, len);
    check_range(addr, Mem::page_up(len) / kPage + 1);
  }
  void brk(uint64_t want_break) {
    const int64_t got = call("brk", want_break, 0);
    uint64_t want = ref.brk_cur;
    if (want_break >= ref.brk_base && want_break - ref.brk_base <= Machine::kBrkMax) {
      const uint64_t have_end = Mem::page_up(ref.brk_cur), want_end = Mem::page_up(want_break);
      if (want_end > have_end) {
        bool free = true;
        for (uint64_t a = have_end; a < want_end; a += kPage) free = free && ref.at(a) && !ref.at(a)->mapped;
        if (free) {
          ref.map(have_end, (want_end - have_end) / kPage, Mem::kProtRead | Mem::kProtWrite);
          want = want_break;
        }
      } else {
        ref.unmap(want_end, (have_end - want_end) / kPage);
        want = want_break;
      }
    }
    if (got == static_cast<int64_t>(want)) ref.brk_cur = want;
    ref.brk_high = std::max(ref.brk_high, ref.brk_cur);
    expect("brk", got, static_cast<int64_t>(want), want_break, 0);
    check_range(Mem::page_down(std::min(want, ref.brk_cur)), 4);
  }

  // A probe store or load: by a handler's checked copy, or by the guest.
  void probe(uint64_t addr, bool store, uint64_t value, int copy) {
    ++calls;
    RefPage* p = ref.at(addr);
    if (!p) return;
    const bool tail = addr % kPage == kPage - 8;
    const bool allowed = p->mapped && (p->prot & (store ? Mem::kProtWrite : Mem::kProtRead));
    if (copy < 0) {
      uint64_t v = value;
      const bool ok = store ? m.mem().write_value(addr, v) : m.mem().read_value(addr, v);
      if (ok != allowed) fail(std::string(store ? "checked store" : "checked load") + " at " + hex(addr));
    } else {
      const uint64_t pc = kCode + 16 * static_cast<uint64_t>(copy) + (store ? 0 : 8);
      const RunResult r = m.call(pc, {addr, value});
      const std::string fault = std::string("guest fault: ") + (store ? "write" : "read") + " of 8 bytes at " +
                                hex(addr) + (store ? " (unmapped or read-only)" : " (unmapped or unreadable)") +
                                " at pc " + hex(pc);
      if (allowed ? r.stop != Stop::kReturned : r.message != fault)
        fail(std::string(store ? "guest store" : "guest load") + " at " + hex(addr) + ": " +
             (r.message.empty() ? "returned" : r.message));
      if (allowed && !store && m.reg(0) != (tail ? p->tail : p->head))
        fail("guest load at " + hex(addr) + " read " + hex(m.reg(0)));
    }
    if (allowed && store) (tail ? p->tail : p->head) = value;
    check_page(Mem::page_down(addr));
  }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const bool verbose = getenv("VEXO_FUZZ_VERBOSE") != nullptr;
  static Ref* ref_store = new Ref;
  Ref& ref = *ref_store;
  std::fill(ref.region.begin(), ref.region.begin() + static_cast<std::ptrdiff_t>(std::min(ref.high + 1, kRegionPages)),
            RefPage{});
  std::fill(ref.brk.begin(), ref.brk.end(), RefPage{});
  ref.high = 0;
  ref.low = 0;

  Options o;
  o.quiet = true;
  o.console.capture = false;
  Machine m(o);
  if (!m.load(shell_image()).empty()) fail("cannot load the shell");
  ref.brk_base = ref.brk_cur = ref.brk_high = m.break_base();
  std::vector<uint32_t> code;
  for (int i = 0; i < kCopies; ++i) code.insert(code.end(), {0xf9000001, 0xd65f03c0, 0xf9400000, 0xd65f03c0});
  if (!m.mem().map(kCode, kPage, Mem::kProtRead | Mem::kProtWrite | Mem::kProtExec) ||
      !m.mem().write(kCode, code.data(), code.size() * 4))
    fail("cannot lay out the probes");

  static HostProbe host;
  Target t{m, ref, host};
  t.verbose = verbose;
  Bytes b(data, size);
  int checked = 0;
  auto window_addr = [&](uint16_t page) { return kBase + (page % kWindow) * kPage; };
  while (!b.empty() && t.calls < kMaxCalls) {
    const uint8_t op = b.u8();
    const bool sweep = op >= 0xC0;
    const uint64_t n = sweep ? (uint64_t{b.u8()} << 4 | (op >> 3 & 7)) + 1 : 1;
    const uint64_t stride = sweep ? (b.u8() % 8) + 1 : 1;
    const uint16_t page = b.u16();
    const uint8_t arg = b.u8();
    for (uint64_t i = 0; i < n && t.calls < kMaxCalls; ++i) {
      const uint64_t addr = window_addr(static_cast<uint16_t>(page + i * stride));
      const uint64_t pages = (arg & 0x0f) + 1;
      switch (op & 7) {
        case 0: {
          // Lengths of a few pages, now and then unaligned, and rarely one
          // of the forms the call refuses.
          const uint64_t len = pages * kPage - (arg & 0x10 ? kPage / 2 : 0);
          const uint8_t prot = arg >> 5;
          if (arg == 0xff)
            t.mmap(len, 8, 0x22, ~uint64_t{0});
          else if (arg == 0xfe)
            t.mmap(len, prot, 0x21, ~uint64_t{0});
          else if (arg == 0xfd)
            t.mmap(len, prot, 0x32, ~uint64_t{0});
          else
            t.mmap(len, prot, 0x22, ~uint64_t{0});
          break;
        }
        case 1:
          if (arg == 0xff)
            t.munmap(addr + 8, kPage);
          else
            t.munmap(addr, pages * kPage - (arg & 0x10 ? 100 : 0));
          break;
        case 2:
          t.mprotect(arg == 0xff ? addr + 1 : addr, pages * kPage - (arg & 0x10 ? 100 : 0), arg >> 5);
          break;
        case 3:
        case 4: {
          const uint64_t at = addr + (arg & 0x10 ? 0x123 : 0);
          const uint64_t len = arg & 0x20 ? 0 : pages * kPage - (arg & 0x40 ? 50 : 0);
          t.mark((op & 7) == 3 ? "mem_prefault" : "mem_pin", at, len, arg == 0xff ? 2 : 1,
                 (op & 7) == 3 ? Mem::kPrefaulted : Mem::kPinned);
          break;
        }
        case 5: {
          const int64_t delta = static_cast<int8_t>(arg) * static_cast<int64_t>(kPage) / 4;
          t.brk(static_cast<uint64_t>(static_cast<int64_t>(ref.brk_cur) + delta));
          break;
        }
        case 6:
        case 7: {
          const uint64_t at = addr + (arg & 1 ? kPage - 8 : 0);
          const int copy = arg & 2 ? -1 : static_cast<int>(((arg >> 2) + i) % kCopies);
          t.probe(at, (op & 7) == 6, 0x0101010101010101ull * (arg | 1) + i, copy);
          break;
        }
      }
    }
    if (t.calls / 8192 != checked) {
      checked = t.calls / 8192;
      t.check_all();
    }
  }
  t.check_all();
  if (m.mem().host_boundaries() > Mem::kMaxHostBoundaries) fail("host boundaries past the budget");
  return 0;
}
