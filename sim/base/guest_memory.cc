#include "sim/base/guest_memory.h"

#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <bit>
#include <cstring>
#include <stdexcept>

#include "sim/base/errno.h"

namespace vexo {

namespace {

// Classes of host protection, in order of what they allow: the arena's
// class at a page never exceeds the class of the guest's protection there.
constexpr uint8_t kHostNone = 0, kHostRead = 1, kHostReadWrite = 2;

// The most the engine's direct accesses may do on a page: x86 cannot
// write without reading, so a page is host-writable only when the guest
// may read and write it; write-only and execute-only pages are reached
// through the slow path alone.
uint8_t class_of(uint8_t prot) {
  if ((prot & GuestMemory::kProtRead) && (prot & GuestMemory::kProtWrite)) return kHostReadWrite;
  if (prot & GuestMemory::kProtRead) return kHostRead;
  return kHostNone;
}

int host_prot(uint8_t cls) {
  return cls == kHostReadWrite ? PROT_READ | PROT_WRITE : cls == kHostRead ? PROT_READ : PROT_NONE;
}

bool range_ok(uint64_t addr, uint64_t len) { return addr < GuestMemory::kLimit && len <= GuestMemory::kLimit - addr; }

constexpr uint64_t kNone = ~uint64_t{0};

// Leaf values of the free-page tree for one 64-page word (bit set: mapped).
uint32_t leaf_best(uint64_t w) {
  uint64_t x = ~w;
  uint32_t n = 0;
  while (x) {
    x &= x << 1;
    ++n;
  }
  return n;
}

// Returns the arena to a plain inaccessible reservation; false when the
// host would not.
bool reserve(uint8_t* arena) {
  void* p =
      ::mmap(arena, GuestMemory::kLimit, PROT_NONE, MAP_FIXED | MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
  return p == arena;
}

constexpr size_t kTableBytes =
    GuestMemory::kPages + GuestMemory::kPages / 64 * sizeof(uint64_t) + 3 * GuestMemory::kPages / 32 * sizeof(uint32_t);

uint8_t* map_tables() {
  void* p = ::mmap(nullptr, kTableBytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (p == MAP_FAILED) throw std::runtime_error("cannot map the guest page tables");
  return static_cast<uint8_t*>(p);
}

}  // namespace

void GuestMemory::Unmap::operator()(uint8_t* p) const { ::munmap(p, kTableBytes); }

GuestMemory::GuestMemory(void** table, uint8_t* arena)
    : table_(table),
      arena_(arena),
      tables_(map_tables()),
      page_(tables_.get()),
      used_(reinterpret_cast<uint64_t*>(page_ + kPages)),
      pref_(reinterpret_cast<uint32_t*>(used_ + kWords)),
      suf_(reinterpret_cast<uint32_t*>(used_ + kWords) + 2 * kWords),
      best_(reinterpret_cast<uint32_t*>(used_ + kWords) + 4 * kWords) {
  const int fd = ::memfd_create("vexo-guest", MFD_CLOEXEC);
  if (fd < 0) throw std::runtime_error("cannot create the guest memory file");
  if (::ftruncate(fd, static_cast<off_t>(kLimit)) != 0) {
    ::close(fd);
    throw std::runtime_error("cannot size the guest memory file");
  }
  void* a = ::mmap(nullptr, kLimit, PROT_READ | PROT_WRITE, MAP_SHARED | MAP_NORESERVE, fd, 0);
  if (a == MAP_FAILED) {
    ::close(fd);
    throw std::runtime_error("cannot map the guest memory");
  }
  alias_ = static_cast<uint8_t*>(a);
  if (::mmap(arena_, kLimit, PROT_NONE, MAP_FIXED | MAP_SHARED | MAP_NORESERVE, fd, 0) != arena_) {
    reserve(arena_);
    ::munmap(alias_, kLimit);
    ::close(fd);
    throw std::runtime_error("cannot map the guest memory arena");
  }
  // The two views keep the file alive. Its descriptor goes at once: held,
  // it could be 0, 1 or 2 of a tool started with those closed.
  ::close(fd);
  relaid();
}

GuestMemory::~GuestMemory() {
  if (observer_) observer_->memory_attached(nullptr);
  for (uint64_t w = 0; w < kWords; ++w)
    if (used_[w])
      for (uint64_t pg = w * 64; pg < w * 64 + 64; ++pg) table_[pg] = nullptr;
  // Should the arena not go back to a plain reservation, it stays a view
  // of the file, inaccessible, with the file's bytes released.
  if (!reserve(arena_)) {
    ::mprotect(arena_, kLimit, PROT_NONE);
    ::madvise(alias_, kLimit, MADV_REMOVE);
  }
  ::munmap(alias_, kLimit);
}

// --- host protection of the arena -------------------------------------

void GuestMemory::set_host_class(uint64_t first, uint64_t last, uint8_t cls) {
  const uint64_t lo = std::max<uint64_t>(first, 1), hi = std::min<uint64_t>(last, kPages - 1);
  for (uint64_t i = lo; i <= hi; ++i) boundaries_ -= host_class(i - 1) != host_class(i);
  for (uint64_t pg = first; pg < last; ++pg)
    page_[pg] = static_cast<uint8_t>((page_[pg] & ~kHostMask) | (cls << kHostShift));
  for (uint64_t i = lo; i <= hi; ++i) boundaries_ += host_class(i - 1) != host_class(i);
}

bool GuestMemory::host_call(uint64_t first, uint64_t last, uint8_t cls) {
  return ::mprotect(arena_ + (first << kPageBits), (last - first) << kPageBits, host_prot(cls)) == 0;
}

// Brings every page of [first, last) to host class `cls` or below. A run
// above it is lowered exactly when the boundary budget allows and the host
// takes it; otherwise the whole run it lies in is lowered, which needs no
// new host mapping (it can only merge with its neighbours). False when even
// that was refused; every page then still has no more than before.
bool GuestMemory::lower_host(uint64_t first, uint64_t last, uint8_t cls) {
  for (uint64_t pg = first; pg < last;) {
    const uint8_t k = host_class(pg);
    uint64_t end = pg + 1;
    while (end < last && host_class(end) == k) ++end;
    if (k > cls) {
      const bool left = pg > 0, right = end < kPages;
      const int64_t delta = (left ? int64_t{host_class(pg - 1) != cls} - int64_t{host_class(pg - 1) != k} : 0) +
                            (right ? int64_t{host_class(end) != cls} - int64_t{host_class(end) != k} : 0);
      if (static_cast<int64_t>(boundaries_) + delta <= static_cast<int64_t>(kMaxHostBoundaries) &&
          host_call(pg, end, cls)) {
        set_host_class(pg, end, cls);
      } else {
        uint64_t a = pg, b = end;
        while (a > 0 && host_class(a - 1) == k) --a;
        while (b < kPages && host_class(b) == k) ++b;
        if (!host_call(a, b, cls)) return false;
        set_host_class(a, b, cls);
      }
    }
    pg = end;
  }
  return true;
}

// Lets the engine reach [first, last) directly with class `cls` (every page
// there is at or below it) when the budget allows. Nothing depends on it:
// a page left below its class is served by the slow path. After a refusal
// part way the host holds the old class or `cls` on each page; `cls` is
// recorded, an upper bound, which is what lowering relies on.
void GuestMemory::raise_host(uint64_t first, uint64_t last, uint8_t cls) {
  int64_t delta = 0;
  bool all = true;
  for (uint64_t pg = first; pg < last; ++pg) {
    all = all && host_class(pg) == cls;
    if (pg > first) delta -= host_class(pg - 1) != host_class(pg);
  }
  if (all) return;
  if (first > 0) delta += int64_t{host_class(first - 1) != cls} - int64_t{host_class(first - 1) != host_class(first)};
  if (last < kPages) delta += int64_t{host_class(last) != cls} - int64_t{host_class(last) != host_class(last - 1)};
  if (static_cast<int64_t>(boundaries_) + delta > static_cast<int64_t>(kMaxHostBoundaries)) return;
  host_call(first, last, cls);
  set_host_class(first, last, cls);
}

void GuestMemory::set_guest(uint64_t first, uint64_t last, uint8_t prot, bool keep_flags) {
  const bool direct = (prot & kProtRead) && (prot & kProtWrite);
  for (uint64_t pg = first; pg < last; ++pg) {
    uint8_t& b = page_[pg];
    b = static_cast<uint8_t>((b & ~kProtMask) | prot);
    if (!keep_flags) b &= static_cast<uint8_t>(~kFlagMask);
    table_[pg] = direct ? alias_ + (pg << kPageBits) : nullptr;
  }
}

// Releases the bytes of the range, so that pages mapped there later read
// zero. Should the file refuse, the mapped pages are cleared by hand.
bool GuestMemory::zero(uint64_t first, uint64_t last) {
  if (::madvise(alias_ + (first << kPageBits), (last - first) << kPageBits, MADV_REMOVE) == 0) return true;
  for (uint64_t pg = first; pg < last; ++pg)
    if (used_[pg / 64] >> (pg % 64) & 1) std::memset(alias_ + (pg << kPageBits), 0, kPageSize);
  return true;
}

// --- the free-page index ----------------------------------------------

void GuestMemory::pull(size_t n) {
  const uint32_t half = static_cast<uint32_t>(kPages >> std::bit_width(n));
  const size_t l = 2 * n, r = l + 1;
  pref_.set(n, pref_[l] == half ? half + pref_[r] : pref_[l]);
  suf_.set(n, suf_[r] == half ? half + suf_[l] : suf_[r]);
  best_.set(n, std::max({best_[l], best_[r], suf_[l] + pref_[r]}));
}

void GuestMemory::mark_used(uint64_t first, uint64_t last, bool used) {
  if (first >= last) return;
  for (uint64_t pg = first; pg < last;) {
    const uint64_t w = pg / 64, b = pg % 64, n = std::min<uint64_t>(64 - b, last - pg);
    const uint64_t bits = (n == 64 ? ~uint64_t{0} : ((uint64_t{1} << n) - 1)) << b;
    used_[w] = used ? used_[w] | bits : used_[w] & ~bits;
    pg += n;
  }
  size_t a = kWords + first / 64, z = kWords + (last - 1) / 64;
  for (size_t n = a; n <= z; ++n) {
    const uint64_t w = used_[n - kWords];
    pref_.set(n, w ? static_cast<uint32_t>(std::countr_zero(w)) : 64);
    suf_.set(n, w ? static_cast<uint32_t>(std::countl_zero(w)) : 64);
    best_.set(n, leaf_best(w));
  }
  while (a > 1) {
    a /= 2;
    z /= 2;
    for (size_t n = a; n <= z; ++n) pull(n);
  }
}

bool GuestMemory::pages_used(uint64_t first, uint64_t last, bool all) const {
  for (uint64_t pg = first; pg < last;) {
    const uint64_t w = pg / 64, b = pg % 64, n = std::min<uint64_t>(64 - b, last - pg);
    const uint64_t bits = (n == 64 ? ~uint64_t{0} : ((uint64_t{1} << n) - 1)) << b;
    const uint64_t have = used_[w] & bits;
    if (all && have != bits) return false;
    if (!all && have) return true;
    pg += n;
  }
  return all;
}

// Leftmost start of `len` free pages inside [from, to), searching the node
// that covers pages [lo, hi); `run` carries the free pages (from `from` on)
// that end where the node begins.
uint64_t GuestMemory::search(size_t n, uint64_t lo, uint64_t hi, uint64_t from, uint64_t to, uint64_t len,
                             uint64_t& run) const {
  if (hi <= from || lo >= to) return kNone;
  if (from <= lo && hi <= to) {
    if (run + pref_[n] >= len) return lo - run;
    if (best_[n] < len) {
      run = pref_[n] == hi - lo ? run + (hi - lo) : suf_[n];
      return kNone;
    }
  }
  if (n >= kWords) {
    const uint64_t w = used_[n - kWords];
    for (uint64_t pg = std::max(lo, from); pg < std::min(hi, to); ++pg) {
      run = (w >> (pg - lo) & 1) ? 0 : run + 1;
      if (run >= len) return pg + 1 - len;
    }
    return kNone;
  }
  const uint64_t mid = lo + (hi - lo) / 2;
  const uint64_t r = search(2 * n, lo, mid, from, to, len, run);
  return r != kNone ? r : search(2 * n + 1, mid, hi, from, to, len, run);
}

uint64_t GuestMemory::find_free(uint64_t len, uint64_t from, uint64_t to) const {
  len = page_up(len);
  if (len == 0 || to > kLimit || from > kLimit) return 0;
  const uint64_t f = page_up(from) >> kPageBits, t = to >> kPageBits;
  if (f >= t || (len >> kPageBits) > t - f) return 0;
  uint64_t run = 0;
  const uint64_t pg = search(1, 0, kPages, f, t, len >> kPageBits, run);
  return pg == kNone ? 0 : pg << kPageBits;
}

// --- mapping and protection -------------------------------------------

bool GuestMemory::map(uint64_t addr, uint64_t len, uint8_t prot) {
  if (len == 0 || addr % kPageSize || len % kPageSize || !range_ok(addr, len) || (prot & ~kProtMask)) return false;
  const uint64_t first = addr >> kPageBits, last = (addr + len) >> kPageBits;
  if (pages_used(first, last, false)) return false;
  // Free pages read zero (their bytes were released when unmapped) and
  // hold host class none, so the arena only needs raising.
  raise_host(first, last, class_of(prot));
  set_guest(first, last, prot, false);
  mark_used(first, last, true);
  relaid();
  changed(addr, len);
  return true;
}

bool GuestMemory::unmap(uint64_t addr, uint64_t len) {
  if (addr >= kLimit) return true;
  if (!range_ok(addr, len)) len = kLimit - addr;
  const uint64_t first = addr >> kPageBits, last = page_up(addr + len) >> kPageBits;
  if (first >= last || !pages_used(first, last, false)) return true;
  if (!lower_host(first, last, kHostNone)) return false;
  zero(first, last);
  set_guest(first, last, 0, false);
  mark_used(first, last, false);
  relaid();
  changed(first << kPageBits, (last - first) << kPageBits);
  return true;
}

bool GuestMemory::protect(uint64_t addr, uint64_t len, uint8_t prot) {
  if ((prot & ~kProtMask) || !mapped(addr, len)) return false;
  const uint64_t first = addr >> kPageBits, last = page_up(addr + len) >> kPageBits;
  if (first >= last) return true;
  const uint8_t cls = class_of(prot);
  if (!lower_host(first, last, cls)) return false;
  raise_host(first, last, cls);
  set_guest(first, last, prot, true);
  relaid();
  changed(first << kPageBits, (last - first) << kPageBits);
  return true;
}

uint8_t GuestMemory::prot_at(uint64_t addr) const { return addr < kLimit ? page_[addr >> kPageBits] & kProtMask : 0; }

bool GuestMemory::mapped(uint64_t addr, uint64_t len) const {
  if (!range_ok(addr, len)) return false;
  if (len == 0) return true;
  return pages_used(addr >> kPageBits, page_up(addr + len) >> kPageBits, true);
}

bool GuestMemory::add_flags(uint64_t addr, uint64_t len, uint8_t flags) {
  if (!mapped(addr, len)) return false;
  if (len == 0) return true;  // no page, mapped or not, is touched
  const uint64_t first = addr >> kPageBits, last = page_up(addr + len) >> kPageBits;
  const uint8_t bits = static_cast<uint8_t>((flags << kFlagShift) & kFlagMask);
  for (uint64_t pg = first; pg < last; ++pg) page_[pg] |= bits;
  relaid();
  return true;
}

bool GuestMemory::has_flags(uint64_t addr, uint64_t len, uint8_t flags) const {
  if (len == 0 || !mapped(addr, len)) return false;
  const uint64_t first = addr >> kPageBits, last = page_up(addr + len) >> kPageBits;
  const uint8_t bits = static_cast<uint8_t>((flags << kFlagShift) & kFlagMask);
  for (uint64_t pg = first; pg < last; ++pg)
    if ((page_[pg] & bits) != bits) return false;
  return true;
}

// --- checked copies ---------------------------------------------------

template <bool kWrite, class Buf>
bool GuestMemory::copy(uint64_t addr, Buf buf, size_t n) const {
  if (!range_ok(addr, n)) return false;
  const uint8_t need = kWrite ? kProtWrite : kProtRead;
  while (n) {
    const uint64_t pg = addr >> kPageBits;
    if (!(used_[pg / 64] >> (pg % 64) & 1) || !(page_[pg] & need)) return false;
    const uint64_t off = addr & (kPageSize - 1);
    const size_t chunk = n < kPageSize - off ? n : kPageSize - off;
    if constexpr (kWrite)
      std::memcpy(alias_ + addr, buf, chunk);
    else
      std::memcpy(buf, alias_ + addr, chunk);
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
  if (log_) log_->wrote(addr, src, n);
  return copy<true>(addr, static_cast<const uint8_t*>(src), n);
}

int64_t GuestMemory::read_string(uint64_t addr, size_t limit, std::string& out) const {
  out.clear();
  while (true) {
    if (addr >= kLimit || !(prot_at(addr) & kProtRead)) return err::kFault;
    const uint64_t off = addr & (kPageSize - 1);
    const uint8_t* s = alias_ + addr;
    const size_t room = kPageSize - off;
    const void* nul = std::memchr(s, 0, room);
    const size_t take = nul ? static_cast<const uint8_t*>(nul) - s : room;
    if (out.size() + take > limit) return err::kNameTooLong;
    out.append(reinterpret_cast<const char*>(s), take);
    if (nul) return 0;
    addr += room;
  }
}

bool GuestMemory::fetch(uint64_t addr, void* dst, size_t n) const {
  const uint64_t off = addr & (kPageSize - 1);
  if (addr >= kLimit || !(prot_at(addr) & kProtExec) || off + n > kPageSize) return false;
  std::memcpy(dst, alias_ + addr, n);
  return true;
}

// --- the guest-address boundary ---------------------------------------

int GuestMemory::copy_in(GuestAddr src, void* dst, size_t n) const { return read(src.v, dst, n) ? 0 : err::kFault; }

int GuestMemory::copy_out(GuestAddr dst, const void* src, size_t n) { return write(dst.v, src, n) ? 0 : err::kFault; }

int GuestMemory::copy_string(GuestAddr src, size_t limit, std::string& out) const {
  return static_cast<int>(read_string(src.v, limit, out));
}

int GuestMemory::check_mapped(GuestAddr a, uint64_t len) const { return mapped(a.v, len) ? 0 : err::kFault; }

int GuestMemory::add_flags_at(GuestAddr a, uint64_t len, uint8_t flags) {
  return add_flags(a.v, len, flags) ? 0 : err::kFault;
}

}  // namespace vexo
