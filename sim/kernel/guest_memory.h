// Guest memory: a 32-bit address space of 4 KiB pages, held in a 4 GiB
// host arena where guest address A lives at arena + A. The CPU engine reads
// and writes mapped pages directly there (and through its page table);
// pages that are not mapped, or whose protection forbids some access, are
// inaccessible on the host, have no table entry, and reach the model
// through the checked slow path. Every access a handler makes on the
// guest's behalf goes through read / write / read_string.
#pragma once
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

namespace vexo {

// Told after the mapping or the protection of a range changed, once the
// page table holds the new state: an engine drops what it translated there
// and resyncs any view of guest memory it keeps of its own.
class MemoryObserver {
 public:
  virtual ~MemoryObserver() = default;
  virtual void memory_changed(uint64_t addr, uint64_t len) = 0;
};

class GuestMemory {
 public:
  static constexpr uint64_t kPageSize = 4096;
  static constexpr unsigned kPageBits = 12;
  static constexpr unsigned kAddressBits = 32;
  static constexpr uint64_t kPages = uint64_t{1} << (kAddressBits - kPageBits);
  static constexpr uint64_t kLimit = uint64_t{1} << kAddressBits;

  enum Prot : uint8_t { kProtRead = 1, kProtWrite = 2, kProtExec = 4 };
  // Page states of the pinning contract; both are dropped with the page.
  enum PageFlag : uint8_t { kPrefaulted = 1, kPinned = 2 };

  // `table` is the CPU engine's page table with kPages entries and `arena`
  // its kLimit-byte arena, reserved inaccessible; this object keeps both in
  // step with the mappings and returns them to that state when destroyed.
  GuestMemory(void** table, uint8_t* arena);
  ~GuestMemory();
  GuestMemory(const GuestMemory&) = delete;
  GuestMemory& operator=(const GuestMemory&) = delete;

  void set_observer(MemoryObserver* o) { observer_ = o; }
  // The protection of the page holding `addr`; 0 when it is not mapped.
  uint8_t prot_at(uint64_t addr) const;

  static uint64_t page_down(uint64_t a) { return a & ~(kPageSize - 1); }
  static uint64_t page_up(uint64_t a) { return (a + kPageSize - 1) & ~(kPageSize - 1); }

  // Maps zero-filled pages over [addr, addr + len) (page aligned, inside the
  // address space, not overlapping a mapping). False when refused.
  bool map(uint64_t addr, uint64_t len, uint8_t prot);
  // Unmaps whatever pages of the range are mapped; drops their flags.
  void unmap(uint64_t addr, uint64_t len);
  // False (and nothing changed) unless every page of the range is mapped.
  bool protect(uint64_t addr, uint64_t len, uint8_t prot);
  // True when every byte of [addr, addr + len) lies in mapped pages; a
  // length of 0 is mapped. Ranges that wrap or leave the space are not.
  bool mapped(uint64_t addr, uint64_t len) const;
  // Sets `flags` on every page of the range; false (nothing set) unless the
  // range is wholly mapped.
  bool add_flags(uint64_t addr, uint64_t len, uint8_t flags);
  // True when every page of a non-empty, mapped range carries all `flags`.
  bool has_flags(uint64_t addr, uint64_t len, uint8_t flags) const;
  // Lowest page-aligned address in [from, to) with `len` free bytes, or 0.
  uint64_t find_free(uint64_t len, uint64_t from, uint64_t to) const;
  size_t mapped_pages() const { return pages_.size(); }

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

  // Direct host pointer to one page's bytes, or null (for the loader).
  uint8_t* page_data(uint64_t addr) const;

  // Snapshots (defined in sim/kernel/snapshot.cc): every mapped page of one
  // moment with its protection, flags and bytes. A page the host never
  // backed (never touched since it was mapped) holds zeros and is kept
  // without its bytes.
  struct Image {
    struct Page {
      uint64_t page;  // page number
      uint8_t prot, flags;
      int64_t data;  // offset of its bytes in `bytes`; -1: zeros
    };
    std::vector<Page> pages;  // by page number
    std::vector<uint8_t> bytes;
    uint64_t layout = 0;  // the memory's layout() when captured
  };
  // A guest range whose executable bytes or mapping a restore changed: the
  // engine's translations there are stale.
  struct Range {
    uint64_t addr, len;
  };
  Image capture() const;
  // Changes with every change of a mapping, a protection or a flag: equal
  // values, equal mappings (a restore need not compare them).
  uint64_t layout() const { return layout_; }
  // Makes memory what `img` holds: mappings made since are dropped, pages
  // unmapped since come back, protections and flags are reset, and the
  // bytes of only those pages that differ are put back (a page the host
  // backed since is compared, one it did not back cannot have changed).
  // Returns the number of pages whose bytes or mapping changed; `stale`
  // gets the ranges of changed code and mappings.
  size_t restore(const Image& img, std::vector<Range>& stale);

 private:
  struct Page {
    uint8_t prot = 0;
    uint8_t flags = 0;
  };
  const Page* find(uint64_t page) const;
  void sync_entry(uint64_t page, Page* p);
  template <bool kWrite, class Buf>
  bool copy(uint64_t addr, Buf buf, size_t n) const;

  void changed(uint64_t addr, uint64_t len) {
    if (observer_) observer_->memory_changed(addr, len);
  }
  // A new layout() value, unique in the process (snapshot.cc).
  void relaid();

  void** table_;
  uint8_t* arena_;
  MemoryObserver* observer_ = nullptr;
  std::unordered_map<uint64_t, Page> pages_;
  uint64_t layout_ = 0;
};

}  // namespace vexo
