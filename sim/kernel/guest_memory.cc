/*
 * Keeps the guest's mappings and makes checked copies to and from its memory. pages_ records the
 * protection and flags of each mapped page; the arena's host protection and the engine's page
 * table follow from it and have to change along with it. map, unmap and protect bring these into
 * step, then take a new layout value, and tell the observer last. The copying methods look in
 * pages_ before touching the arena, because an unmapped page is inaccessible on the host and would
 * fault.
 */
#include "sim/kernel/guest_memory.h"

#include <sys/mman.h>

#include <cstring>

#include "sim/kernel/errno.h"

namespace vexo {

GuestMemory::GuestMemory(void** table, uint8_t* arena) : table_(table), arena_(arena) {}

// Host protection of a guest page in the arena: what the engine's direct
// accesses may do there. Anything else faults on the host and is retried
// by the engine through the page table and the checked slow path. An
// executable page is readable, since instruction fetches read it; as with
// Linux on arm64 without execute-only support, PROT_EXEC implies reads.
static int host_prot(uint8_t prot) {
  // kProtExec never becomes a host PROT_EXEC: guest instructions are read from the arena as data.
  int p = PROT_NONE;
  if (prot & (GuestMemory::kProtRead | GuestMemory::kProtExec)) p |= PROT_READ;
  if (prot & GuestMemory::kProtWrite) p |= PROT_READ | PROT_WRITE;
  return p;
}

// Replaces arena pages with fresh inaccessible ones: their bytes are gone
// and a later map finds them zero.
static void discard(uint8_t* at, uint64_t len) {
  ::mmap(at, len, PROT_NONE, MAP_FIXED | MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
}

GuestMemory::~GuestMemory() {
  for (auto& [page, p] : pages_) table_[page] = nullptr;
  // One call over the whole arena replaces a discard for each page, and is skipped when nothing is
  // mapped.
  if (!pages_.empty()) discard(arena_, kLimit);
}

const GuestMemory::Page* GuestMemory::find(uint64_t page) const {
  auto it = pages_.find(page);
  return it == pages_.end() ? nullptr : &it->second;
}

// The engine's fast path may read and write a page directly only when the
// page allows both; any other page goes through on_slow_read/on_slow_write,
// which honour its protection.
void GuestMemory::sync_entry(uint64_t page, Page* p) {
  // A read-only or executable-only page therefore has a null entry even though it is mapped, so
  // null does not mean unmapped.
  const bool direct = p && (p->prot & kProtRead) && (p->prot & kProtWrite);
  table_[page] = direct ? arena_ + (page << kPageBits) : nullptr;
}

// Subtracting from kLimit, not adding to addr, keeps a huge length from wrapping past the test. An
// address equal to kLimit fails even with a length of 0.
static bool range_ok(uint64_t addr, uint64_t len) {
  return addr < GuestMemory::kLimit && len <= GuestMemory::kLimit - addr;
}

bool GuestMemory::map(uint64_t addr, uint64_t len, uint8_t prot) {
  if (len == 0 || addr % kPageSize || len % kPageSize || !range_ok(addr, len)) return false;
  const uint64_t first = addr >> kPageBits, last = (addr + len) >> kPageBits;
  // The whole range is tested before anything changes, so an overlap refuses the call with every
  // existing page untouched.
  for (uint64_t pg = first; pg < last; ++pg)
    if (pages_.count(pg)) return false;
  // This can fail, so it comes before pages_ and the table are altered.
  if (::mprotect(arena_ + addr, len, host_prot(prot)) != 0) return false;
  for (uint64_t pg = first; pg < last; ++pg) {
    Page& p = pages_[pg];
    p.prot = prot;
    sync_entry(pg, &p);
  }
  relaid();
  changed(addr, len);
  return true;
}

void GuestMemory::unmap(uint64_t addr, uint64_t len) {
  // A range that runs past the end of the address space is cut there instead of being refused.
  if (!range_ok(addr, len)) len = kLimit > addr ? kLimit - addr : 0;
  const uint64_t first = addr >> kPageBits, last = page_up(addr + len) >> kPageBits;
  for (uint64_t pg = first; pg < last; ++pg) {
    if (pages_.erase(pg)) {
      table_[pg] = nullptr;
      discard(arena_ + (pg << kPageBits), kPageSize);
    }
  }
  relaid();
  if (last > first) changed(first << kPageBits, (last - first) << kPageBits);
}

bool GuestMemory::protect(uint64_t addr, uint64_t len, uint8_t prot) {
  // Besides refusing gaps, this ensures that pages_[pg] below finds an entry; on an unmapped page
  // it would create one.
  if (!mapped(addr, len)) return false;
  const uint64_t first = addr >> kPageBits, last = page_up(addr + len) >> kPageBits;
  ::mprotect(arena_ + (first << kPageBits), (last - first) << kPageBits, host_prot(prot));
  for (uint64_t pg = first; pg < last; ++pg) {
    Page& p = pages_[pg];
    p.prot = prot;
    sync_entry(pg, &p);
  }
  relaid();
  changed(first << kPageBits, (last - first) << kPageBits);
  return true;
}

uint8_t GuestMemory::prot_at(uint64_t addr) const {
  const Page* p = addr < kLimit ? find(addr >> kPageBits) : nullptr;
  return p ? p->prot : 0;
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
  // Flags do not affect access, so the observer is not told, but they are part of what the layout
  // value stands for.
  relaid();
  return true;
}

bool GuestMemory::has_flags(uint64_t addr, uint64_t len, uint8_t flags) const {
  // mapped() accepts an empty range, so a length of 0 is turned away separately. Its success also
  // makes the find(pg) below non-null.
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
  // The second condition ends the search if start + len wraps around.
  while (start + len <= to && start + len > start) {
    uint64_t pg = start >> kPageBits, end = (start + len) >> kPageBits, hit = 0;
    for (; pg < end; ++pg)
      if (find(pg)) {
        // The search resumes after the mapped page, since no start at or before it can fit. For
        // two pages from 0x10000 with page 0x11 mapped, hit is 0x12 and the next start is 0x12000.
        // As hit is a page number plus one, 0 can mean that nothing was in the way.
        hit = pg + 1;
        break;
      }
    if (!hit) return start;
    start = hit << kPageBits;
  }
  return 0;
}

// Shared body of read and write. It goes page by page, checking the protection of each before
// copying its part: 16 bytes at offset 4090 are copied as 6 and then 10. An earlier part stays
// copied when a later page is refused.
template <bool kWrite, class Buf>
bool GuestMemory::copy(uint64_t addr, Buf buf, size_t n) const {
  if (!range_ok(addr, n)) return false;
  const uint8_t need = kWrite ? kProtWrite : kProtRead;
  while (n) {
    const Page* p = find(addr >> kPageBits);
    if (!p || !(p->prot & need)) return false;
    const uint64_t off = addr & (kPageSize - 1);
    const size_t chunk = n < kPageSize - off ? n : kPageSize - off;
    if constexpr (kWrite)
      std::memcpy(arena_ + addr, buf, chunk);
    else
      std::memcpy(buf, arena_ + addr, chunk);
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
    const uint8_t* s = arena_ + addr;
    const size_t room = kPageSize - off;
    const void* nul = std::memchr(s, 0, room);
    const size_t take = nul ? static_cast<const uint8_t*>(nul) - s : room;
    // The text may fill the limit exactly, as the NUL is not counted: with a limit of 255, 255
    // characters pass and 256 do not. The test comes before the next page is looked at, so a
    // string already too long is reported as such even if that page is unmapped.
    if (out.size() + take > limit) return err::kNameTooLong;
    out.append(reinterpret_cast<const char*>(s), take);
    if (nul) return 0;
    addr += room;
  }
}

bool GuestMemory::fetch(uint64_t addr, void* dst, size_t n) const {
  const Page* p = addr < kLimit ? find(addr >> kPageBits) : nullptr;
  const uint64_t off = addr & (kPageSize - 1);
  // A fetch may not cross into the next page, whose protection is not checked here: 4 bytes at
  // offset 4092 pass, at 4094 they are refused.
  if (!p || !(p->prot & kProtExec) || off + n > kPageSize) return false;
  std::memcpy(dst, arena_ + addr, n);
  return true;
}

// The guest protection is not consulted, but the host's still holds, so storing through the
// pointer needs a page mapped writable. Only the bytes up to the end of this page are vouched for.
uint8_t* GuestMemory::page_data(uint64_t addr) const {
  const Page* p = addr < kLimit ? find(addr >> kPageBits) : nullptr;
  return p ? arena_ + addr : nullptr;
}

}  // namespace vexo
