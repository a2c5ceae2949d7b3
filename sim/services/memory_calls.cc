#include "sim/services/memory_calls.h"

#include "abi/constants.h"
#include "sim/base/errno.h"

namespace vexo {

namespace {

using Mem = GuestMemory;

constexpr int32_t kProtMask = abi::prot_read | abi::prot_write | abi::prot_exec;
static_assert(abi::prot_read == Mem::kProtRead && abi::prot_write == Mem::kProtWrite &&
              abi::prot_exec == Mem::kProtExec);

}  // namespace

MemoryCalls::MemoryCalls(GuestMemory& mem, CodeCache& code, uint64_t base, uint64_t end)
    : mem_(mem), code_(code), base_(base), end_(end) {}

// Only MAP_PRIVATE | MAP_ANONYMOUS with descriptor -1 and offset 0 is
// mapped: files cannot be mapped (-19), a shared mapping has no second
// process to share with (-19), and every other flag, MAP_FIXED included,
// is refused (-22). The address is a hint that is not used.
int64_t MemoryCalls::mmap(GuestAddr, uint64_t len, int32_t prot, int32_t flags, int32_t fd, int64_t offset) {
  if (len == 0 || (prot & ~kProtMask)) return err::kInval;
  if (!(flags & abi::map_anonymous)) return err::kNoDev;
  if (flags & abi::map_shared) return err::kNoDev;
  if (flags != (abi::map_private | abi::map_anonymous) || fd != -1 || offset != 0) return err::kInval;
  if (len > end_ - base_) return err::kNoMem;
  const uint64_t size = Mem::page_up(len);
  const uint64_t addr = mem_.find_free(size, base_, end_);
  if (addr == 0 || !mem_.map(addr, size, static_cast<uint8_t>(prot))) return err::kNoMem;
  return static_cast<int64_t>(addr);
}

// Whatever is mapped in the range goes, pinned or not, with its flags;
// pages of the range that are not mapped are no error, as on Linux. When
// the host cannot take the change, nothing goes and the call gives -12.
int64_t MemoryCalls::munmap(GuestAddr addr, uint64_t len) {
  if (len == 0 || Mem::page_offset(addr) || !Mem::in_space(addr, len)) return err::kInval;
  if (!mem_.unmap(addr, Mem::page_up(len))) return err::kNoMem;
  code_.invalidate_code(addr, Mem::page_up(len));
  return 0;
}

int64_t MemoryCalls::mprotect(GuestAddr addr, uint64_t len, int32_t prot) {
  if (Mem::page_offset(addr) || (prot & ~kProtMask)) return err::kInval;
  if (len == 0) return 0;
  if (!Mem::in_space(addr, len)) return err::kNoMem;
  if (!mem_.protect(addr, Mem::page_up(len), static_cast<uint8_t>(prot))) return err::kNoMem;
  code_.invalidate_code(addr, Mem::page_up(len));
  return 0;
}

// Prefault and pin work on every page that the range touches, so that an
// unaligned buffer (a static one inside the program's segment) is covered.
// They are independent states: pinning does not prefault, and det_read
// needs both. A length of 0 touches no page and succeeds.
int64_t MemoryCalls::mark(GuestAddr addr, uint64_t len, uint32_t flags, uint8_t state) {
  if (flags != abi::mem_write) return err::kInval;
  return mem_.add_flags_at(addr, len, state);
}

int64_t MemoryCalls::prefault(GuestAddr addr, uint64_t len, uint32_t flags) {
  return mark(addr, len, flags, Mem::kPrefaulted);
}
int64_t MemoryCalls::pin(GuestAddr addr, uint64_t len, uint32_t flags) { return mark(addr, len, flags, Mem::kPinned); }

}  // namespace vexo
