// The memory calls: anonymous private mappings, the program break, and the
// prefault and pin states that det_read requires of the range it delivers
// into. Pages are 4 KiB; lengths are rounded up to whole pages.
#include "sim/kernel/errno.h"
#include "sim/kernel/machine.h"

namespace vexo {

namespace {

using Mem = GuestMemory;

constexpr int32_t kProtMask = Mem::kProtRead | Mem::kProtWrite | Mem::kProtExec;
constexpr int32_t kMapShared = 0x01;
constexpr int32_t kMapPrivate = 0x02;
constexpr int32_t kMapAnonymous = 0x20;
// The one flag of mem_prefault and mem_pin: the range will be written (by
// det_read). It is required, so that a later meaning of 0 stays free.
constexpr uint32_t kMemWrite = 1;

}  // namespace

// Only MAP_PRIVATE | MAP_ANONYMOUS with descriptor -1 and offset 0 is
// mapped: files cannot be mapped (-19), a shared mapping has no second
// process to share with (-19), and every other flag, MAP_FIXED included,
// is refused (-22). The address is a hint that is not used.
int64_t sys_mmap(Machine& m, const Call& c) {
  const uint64_t len = c.x[1];
  const int32_t prot = c.i32(2), flags = c.i32(3), fd = c.i32(4);
  const int64_t offset = c.i64(5);
  if (len == 0 || (prot & ~kProtMask)) return err::kInval;
  if (!(flags & kMapAnonymous)) return err::kNoDev;
  if (flags & kMapShared) return err::kNoDev;
  if (flags != (kMapPrivate | kMapAnonymous) || fd != -1 || offset != 0) return err::kInval;
  if (len > Machine::kMmapEnd - Machine::kMmapBase) return err::kNoMem;
  const uint64_t size = Mem::page_up(len);
  const uint64_t addr = m.mem().find_free(size, Machine::kMmapBase, Machine::kMmapEnd);
  if (addr == 0 || !m.mem().map(addr, size, static_cast<uint8_t>(prot))) return err::kNoMem;
  return static_cast<int64_t>(addr);
}

// Whatever is mapped in the range goes, pinned or not, with its flags;
// pages of the range that are not mapped are no error, as on Linux. When
// the host cannot take the change, nothing goes and the call gives -12.
int64_t sys_munmap(Machine& m, const Call& c) {
  const uint64_t addr = c.x[0], len = c.x[1];
  if (len == 0 || addr % Mem::kPageSize || addr >= Mem::kLimit || len > Mem::kLimit - addr) return err::kInval;
  if (!m.mem().unmap(addr, Mem::page_up(len))) return err::kNoMem;
  m.invalidate_code(addr, Mem::page_up(len));
  return 0;
}

int64_t sys_mprotect(Machine& m, const Call& c) {
  const uint64_t addr = c.x[0], len = c.x[1];
  const int32_t prot = c.i32(2);
  if (addr % Mem::kPageSize || (prot & ~kProtMask)) return err::kInval;
  if (len == 0) return 0;
  if (addr >= Mem::kLimit || len > Mem::kLimit - addr) return err::kNoMem;
  if (!m.mem().protect(addr, Mem::page_up(len), static_cast<uint8_t>(prot))) return err::kNoMem;
  m.invalidate_code(addr, Mem::page_up(len));
  return 0;
}

// As on Linux, the result is the break after the call: the old one when
// the request is refused (below the start, beyond kBrkMax, or over a
// mapping), so brk(0) asks for the current break.
int64_t sys_brk(Machine& m, const Call& c) {
  const uint64_t want = c.x[0];
  const uint64_t cur = m.brk_cur;
  if (m.brk_base == 0 || want < m.brk_base || want - m.brk_base > Machine::kBrkMax) return static_cast<int64_t>(cur);
  const uint64_t have_end = Mem::page_up(cur), want_end = Mem::page_up(want);
  if (want_end > have_end) {
    if (!m.mem().map(have_end, want_end - have_end, Mem::kProtRead | Mem::kProtWrite)) return static_cast<int64_t>(cur);
  } else if (want_end < have_end) {
    if (!m.mem().unmap(want_end, have_end - want_end)) return static_cast<int64_t>(cur);
    m.invalidate_code(want_end, have_end - want_end);
  }
  m.brk_cur = want;
  return static_cast<int64_t>(want);
}

// Prefault and pin work on every page that the range touches, so that an
// unaligned buffer (a static one inside the program's segment) is covered.
// They are independent states: pinning does not prefault, and det_read
// needs both. A length of 0 touches no page and succeeds.
static int64_t mark(Machine& m, const Call& c, uint8_t flag) {
  if (c.u32(2) != kMemWrite) return err::kInval;
  return m.mem().add_flags(c.x[0], c.x[1], flag) ? 0 : err::kFault;
}

int64_t sys_mem_prefault(Machine& m, const Call& c) { return mark(m, c, Mem::kPrefaulted); }
int64_t sys_mem_pin(Machine& m, const Call& c) { return mark(m, c, Mem::kPinned); }

}  // namespace vexo
