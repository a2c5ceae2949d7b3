// Guest memory: a 32-bit address space of 4 KiB pages. The bytes live in a
// 4 GiB memory file seen through two host views: the engine's arena, where
// guest address A lives at arena + A and whose host protection lets the
// engine's direct ("fastmem") accesses do at most what the guest page
// allows, and a second view that is always readable and writable, through
// which the page table's entries and every checked copy reach the bytes.
//
// The per-page state below is the one truth of what a page is and allows.
// The arena's host protection is kept a subset of it, never more: where the
// host cannot represent a guest's fragmentation (it bounds the mappings of
// a process), whole runs of the arena are made less accessible instead, and
// accesses there fault on the host and are retried through the page table
// and the checked slow path. A page-table entry is set only for pages the
// guest may both read and write; it points into the second view, which
// never faults. So a change of mapping or protection is never half-served:
// it is done, or refused with nothing changed.
#pragma once
#include <array>
#include <bit>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <type_traits>
#include <vector>

#include "sim/base/guest_addr.h"

namespace vexo {

class GuestMemory;

// Told after the mapping or the protection of a range changed, once the
// page table holds the new state: an engine drops what it translated there
// and resyncs any view of guest memory it keeps of its own.
class MemoryObserver {
 public:
  virtual ~MemoryObserver() = default;
  virtual void memory_changed(uint64_t addr, uint64_t len) = 0;
  // Told when it starts to observe a memory (and with null when that memory
  // goes): an engine that keeps its own view of guest memory builds it from
  // the memory's protections and its always-accessible view.
  virtual void memory_attached(const GuestMemory*) {}
};

class GuestMemory {
 public:
  // Told of every checked write while set, before it is made: a run's
  // record keeps what each call wrote (sim/kernel/record.h). A write that
  // is refused part way stores the same prefix when it is made again.
  class WriteLog {
   public:
    virtual ~WriteLog() = default;
    virtual void wrote(uint64_t addr, const void* src, size_t n) = 0;
  };

  static constexpr uint64_t kPageSize = 4096;
  static constexpr unsigned kPageBits = 12;
  static constexpr unsigned kAddressBits = 32;
  static constexpr uint64_t kPages = uint64_t{1} << (kAddressBits - kPageBits);
  static constexpr uint64_t kLimit = uint64_t{1} << kAddressBits;
  // Protection boundaries the arena may hold (each costs the host process
  // one of its bounded mappings); past this, changes are served through
  // the slow path instead of exact host protection.
  static constexpr uint64_t kMaxHostBoundaries = 8192;

  enum Prot : uint8_t { kProtRead = 1, kProtWrite = 2, kProtExec = 4 };
  // Page states of the pinning contract; both are dropped with the page.
  enum PageFlag : uint8_t { kPrefaulted = 1, kPinned = 2 };

  // `table` is the CPU engine's page table with kPages entries and `arena`
  // its kLimit-byte arena, reserved inaccessible; this object keeps both in
  // step with the mappings and returns them to that state when destroyed.
  // Throws std::runtime_error when the host cannot provide the memory.
  GuestMemory(void** table, uint8_t* arena);
  ~GuestMemory();
  GuestMemory(const GuestMemory&) = delete;
  GuestMemory& operator=(const GuestMemory&) = delete;

  void set_observer(MemoryObserver* o) {
    if (observer_) observer_->memory_attached(nullptr);
    observer_ = o;
    if (o) o->memory_attached(this);
  }
  void set_write_log(WriteLog* log) { log_ = log; }
  // The protection of the page holding `addr`; 0 when it is not mapped.
  uint8_t prot_at(uint64_t addr) const;

  static uint64_t page_down(uint64_t a) { return a & ~(kPageSize - 1); }
  static uint64_t page_up(uint64_t a) { return (a + kPageSize - 1) & ~(kPageSize - 1); }

  // Maps zero-filled pages over [addr, addr + len) (page aligned, inside the
  // address space, not overlapping a mapping). False when refused.
  bool map(uint64_t addr, uint64_t len, uint8_t prot);
  // Unmaps whatever pages of the range are mapped and drops their flags;
  // their bytes are gone. False (nothing changed) when the host refuses.
  bool unmap(uint64_t addr, uint64_t len);
  // False (and nothing changed) unless every page of the range is mapped
  // and the host takes the change.
  bool protect(uint64_t addr, uint64_t len, uint8_t prot);
  // True when every byte of [addr, addr + len) lies in mapped pages; a
  // length of 0 is mapped. Ranges that wrap or leave the space are not.
  bool mapped(uint64_t addr, uint64_t len) const;
  // Sets `flags` on every page of the range; false (nothing set) unless the
  // range is wholly mapped. A length of 0 sets nothing.
  bool add_flags(uint64_t addr, uint64_t len, uint8_t flags);
  // True when every page of a non-empty, mapped range carries all `flags`.
  bool has_flags(uint64_t addr, uint64_t len, uint8_t flags) const;
  // Lowest page-aligned address in [from, to) with `len` free bytes, or 0.
  // Its cost does not grow with the number of mappings.
  uint64_t find_free(uint64_t len, uint64_t from, uint64_t to) const;
  // Protection boundaries the arena holds now (for tests and benchmarks).
  uint64_t host_boundaries() const { return boundaries_; }
  // The engine's arena (for checks of its host protection, which must never
  // allow more than the guest's).
  const uint8_t* arena() const { return arena_; }
  // The view that is always readable and writable: guest address A lives at
  // view() + A. For an engine that enforces the guest's protection itself.
  uint8_t* view() const { return alias_; }

