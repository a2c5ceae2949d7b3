// The tool's operator new and delete, and a heap for one thread's set-up.
// dynarmic's first translation builds its A64 decoder table: about 2.7
// million small blocks, each allocated and freed again at once, which cost
// glibc's malloc and free some 400 million instructions, more than half of
// the set-up. And each engine allocates a 16 MiB dispatch table that its
// constructor fills, one page fault per 4 KiB page: some 4,100 faults,
// about 10 ms of the constructor's 32 on a virtual machine. While a thread
// holds the heap (vexo_setup_heap_enter), its small allocations come from
// a reservation of this file's own, carved by size class and recycled on a
// free list of each class, and its large ones from transparent huge pages
// there; everything else, and every other thread, goes to malloc as
// before. Built into the tool only (never under the sanitizers, whose own
// operator new this would hide).
#if defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(memory_sanitizer) || __has_feature(thread_sanitizer)
#define VEXO_SANITIZER_HEAP 1
#endif
#endif
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define VEXO_SANITIZER_HEAP 1
#endif

// A sanitizer's operator new is its own: the tool keeps it, and has no
// set-up heap (dynarmic's set-up then runs on malloc).
#ifndef VEXO_SANITIZER_HEAP
#include <sys/mman.h>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <new>

namespace {

// Address space only (MAP_NORESERVE): pages are touched as they are used.
// Small blocks are carved from the first part (what the decoder table keeps
// is a few MiB), large ones from the rest. A request that does not fit goes
// to malloc.
constexpr size_t kSmallReserve = size_t{128} << 20;
constexpr size_t kReserve = size_t{512} << 20;
constexpr size_t kGrain = 16;  // the alignment operator new owes
constexpr size_t kLargest = 512;
constexpr size_t kClasses = kLargest / kGrain + 1;
// Each block is preceded by one grain that holds its class (a large one:
// its length).
constexpr size_t kHeader = kGrain;
constexpr size_t kPage = 4096;
constexpr size_t kHuge = size_t{2} << 20;
constexpr size_t kLargeMin = kHuge;

size_t align_up(size_t v, size_t a) { return (v + a - 1) & ~(a - 1); }

struct FreeBlock {
  FreeBlock* next;
};

std::atomic<char*> g_base{nullptr};
// g_base as a number for the free fast path; until the reservation is
// made, a value no pointer of the process is within kSmallReserve above.
std::atomic<uintptr_t> g_small_lo{UINTPTR_MAX - kSmallReserve};
std::atomic<char*> g_end{nullptr};
std::atomic<bool> g_held{false};
// Touched only by the thread that holds the heap; the hand-over between
// holders is g_held's release and acquire.
char* g_next = nullptr;
char* g_large_next = nullptr;
FreeBlock* g_free[kClasses] = {};

thread_local bool t_holder = false;

// 0: not the heap's; 1: a small block; 2: a large one.
int in_heap(const void* p) {
  const char* c = static_cast<const char*>(p);
  const char* base = g_base.load(std::memory_order_relaxed);
  if (!base || c < base || c >= g_end.load(std::memory_order_relaxed)) return 0;
  return c < base + kSmallReserve ? 1 : 2;
}

void* heap_alloc(size_t n) {
  const size_t cls = n == 0 ? 1 : (n + kGrain - 1) / kGrain;
  if (FreeBlock* b = g_free[cls]) {
    g_free[cls] = b->next;
    return b;
  }
  const size_t step = kHeader + cls * kGrain;
  if (static_cast<size_t>(g_base.load(std::memory_order_relaxed) + kSmallReserve - g_next) < step) return nullptr;
  char* block = g_next + kHeader;
  g_next += step;
  *reinterpret_cast<size_t*>(block - kHeader) = cls;
  return block;
}

void heap_free(void* p) {
  // A block freed by a thread that does not hold the heap (or after the
  // holder let it go) is not reused: that is what the set-up keeps for
  // good (the decoder table), and the rest is bounded by the reservation.
  if (!t_holder) return;
  const size_t cls = *reinterpret_cast<const size_t*>(static_cast<const char*>(p) - kHeader);
  auto* b = static_cast<FreeBlock*>(p);
  b->next = g_free[cls];
  g_free[cls] = b;
}

// A large block starts a huge page, so that the pages it fills are faulted
// in 2 MiB at a time; only the huge pages it covers whole are asked for.
void* large_alloc(size_t n) {
  char* start = reinterpret_cast<char*>(align_up(reinterpret_cast<size_t>(g_large_next), kHuge));
  char* end = g_end.load(std::memory_order_relaxed);
  if (start > end || static_cast<size_t>(end - start) < kHeader + n) return nullptr;
  char* block = start + kHeader;
  *reinterpret_cast<size_t*>(start) = n;
  g_large_next = reinterpret_cast<char*>(align_up(reinterpret_cast<size_t>(block + n), kPage));
  const size_t whole = (kHeader + n) & ~(kHuge - 1);
  if (whole) ::madvise(start, whole, MADV_HUGEPAGE);
  return block;
}

// Any thread may free a large block: its pages go back to the system (its
// addresses are not used again).
void large_free(void* p) {
  char* start = static_cast<char*>(p) - kHeader;
  const size_t n = *reinterpret_cast<const size_t*>(start);
  ::madvise(start, align_up(kHeader + n, kPage), MADV_DONTNEED);
}

void* plain_alloc(size_t n) {
  if (n == 0) n = 1;
  while (true) {
    if (void* p = std::malloc(n)) return p;
    std::new_handler h = std::get_new_handler();
    if (!h) throw std::bad_alloc();
    h();
  }
}

[[gnu::noinline]] void* alloc_slow(size_t n) {
  if (t_holder) {
    if (n <= kLargest) {
      if (void* p = heap_alloc(n)) return p;
    } else if (n >= kLargeMin) {
      if (void* p = large_alloc(n)) return p;
    }
  }
  return plain_alloc(n);
}

[[gnu::noinline]] void release_slow(void* p) noexcept {
  if (!p) return;
  switch (in_heap(p)) {
    case 0:
      std::free(p);
      break;
    case 1:
      heap_free(p);
      break;
    default:
      large_free(p);
      break;
  }
}

// The paths the decoder table's build takes millions of times, kept to a
// handful of instructions: a small block from its class's free list, and
// one put back on it.
inline void* alloc(size_t n) {
  if (t_holder && n - 1 < kLargest) {
    FreeBlock*& head = g_free[(n + kGrain - 1) / kGrain];
    if (FreeBlock* b = head) {
      head = b->next;
      return b;
    }
  }
  return alloc_slow(n);
}

inline void release(void* p) noexcept {
  const uintptr_t off = reinterpret_cast<uintptr_t>(p) - g_small_lo.load(std::memory_order_relaxed);
  if (off < kSmallReserve && t_holder) {
    auto* b = static_cast<FreeBlock*>(p);
    FreeBlock*& head = g_free[*reinterpret_cast<const size_t*>(static_cast<const char*>(p) - kHeader)];
    b->next = head;
    head = b;
    return;
  }
  release_slow(p);
}

}  // namespace

