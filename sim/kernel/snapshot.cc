#include "sim/kernel/snapshot.h"

#include <sys/mman.h>

#include <algorithm>
#include <atomic>
#include <cstring>

namespace vexo {

namespace {

constexpr uint64_t kPage = GuestMemory::kPageSize;

// Whether the host has backed each page of [first, first + n): a page it
// never backed reads as zeros. mincore counts a page read but never
// written (the shared zero page) as backed, which only costs a compare.
void backed(uint8_t* arena, uint64_t first, uint64_t n, std::vector<unsigned char>& out) {
  out.assign(n, 1);
  ::mincore(arena + first * kPage, n * kPage, out.data());
}

// Runs `fn` with the host page at `p` readable and writable, as it is
// for most guest pages already; `prot` is the guest's protection there.
template <class Fn>
void with_access(uint8_t* p, uint8_t prot, Fn fn) {
  const bool open = (prot & GuestMemory::kProtWrite) != 0;
  if (!open) ::mprotect(p, kPage, PROT_READ | PROT_WRITE);
  fn();
  if (!open) {
    int host = PROT_NONE;
    if (prot & (GuestMemory::kProtRead | GuestMemory::kProtExec)) host = PROT_READ;
    ::mprotect(p, kPage, host);
  }
}

}  // namespace

// Unique among all machines, so that an image of one machine restored on
// another is never taken for its own layout.
void GuestMemory::relaid() {
  static std::atomic<uint64_t> layouts{0};
  layout_ = ++layouts;
}

GuestMemory::Image GuestMemory::capture() const {
  Image img;
  img.pages.reserve(pages_.size());
  for (const auto& [pg, p] : pages_) img.pages.push_back({pg, p.prot, p.flags, -1});
  std::sort(img.pages.begin(), img.pages.end(),
            [](const Image::Page& a, const Image::Page& b) { return a.page < b.page; });
  img.layout = layout_;
  std::vector<unsigned char> in;
  for (size_t i = 0; i < img.pages.size();) {
    size_t j = i + 1;
    while (j < img.pages.size() && img.pages[j].page == img.pages[j - 1].page + 1) ++j;
    backed(arena_, img.pages[i].page, j - i, in);
    for (size_t k = i; k < j; ++k) {
      if (!(in[k - i] & 1)) continue;
      Image::Page& p = img.pages[k];
      p.data = static_cast<int64_t>(img.bytes.size());
      img.bytes.resize(img.bytes.size() + kPage);
      uint8_t* at = arena_ + (p.page << kPageBits);
      with_access(at, p.prot, [&] { std::memcpy(img.bytes.data() + p.data, at, kPage); });
    }
    i = j;
  }
  return img;
}

size_t GuestMemory::restore(const Image& img, std::vector<Range>& stale) {
  size_t changed_pages = 0;
  auto in_image = [&img](uint64_t pg) -> const Image::Page* {
    auto it = std::lower_bound(img.pages.begin(), img.pages.end(), pg,
                               [](const Image::Page& p, uint64_t v) { return p.page < v; });
    return it != img.pages.end() && it->page == pg ? &*it : nullptr;
  };
  // The mapping: pages mapped since go, pages unmapped since come back
  // (zero-filled; their bytes follow), protections and flags as they were.
  // An unchanged layout has nothing to compare.
  if (layout_ != img.layout) {
    std::vector<uint64_t> extra;
    for (const auto& [pg, p] : pages_)
      if (!in_image(pg)) extra.push_back(pg);
    for (uint64_t pg : extra) {
      const bool code = pages_[pg].prot & kProtExec;
      unmap(pg << kPageBits, kPage);
      if (code) stale.push_back({pg << kPageBits, kPage});
      ++changed_pages;
    }
    for (const Image::Page& ip : img.pages) {
      auto it = pages_.find(ip.page);
      const uint64_t addr = ip.page << kPageBits;
      if (it == pages_.end()) {
        map(addr, kPage, ip.prot);
        pages_[ip.page].flags = ip.flags;
        stale.push_back({addr, kPage});
        ++changed_pages;
      } else if (it->second.prot != ip.prot) {
        if ((it->second.prot | ip.prot) & kProtExec) stale.push_back({addr, kPage});
        protect(addr, kPage, ip.prot);
        pages_[ip.page].flags = ip.flags;
        ++changed_pages;
      } else {
        it->second.flags = ip.flags;
      }
    }
    layout_ = img.layout;
  }
  // The bytes: a page the host backed is compared with the image (or made
  // zeros again, unbacked, when the image has none); an unbacked page is
  // zeros, which is right unless the image has bytes for it.
  std::vector<unsigned char> in;
  for (size_t i = 0; i < img.pages.size();) {
    size_t j = i + 1;
    while (j < img.pages.size() && img.pages[j].page == img.pages[j - 1].page + 1) ++j;
    backed(arena_, img.pages[i].page, j - i, in);
    for (size_t k = i; k < j; ++k) {
      const Image::Page& ip = img.pages[k];
      const uint64_t addr = ip.page << kPageBits;
      uint8_t* at = arena_ + addr;
      const bool is_backed = in[k - i] & 1;
      if (ip.data < 0) {
        if (!is_backed) continue;
        ::madvise(at, kPage, MADV_DONTNEED);
        if (ip.prot & kProtExec) stale.push_back({addr, kPage});
        ++changed_pages;
        continue;
      }
      const uint8_t* want = img.bytes.data() + ip.data;
      if (!is_backed) {
        with_access(at, ip.prot, [&] { std::memcpy(at, want, kPage); });
        if (ip.prot & kProtExec) stale.push_back({addr, kPage});
        ++changed_pages;
        continue;
      }
      bool differ = false;
      with_access(at, ip.prot, [&] { differ = std::memcmp(at, want, kPage) != 0; });
      if (!differ) continue;
      ++changed_pages;
      // Only the code between the first and the last changed byte loses
      // its translations: a page that holds both code and data has its
      // data rewritten by every run.
      size_t lo = 0, hi = kPage;
      with_access(at, ip.prot, [&] {
        while (at[lo] == want[lo]) ++lo;
        while (at[hi - 1] == want[hi - 1]) --hi;
        std::memcpy(at + lo, want + lo, hi - lo);
      });
      if (ip.prot & kProtExec) stale.push_back({addr + lo, hi - lo});
    }
    i = j;
  }
  return changed_pages;
}

}  // namespace vexo