  // The engine's page-table entry for a page as this memory keeps it (the
  // always-writable view for pages the guest may read and write, else
  // null), for a debugger that held an entry null and gives it back.
  void* table_entry(uint64_t page) const {
    const uint8_t p = page < kPages ? page_[page] : 0;
    return (p & kProtRead) && (p & kProtWrite) ? alias_ + (page << kPageBits) : nullptr;
  }

  // Checked copies for handlers: false when any byte is unmapped or its
  // page forbids the access; on false a write may have stored a prefix.
  bool read(uint64_t addr, void* dst, size_t n) const;
  bool write(uint64_t addr, const void* src, size_t n);
  template <class T>
  bool read_value(uint64_t addr, T& out) const {
    return read(addr, &out, sizeof out);
  }
  template <class T>
  bool write_value(uint64_t addr, const T& v) {
    return write(addr, &v, sizeof v);
  }
  // Reads a NUL-terminated string of at most `limit` bytes before the NUL.
  // Returns 0, err::kFault for a bad address, err::kNameTooLong when no NUL
  // comes within limit + 1 bytes.
  int64_t read_string(uint64_t addr, size_t limit, std::string& out) const;

  // An instruction fetch: false unless the page is mapped executable.
  bool fetch(uint64_t addr, void* dst, size_t n) const;

  // The guest-address boundary: what the services call with the guest's
  // own addresses, so that a GuestAddr becomes a number only in here and
  // the fault is decided in one place. Each returns 0 or a negated error
  // number (sim/base/errno.h), for `if (int e = ...) return e;`.
  //
  // Checked copies: err::kFault when any byte is unmapped or its page
  // forbids the access (copy_in needs read permission, copy_out write
  // permission). A refused copy_out may have stored a prefix, as write()
  // does, and is told to the write log first.
  int copy_in(GuestAddr src, void* dst, size_t n) const;
  int copy_out(GuestAddr dst, const void* src, size_t n);
  template <class T>
  int copy_in_value(GuestAddr src, T& out) const {
    static_assert(std::is_trivially_copyable_v<T>, "a guest record is plain bytes");
    return copy_in(src, &out, sizeof out);
  }
  template <class T>
  int copy_out_value(GuestAddr dst, const T& v) {
    static_assert(std::is_trivially_copyable_v<T>, "a guest record is plain bytes");
    return copy_out(dst, &v, sizeof v);
  }
  // A NUL-terminated string of at most `limit` bytes before the NUL:
  // err::kFault for a bad address, err::kNameTooLong when no NUL comes
  // within limit + 1 bytes (read_string).
  int copy_string(GuestAddr src, size_t limit, std::string& out) const;
  // err::kFault unless every byte of the range lies in mapped pages,
  // whatever their protection (a call that checks its whole buffer before
  // it waits or acts).
  int check_mapped(GuestAddr a, uint64_t len) const;
  // add_flags, with err::kFault when the range is not wholly mapped.
  int add_flags_at(GuestAddr a, uint64_t len, uint8_t flags);
  bool has_flags(GuestAddr a, uint64_t len, uint8_t flags) const { return has_flags(a.v, len, flags); }
  // For the calls that change mappings: the address's offset in its page,
  // whether [a, a + len) lies inside the address space without wrapping,
  // and unmap and protect of that range.
  static uint64_t page_offset(GuestAddr a) { return a.v & (kPageSize - 1); }
  static bool in_space(GuestAddr a, uint64_t len) { return a.v < kLimit && len <= kLimit - a.v; }
  bool unmap(GuestAddr a, uint64_t len) { return unmap(a.v, len); }
  bool protect(GuestAddr a, uint64_t len, uint8_t prot) { return protect(a.v, len, prot); }