// Takes the heap for the calling thread; false (malloc as before) when
// another thread has it or the reservation cannot be made.
extern "C" bool vexo_setup_heap_enter() {
  if (t_holder || g_held.exchange(true, std::memory_order_acquire)) return false;
  if (!g_base.load(std::memory_order_relaxed)) {
    void* m = ::mmap(nullptr, kReserve, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
    if (m == MAP_FAILED) {
      g_held.store(false, std::memory_order_release);
      return false;
    }
    g_next = static_cast<char*>(m);
    g_large_next = g_next + kSmallReserve;
    g_end.store(g_next + kReserve, std::memory_order_relaxed);
    g_base.store(g_next, std::memory_order_release);
    g_small_lo.store(reinterpret_cast<uintptr_t>(g_next), std::memory_order_relaxed);
  }
  t_holder = true;
  return true;
}

extern "C" void vexo_setup_heap_leave() {
  if (!t_holder) return;
  t_holder = false;
  g_held.store(false, std::memory_order_release);
}

// Every replaceable form but the aligned ones, which keep the library's
// (aligned_alloc and free: they never see a block of the heap).
void* operator new(size_t n) { return alloc(n); }
void* operator new[](size_t n) { return alloc(n); }
void* operator new(size_t n, const std::nothrow_t&) noexcept {
  try {
    return alloc(n);
  } catch (...) {
    return nullptr;
  }
}
void* operator new[](size_t n, const std::nothrow_t&) noexcept {
  try {
    return alloc(n);
  } catch (...) {
    return nullptr;
  }
}
void operator delete(void* p) noexcept { release(p); }
void operator delete[](void* p) noexcept { release(p); }
void operator delete(void* p, size_t) noexcept { release(p); }
void operator delete[](void* p, size_t) noexcept { release(p); }
void operator delete(void* p, const std::nothrow_t&) noexcept { release(p); }
void operator delete[](void* p, const std::nothrow_t&) noexcept { release(p); }

#endif  // VEXO_SANITIZER_HEAP
