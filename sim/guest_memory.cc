/*
 * Keeps the guest's pages in pages_, keyed by page number, and mirrors those that may be both read
 * and written into a table of host pointers. map, unmap and protect change both sides together, so
 * an entry never outlives its page's buffer. Accesses made by address look up one page at a time
 * through find and check its protection, except page_data, which leaves that to its caller.
 */
#include "sim/guest_memory.h"

#include <cstring>

#include "sim/errno.h"

namespace vexo {

// The table is borrowed: it must outlive this object, whose destructor still writes to it.
GuestMemory::GuestMemory(void** table) : table_(table) {}

GuestMemory::~GuestMemory() {
  // The buffers die with pages_, so the table must stop pointing at them first.
  for (auto& [page, p] : pages_) table_[page] = nullptr;
}

const GuestMemory::Page* GuestMemory::find(uint64_t page) const {
  auto it = pages_.find(page);
  return it == pages_.end() ? nullptr : &it->second;
}

// The engine's fast path may read and write a page directly only when the
// page allows both; any other page goes through on_slow_read/on_slow_write,
// which honour its protection.
void GuestMemory::sync_entry(uint64_t page, Page* p) {
  const bool direct = p && (p->prot & kProtRead) && (p->prot & kProtWrite);
  table_[page] = direct ? p->data.get() : nullptr;
}

static bool range_ok(uint64_t addr, uint64_t len) {
  // Subtracting avoids the overflow that addr + len could have: from kLimit - 16, a length of 16
  // passes, and 17 or one near 2^64 fails.
  return addr < GuestMemory::kLimit && len <= GuestMemory::kLimit - addr;
}

bool GuestMemory::map(uint64_t addr, uint64_t len, uint8_t prot) {
  if (len == 0 || addr % kPageSize || len % kPageSize || !range_ok(addr, len)) return false;
  const uint64_t first = addr >> kPageBits, last = (addr + len) >> kPageBits;
  // The whole range is checked before any page is made, so a refused map changes nothing.
  for (uint64_t pg = first; pg < last; ++pg)
    if (pages_.count(pg)) return false;
  for (uint64_t pg = first; pg < last; ++pg) {
    Page& p = pages_[pg];
    p.data.reset(new uint8_t[kPageSize]());
    p.prot = prot;
    sync_entry(pg, &p);
  }
  return true;
}

void GuestMemory::unmap(uint64_t addr, uint64_t len) {
  // A range that leaves the guest space is cut at its end, not refused.
  if (!range_ok(addr, len)) len = kLimit > addr ? kLimit - addr : 0;
  // Partly covered pages count whole: with 4096-byte pages, 0x1000 bytes at 0x1800 remove pages 1
  // and 2.
  const uint64_t first = addr >> kPageBits, last = page_up(addr + len) >> kPageBits;
  for (uint64_t pg = first; pg < last; ++pg) {
    if (pages_.erase(pg)) table_[pg] = nullptr;
  }
}

bool GuestMemory::protect(uint64_t addr, uint64_t len, uint8_t prot) {
  // Besides refusing holes, this keeps pages_[pg] below from creating pages.
  if (!mapped(addr, len)) return false;
  const uint64_t first = addr >> kPageBits, last = page_up(addr + len) >> kPageBits;
  for (uint64_t pg = first; pg < last; ++pg) {
    Page& p = pages_[pg];
    p.prot = prot;
    sync_entry(pg, &p);
  }
  return true;
}

bool GuestMemory::mapped(uint64_t addr, uint64_t len) const {
  if (!range_ok(addr, len)) return false;
  if (len == 0) return true;
  const uint64_t first = addr >> kPageBits, last = page_up(addr + len) >> kPageBits;
  for (uint64_t pg = first; pg < last; ++pg)
    if (!find(pg)) return false;
  return true;
}

bool GuestMemory::add_flags(uint64_t addr, uint64_t len, uint8_t flags) {
  if (!mapped(addr, len)) return false;
  const uint64_t first = addr >> kPageBits, last = page_up(addr + len) >> kPageBits;
  for (uint64_t pg = first; pg < last; ++pg) pages_[pg].flags |= flags;
  return true;
}

bool GuestMemory::has_flags(uint64_t addr, uint64_t len, uint8_t flags) const {
  // An empty range has no flags, though mapped accepts one.
  if (len == 0 || !mapped(addr, len)) return false;
  const uint64_t first = addr >> kPageBits, last = page_up(addr + len) >> kPageBits;
  for (uint64_t pg = first; pg < last; ++pg)
    if ((find(pg)->flags & flags) != flags) return false;
  return true;
}

uint64_t GuestMemory::find_free(uint64_t len, uint64_t from, uint64_t to) const {
  len = page_up(len);
  if (len == 0 || to > kLimit) return 0;
  uint64_t start = page_up(from);
  while (start + len <= to && start + len > start) {
    uint64_t pg = start >> kPageBits, end = (start + len) >> kPageBits, hit = 0;
    // The hit is kept as page + 1, so that 0 can mean none even when page 0 is taken. Looking for
    // two pages from page 4 with page 5 taken, the search resumes at page 6.
    for (; pg < end; ++pg)
      if (find(pg)) { hit = pg + 1; break; }
    if (!hit) return start;
    start = hit << kPageBits;
  }
  return 0;
}

template <bool kWrite, class Buf>
bool GuestMemory::copy(uint64_t addr, Buf buf, size_t n) const {
  // Only the range is checked up front. Protection is checked page by page, so a copy that fails
  // on a later page leaves the earlier chunks copied.
  if (!range_ok(addr, n)) return false;
  const uint8_t need = kWrite ? kProtWrite : kProtRead;
  while (n) {
    const Page* p = find(addr >> kPageBits);
    if (!p || !(p->prot & need)) return false;
    const uint64_t off = addr & (kPageSize - 1);
    const size_t chunk = n < kPageSize - off ? n : kPageSize - off;
    if constexpr (kWrite)
      std::memcpy(p->data.get() + off, buf, chunk);
    else
      std::memcpy(buf, p->data.get() + off, chunk);
    buf += chunk;
    addr += chunk;
    n -= chunk;
  }
  return true;
}

bool GuestMemory::read(uint64_t addr, void* dst, size_t n) const {
  return copy<false>(addr, static_cast<uint8_t*>(dst), n);
}

bool GuestMemory::write(uint64_t addr, const void* src, size_t n) {
  return copy<true>(addr, static_cast<const uint8_t*>(src), n);
}

int64_t GuestMemory::read_string(uint64_t addr, size_t limit, std::string& out) const {
  out.clear();
  while (true) {
    const Page* p = addr < kLimit ? find(addr >> kPageBits) : nullptr;
    if (!p || !(p->prot & kProtRead)) return err::kFault;
    const uint64_t off = addr & (kPageSize - 1);
    const uint8_t* s = p->data.get() + off;
    const size_t room = kPageSize - off;
    const void* nul = std::memchr(s, 0, room);
    const size_t take = nul ? static_cast<const uint8_t*>(nul) - s : room;
    // The limit leaves out the closing zero: with 5, "abcde" passes and a sixth letter fails. On
    // failure `out` keeps what earlier pages gave.
    if (out.size() + take > limit) return err::kNameTooLong;
    out.append(reinterpret_cast<const char*>(s), take);
    if (nul) return 0;
    addr += room;
  }
}

bool GuestMemory::fetch(uint64_t addr, void* dst, size_t n) const {
  const Page* p = addr < kLimit ? find(addr >> kPageBits) : nullptr;
  const uint64_t off = addr & (kPageSize - 1);
  // The bytes must lie within one page, and that page needs execute permission, not read.
  if (!p || !(p->prot & kProtExec) || off + n > kPageSize) return false;
  std::memcpy(dst, p->data.get() + off, n);
  return true;
}

// Protection is ignored, and the pointer is good only up to the end of its page and until that
// page is unmapped.
uint8_t* GuestMemory::page_data(uint64_t addr) const {
  const Page* p = addr < kLimit ? find(addr >> kPageBits) : nullptr;
  return p ? p->data.get() + (addr & (kPageSize - 1)) : nullptr;
}

}  // namespace vexo