  // Snapshots (defined in sim/base/guest_image.cc): every mapped page of one
  // moment with its protection, flags and bytes. A page the host never
  // backed holds zeros and is kept without bytes. Bytes are shared, read
  // only, between images: an image captured against an earlier one keeps
  // that one's bytes for every page that has not changed since, so that a
  // chain of checkpoints costs the pages changed between them.
  using PageBytes = std::shared_ptr<const std::array<uint8_t, kPageSize>>;
  struct Image {
    struct Page {
      uint64_t page;  // page number
      uint8_t prot, flags;
      PageBytes data;  // null: zeros
    };
    std::vector<Page> pages;  // by page number
    uint64_t layout = 0;      // the memory's layout() when captured
    // Bytes this image holds that `base` did not share (its own cost).
    size_t own_bytes = 0;
  };
  // A guest range whose executable bytes or mapping a restore changed: the
  // engine's translations there are stale.
  struct Range {
    uint64_t addr, len;
  };
  Image capture(const Image* base = nullptr) const;
  // Changes with every change of a mapping, a protection or a flag: equal
  // values, equal mappings (a restore need not compare them).
  uint64_t layout() const { return layout_; }
  // Makes memory what `img` holds: mappings made since are dropped, pages
  // unmapped since come back, protections and flags are reset (the arena's
  // host protection with them), and the bytes of only those pages that
  // differ are put back through the always-writable view. Returns the
  // number of pages whose bytes or mapping changed; `stale` gets the ranges
  // of changed code and mappings.
  size_t restore(const Image& img, std::vector<Range>& stale);

 private:
  // One byte per page: the guest's protection, its flags, and the class of
  // host protection the arena holds there (an upper bound of it: after a
  // host call failed part way, the arena may hold less).
  static constexpr uint8_t kProtMask = 7;
  static constexpr unsigned kFlagShift = 3;
  static constexpr uint8_t kFlagMask = 3 << kFlagShift;
  static constexpr unsigned kHostShift = 5;
  static constexpr uint8_t kHostMask = 3 << kHostShift;

  uint8_t host_class(uint64_t pg) const { return static_cast<uint8_t>((page_[pg] & kHostMask) >> kHostShift); }
  void set_host_class(uint64_t first, uint64_t last, uint8_t cls);
  bool host_call(uint64_t first, uint64_t last, uint8_t cls);
  bool lower_host(uint64_t first, uint64_t last, uint8_t cls);
  void raise_host(uint64_t first, uint64_t last, uint8_t cls);
  void set_guest(uint64_t first, uint64_t last, uint8_t prot, bool keep_flags);
  bool zero(uint64_t first, uint64_t last);

  // The free-page index: a bitmap of mapped pages and, over its 64-page
  // words, a tree of free-run lengths, so that a search descends one path.
  void mark_used(uint64_t first, uint64_t last, bool used);
  bool pages_used(uint64_t first, uint64_t last, bool all) const;
  void pull(size_t node);
  uint64_t search(size_t node, uint64_t lo, uint64_t hi, uint64_t from, uint64_t to, uint64_t len, uint64_t& run) const;

  template <bool kWrite, class Buf>
  bool copy(uint64_t addr, Buf buf, size_t n) const;

  // A new layout value, unique among all machines, so that an image of one
  // machine restored on another is never taken for its own layout.
  void relaid();

  void changed(uint64_t addr, uint64_t len) {
    if (observer_) observer_->memory_changed(addr, len);
  }

  void** table_;
  uint8_t* arena_;
  uint8_t* alias_ = nullptr;
  MemoryObserver* observer_ = nullptr;
  WriteLog* log_ = nullptr;
  uint64_t boundaries_ = 0;
  static constexpr uint64_t kWords = kPages / 64;
  // Free-run lengths of the index's nodes (1 to 2 * kWords - 1, node n
  // covering kPages >> (bit_width(n) - 1) pages), each kept as the node's
  // pages less the run, so that an empty address space's index is zero.
  class Runs {
   public:
    explicit Runs(uint32_t* gaps) : gaps_(gaps) {}
    uint32_t operator[](size_t n) const { return pages(n) - gaps_[n]; }
    void set(size_t n, uint32_t run) { gaps_[n] = pages(n) - run; }

   private:
    static uint32_t pages(size_t n) { return static_cast<uint32_t>(kPages >> (std::bit_width(n) - 1)); }
    uint32_t* gaps_;
  };
  // The per-page state and the free-page index, in one anonymous mapping
  // whose zero bytes are the state of an empty address space: the parts
  // that no mapping has reached are never given memory.
  struct Unmap {
    void operator()(uint8_t* p) const;
  };
  std::unique_ptr<uint8_t, Unmap> tables_;
  uint8_t* page_;           // kPages bytes
  uint64_t* used_;          // kWords words
  Runs pref_, suf_, best_;  // 2 * kWords nodes each
  uint64_t layout_ = 0;
};

}  // namespace vexo
