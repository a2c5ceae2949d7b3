// The memory calls: anonymous private mappings, protection changes, and the
// prefault and pin states that det_read requires of the range it delivers
// into. Pages are 4 KiB; lengths are rounded up to whole pages. (The
// program break belongs to the process, sim/kernel/process.h.)
#pragma once
#include <cstdint>

#include "sim/base/guest_addr.h"
#include "sim/base/guest_memory.h"
#include "sim/base/run_control.h"

namespace vexo {

class MemoryCalls {
 public:
  // Mappings are placed in [base, end); `code` forgets translations of
  // ranges that are unmapped or reprotected.
  MemoryCalls(GuestMemory& mem, CodeCache& code, uint64_t base, uint64_t end);

  int64_t mmap(GuestAddr hint, uint64_t len, int32_t prot, int32_t flags, int32_t fd, int64_t offset);
  int64_t munmap(GuestAddr addr, uint64_t len);
  int64_t mprotect(GuestAddr addr, uint64_t len, int32_t prot);
  int64_t prefault(GuestAddr addr, uint64_t len, uint32_t flags);
  int64_t pin(GuestAddr addr, uint64_t len, uint32_t flags);

 private:
  int64_t mark(GuestAddr addr, uint64_t len, uint32_t flags, uint8_t state);

  GuestMemory& mem_;
  CodeCache& code_;
  uint64_t base_, end_;
};

}  // namespace vexo
