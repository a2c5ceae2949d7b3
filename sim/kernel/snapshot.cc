#include "sim/kernel/snapshot.h"

#include <sys/mman.h>

#include <algorithm>
#include <atomic>
#include <cstring>

namespace vexo {

namespace {

constexpr uint64_t kPage = GuestMemory::kPageSize;
const std::array<uint8_t, kPage> kZeros{};

// Whether the host has backed each page of [first, first + n) of the
// memory file: a page it never backed reads as zeros. mincore counts a
// page read but never written as backed, which only costs a compare.
void backed(const uint8_t* view, uint64_t first, uint64_t n, std::vector<unsigned char>& out) {
  out.assign(n, 1);
  ::mincore(const_cast<uint8_t*>(view) + first * kPage, n * kPage, out.data());
}

// Calls visit(k, host_backed) for each page k of `pages` (in page order),
// asking the host once per run of consecutive pages.
template <class Pages, class Visit>
void each_page(const uint8_t* view, Pages& pages, Visit visit) {
  std::vector<unsigned char> in;
  for (size_t i = 0; i < pages.size();) {
    size_t j = i + 1;
    while (j < pages.size() && pages[j].page == pages[j - 1].page + 1) ++j;
    backed(view, pages[i].page, j - i, in);
    for (size_t k = i; k < j; ++k) visit(k, (in[k - i] & 1) != 0);
    i = j;
  }
}

}  // namespace

void GuestMemory::relaid() {
  static std::atomic<uint64_t> layouts{0};
  layout_ = ++layouts;
}

GuestMemory::Image GuestMemory::capture(const Image* base) const {
  Image img;
  img.layout = layout_;
  for (uint64_t w = 0; w < kWords; ++w) {
    if (!used_[w]) continue;
    for (uint64_t pg = w * 64; pg < w * 64 + 64; ++pg)
      if (used_[w] >> (pg % 64) & 1)
        img.pages.push_back({pg, static_cast<uint8_t>(page_[pg] & kProtMask),
                             static_cast<uint8_t>((page_[pg] & kFlagMask) >> kFlagShift), nullptr});
  }
  size_t b = 0;
  each_page(alias_, img.pages, [&](size_t k, bool host_backed) {
    if (!host_backed) return;
    Image::Page& p = img.pages[k];
    const uint8_t* at = alias_ + (p.page << kPageBits);
    if (base) {
      while (b < base->pages.size() && base->pages[b].page < p.page) ++b;
      if (b < base->pages.size() && base->pages[b].page == p.page) {
        const PageBytes& old = base->pages[b].data;
        if (std::memcmp(at, old ? old->data() : kZeros.data(), kPage) == 0) {
          p.data = old;
          return;
        }
      }
    }
    if (std::memcmp(at, kZeros.data(), kPage) == 0) return;
    auto bytes = std::make_shared<std::array<uint8_t, kPage>>();
    std::memcpy(bytes->data(), at, kPage);
    p.data = std::move(bytes);
    img.own_bytes += kPage;
  });
  return img;
}

size_t GuestMemory::restore(const Image& img, std::vector<Range>& stale) {
  size_t changed_pages = 0;
  // The mapping: pages mapped since go, pages unmapped since come back
  // (zero-filled; their bytes follow), protections and flags as they were,
  // each in runs so that the arena's host protection is set a run at a
  // time. An unchanged layout has nothing to compare.
  if (layout_ != img.layout) {
    std::vector<uint8_t> want(kPages, 0);  // 0: unmapped, else 8 | prot
    for (const Image::Page& ip : img.pages) want[ip.page] = static_cast<uint8_t>(8 | ip.prot);
    auto runs = [&](auto pick, auto act) {
      for (uint64_t pg = 0; pg < kPages;) {
        if (pg % 64 == 0 && !used_[pg / 64] && std::memcmp(&want[pg], kZeros.data(), 64) == 0) {
          pg += 64;
          continue;
        }
        if (!pick(pg)) {
          ++pg;
          continue;
        }
        uint64_t end = pg + 1;
        while (end < kPages && pick(end) && want[end] == want[pg]) ++end;
        act(pg, end);
        changed_pages += end - pg;
        pg = end;
      }
    };
    auto is_used = [this](uint64_t pg) { return (used_[pg / 64] >> (pg % 64) & 1) != 0; };
    runs([&](uint64_t pg) { return is_used(pg) && !want[pg]; },
         [&](uint64_t a, uint64_t z) {
           bool code = false;
           for (uint64_t pg = a; pg < z; ++pg) code = code || (page_[pg] & kProtExec);
           unmap(a << kPageBits, (z - a) << kPageBits);
           if (code) stale.push_back({a << kPageBits, (z - a) << kPageBits});
         });
    runs([&](uint64_t pg) { return !is_used(pg) && want[pg]; },
         [&](uint64_t a, uint64_t z) {
           map(a << kPageBits, (z - a) << kPageBits, want[a] & kProtMask);
           stale.push_back({a << kPageBits, (z - a) << kPageBits});
         });
    runs([&](uint64_t pg) { return is_used(pg) && want[pg] && (page_[pg] & kProtMask) != (want[pg] & kProtMask); },
         [&](uint64_t a, uint64_t z) {
           protect(a << kPageBits, (z - a) << kPageBits, want[a] & kProtMask);
           stale.push_back({a << kPageBits, (z - a) << kPageBits});
         });
    for (const Image::Page& ip : img.pages)
      page_[ip.page] = static_cast<uint8_t>((page_[ip.page] & ~kFlagMask) | ((ip.flags << kFlagShift) & kFlagMask));
    layout_ = img.layout;
  }
  // The bytes, through the always-writable view: a page the host backed is
  // compared with the image; an unbacked page is zeros, which is right
  // unless the image has bytes for it.
  each_page(alias_, img.pages, [&](size_t k, bool host_backed) {
    const Image::Page& ip = img.pages[k];
    if (!host_backed && !ip.data) return;
    const uint64_t addr = ip.page << kPageBits;
    uint8_t* at = alias_ + addr;
    const uint8_t* want = ip.data ? ip.data->data() : kZeros.data();
    if (std::memcmp(at, want, kPage) == 0) return;
    ++changed_pages;
    // Only the code between the first and the last changed byte loses
    // its translations: a page that holds both code and data has its
    // data rewritten by every run.
    size_t lo = 0, hi = kPage;
    while (at[lo] == want[lo]) ++lo;
    while (at[hi - 1] == want[hi - 1]) --hi;
    std::memcpy(at + lo, want + lo, hi - lo);
    if (ip.prot & kProtExec) stale.push_back({addr + lo, hi - lo});
  });
  return changed_pages;
}

}  // namespace vexo
