#include "sim/base/guest_memory.h"

#include <sys/mman.h>

#include <algorithm>
#include <atomic>
#include <bit>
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

uint64_t word_at(const uint8_t* p, size_t at) {
  uint64_t w;
  std::memcpy(&w, p + at, sizeof w);
  return w;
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
  // time. An unchanged layout has nothing to compare; a changed one is
  // compared over the pages mapped now or in the image only, never the
  // whole address space.
  if (layout_ != img.layout) {
    // Each such page in page order: what it is now and what the image
    // wants (0: unmapped, else 8 | prot).
    struct Want {
      uint64_t page;
      uint8_t have, want;
    };
    static thread_local std::vector<Want> pages;
    pages.clear();
    size_t i = 0;
    auto add_used = [&](uint64_t pg) {
      for (; i < img.pages.size() && img.pages[i].page < pg; ++i)
        pages.push_back({img.pages[i].page, 0, static_cast<uint8_t>(8 | img.pages[i].prot)});
      const bool in_img = i < img.pages.size() && img.pages[i].page == pg;
      pages.push_back({pg, static_cast<uint8_t>(8 | (page_[pg] & kProtMask)),
                       static_cast<uint8_t>(in_img ? 8 | img.pages[i].prot : 0)});
      if (in_img) ++i;
    };
    // The mapped pages, found through the free-page tree: a node whose
    // pages are all free is skipped whole.
    auto walk = [&](auto& self, size_t n, uint64_t lo, uint64_t hi) -> void {
      if (pref_[n] == hi - lo) return;
      if (n >= kWords) {
        for (uint64_t w = used_[n - kWords]; w; w &= w - 1) add_used(lo + static_cast<uint64_t>(std::countr_zero(w)));
        return;
      }
      const uint64_t mid = lo + (hi - lo) / 2;
      self(self, 2 * n, lo, mid);
      self(self, 2 * n + 1, mid, hi);
    };
    walk(walk, 1, 0, kPages);
    for (; i < img.pages.size(); ++i)
      pages.push_back({img.pages[i].page, 0, static_cast<uint8_t>(8 | img.pages[i].prot)});
    // Calls act(first, end, prot) for each run of consecutive pages that
    // `pick` takes and that want the same.
    auto runs = [&](auto pick, auto act) {
      for (size_t a = 0; a < pages.size();) {
        if (!pick(pages[a])) {
          ++a;
          continue;
        }
        size_t z = a + 1;
        while (z < pages.size() && pages[z].page == pages[z - 1].page + 1 && pick(pages[z]) &&
               pages[z].want == pages[a].want)
          ++z;
        act(pages[a].page, pages[z - 1].page + 1, static_cast<uint8_t>(pages[a].want & kProtMask));
        changed_pages += z - a;
        a = z;
      }
    };
    runs([](const Want& p) { return p.have && !p.want; },
         [&](uint64_t a, uint64_t z, uint8_t) {
           bool code = false;
           for (uint64_t pg = a; pg < z; ++pg) code = code || (page_[pg] & kProtExec);
           unmap(a << kPageBits, (z - a) << kPageBits);
           if (code) stale.push_back({a << kPageBits, (z - a) << kPageBits});
         });
    runs([](const Want& p) { return !p.have && p.want; },
         [&](uint64_t a, uint64_t z, uint8_t prot) {
           map(a << kPageBits, (z - a) << kPageBits, prot);
           stale.push_back({a << kPageBits, (z - a) << kPageBits});
         });
    runs([](const Want& p) { return p.have && p.want && p.have != p.want; },
         [&](uint64_t a, uint64_t z, uint8_t prot) {
           protect(a << kPageBits, (z - a) << kPageBits, prot);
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
    if (!(ip.prot & kProtExec)) {
      std::memcpy(at, want, kPage);
      return;
    }
    // Only the code between the first and the last changed byte loses
    // its translations: a page that holds both code and data has its
    // data rewritten by every run. The pages differ, so each search stops
    // inside the page; a word at a time, then the byte.
    size_t lo = 0, hi = kPage;
    while (word_at(at, lo) == word_at(want, lo)) lo += 8;
    while (at[lo] == want[lo]) ++lo;
    while (word_at(at, hi - 8) == word_at(want, hi - 8)) hi -= 8;
    while (at[hi - 1] == want[hi - 1]) --hi;
    std::memcpy(at + lo, want + lo, hi - lo);
    stale.push_back({addr + lo, hi - lo});
  });
  return changed_pages;
}

}  // namespace vexo
