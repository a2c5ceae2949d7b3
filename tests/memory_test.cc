// Guest memory under fragmentation: a guest that splits its mappings and
// protections far past what the host can hold as separate mappings still
// sees exactly what its calls said (stores land or fault with their PC, new
// pages read zero), and the free-space search and the protection classes
// answer as the contract says.
// ctest: per-engine
#include <gtest/gtest.h>

#include <cinttypes>
#include <cstdio>

#include "abi/constants.h"
#include "sim/base/errno.h"
#include "tests/elf_image.h"
#include "tests/harness.h"

namespace vexo::test {
namespace {

using Mem = GuestMemory;
constexpr uint64_t kPage = Mem::kPageSize;
constexpr int kRead = abi::prot_read, kWrite = abi::prot_write, kExec = abi::prot_exec;

// Guest routines, at offsets from a machine's code base.
constexpr uint64_t kStore = 0;     // str x1, [x0]; ret
constexpr uint64_t kLoad = 8;      // ldr x0, [x0]; ret
constexpr uint64_t kFill = 16;     // x1 pages from x0: x2 at offsets 0 and 4088
constexpr uint64_t kLoadEnd = 40;  // ldr x0, [x0, #4088]; ret

std::string fault_at(const char* what, uint64_t addr, uint64_t pc) {
  char buf[160];
  std::snprintf(buf, sizeof buf, "guest fault: %s of 8 bytes at %#" PRIx64 " (%s) at pc %#" PRIx64, what, addr,
                what[0] == 'w' ? "unmapped or read-only" : "unmapped or unreadable", pc);
  return buf;
}

struct Guest {
  Machine m;
  Guest() : m(options()) {
    // The engine keeps what it translated for the same program, and an
    // instruction whose direct access once faulted keeps to the slow path;
    // so each machine's routines lie at addresses of their own, and every
    // machine tries the direct access first.
    static uint64_t serial = 0;
    base = kLoadAddress + 64 * ++serial;
    ElfImage e;
    e.code.assign((base - kLoadAddress) / 4, 0);
    e.code.insert(e.code.end(), {0xf9000001, 0xd65f03c0,                                      // store
                                 0xf9400000, 0xd65f03c0,                                      // load
                                 0xf9000002, 0xf907fc02, 0x91400400, 0xf1000421, 0x54ffff81,  // fill loop
                                 0xd65f03c0,                                                  //
                                 0xf947fc00, 0xd65f03c0});                                    // load at 4088
    EXPECT_EQ(m.load(e.build()), "");
  }
  uint64_t base = 0;
  static Options options() {
    Options o;
    o.quiet = true;
    return o;
  }
  int64_t sys(const char* name, uint64_t a = 0, uint64_t b = 0, uint64_t c = 0, uint64_t d = 0, uint64_t e = 0,
              uint64_t f = 0) {
    Call call;
    call.num = call_by_name(name)->num;
    call.x[0] = a, call.x[1] = b, call.x[2] = c, call.x[3] = d, call.x[4] = e, call.x[5] = f;
    return m.syscall(call);
  }
  int64_t mmap(uint64_t len, int prot) {
    return sys("mmap", 0, len, prot, abi::map_private | abi::map_anonymous, ~uint64_t{0}, 0);
  }
  // The guest's own access; the message is empty when it returned.
  std::string run(uint64_t routine, uint64_t x0, uint64_t x1 = 0, uint64_t x2 = 0) {
    RunResult r = m.call(base + routine, {x0, x1, x2});
    return r.stop == Stop::kReturned ? "" : r.message.empty() ? "stopped" : r.message;
  }
  // x0 after a guest load, or a sentinel when the load faulted.
  uint64_t load(uint64_t addr, uint64_t routine = kLoad) { return run(routine, addr).empty() ? m.reg(0) : 0xdeadull; }
};

// Each raise of a page inside a read-only mapping splits the host's
// mappings; 100,000 of them are far more than a process may hold.
TEST(FragmentedMemory, RaisingEveryOtherPageToReadWrite) {
  Guest g;
  constexpr uint64_t kPages = 200000;
  const int64_t base = g.mmap(kPages * kPage, kRead);
  ASSERT_GT(base, 0);
  std::vector<int64_t> rets(kPages, 1);
  for (uint64_t i = 0; i < kPages; i += 2) {
    rets[i] = g.sys("mprotect", base + i * kPage, kPage, kRead | kWrite);
    ASSERT_TRUE(rets[i] == 0 || rets[i] == err::kNoMem) << "page " << i << ": " << rets[i];
  }
  EXPECT_LE(g.m.mem().host_boundaries(), Mem::kMaxHostBoundaries);
  for (uint64_t i : {uint64_t{199998}, uint64_t{131072}, uint64_t{40000}, uint64_t{2}, uint64_t{0}}) {
    const uint64_t at = base + i * kPage;
    if (rets[i] == 0) {
      EXPECT_EQ(g.m.mem().prot_at(at), kRead | kWrite) << i;
      EXPECT_EQ(g.run(kStore, at, 0x1122334455667788 + i), "") << "page " << i;
      EXPECT_EQ(g.load(at), 0x1122334455667788 + i) << "page " << i;
      uint64_t v = 0;
      EXPECT_TRUE(g.m.mem().read_value(at, v));
      EXPECT_EQ(v, 0x1122334455667788 + i);
    } else {
      // Refused: the page is read-only still, and the store is the guest's fault.
      EXPECT_EQ(g.m.mem().prot_at(at), kRead) << i;
      EXPECT_EQ(g.run(kStore, at, 1), fault_at("write", at, g.base + kStore)) << i;
    }
  }
  // The pages in between stay read-only, readable and zero.
  for (uint64_t i : {uint64_t{1}, uint64_t{99999}, uint64_t{199999}}) {
    const uint64_t at = base + i * kPage;
    EXPECT_EQ(g.load(at), 0u) << i;
    EXPECT_EQ(g.run(kStore, at, 1), fault_at("write", at, g.base + kStore)) << i;
  }
}

TEST(FragmentedMemory, LoweringEveryOtherPageToReadOnly) {
  Guest g;
  constexpr uint64_t kPages = 200000;
  const int64_t base = g.mmap(kPages * kPage, kRead | kWrite);
  ASSERT_GT(base, 0);
  for (uint64_t i = 0; i < kPages; i += 2) ASSERT_EQ(g.sys("mprotect", base + i * kPage, kPage, kRead), 0) << i;
  EXPECT_LE(g.m.mem().host_boundaries(), Mem::kMaxHostBoundaries);
  for (uint64_t i : {uint64_t{199998}, uint64_t{100000}, uint64_t{2}, uint64_t{0}}) {
    const uint64_t at = base + i * kPage + 16;
    EXPECT_EQ(g.run(kStore, at, 7), fault_at("write", at, g.base + kStore)) << "page " << i;
    EXPECT_EQ(g.load(at), 0u) << "page " << i;
    EXPECT_FALSE(g.m.mem().write_value(at, uint64_t{7}));
  }
  for (uint64_t i : {uint64_t{1}, uint64_t{100001}, uint64_t{199999}}) {
    const uint64_t at = base + i * kPage;
    EXPECT_EQ(g.run(kStore, at, 0xabc + i), "") << "page " << i;
    EXPECT_EQ(g.load(at), 0xabc + i) << "page " << i;
  }
}

// Pages unmapped from a touched mapping and mapped again one by one read
// zero, wherever the host could not release them as separate mappings.
TEST(FragmentedMemory, PagesMappedIntoHolesReadZero) {
  Guest g;
  constexpr uint64_t kPages = 200000;
  constexpr uint64_t kPattern = 0x5a5a5a5a5a5a5a5a;
  const int64_t base = g.mmap(kPages * kPage, kRead | kWrite);
  ASSERT_GT(base, 0);
  ASSERT_EQ(g.run(kFill, base, kPages, kPattern), "");
  for (uint64_t i = 1; i < kPages; i += 2) ASSERT_EQ(g.sys("munmap", base + i * kPage, kPage), 0) << i;
  EXPECT_LE(g.m.mem().host_boundaries(), Mem::kMaxHostBoundaries);
  // The lowest free pages are the holes, in order.
  for (uint64_t i = 1; i < kPages; i += 2) {
    const int64_t at = g.mmap(kPage, kRead | kWrite);
    ASSERT_EQ(at, static_cast<int64_t>(base + i * kPage)) << "hole " << i;
    ASSERT_EQ(g.load(at), 0u) << "hole " << i;
    ASSERT_EQ(g.load(at, kLoadEnd), 0u) << "hole " << i;
  }
  for (uint64_t i = 0; i < kPages; i += 4000) {
    EXPECT_EQ(g.load(base + i * kPage), kPattern) << i;
    EXPECT_EQ(g.load(base + i * kPage, kLoadEnd), kPattern) << i;
  }
  EXPECT_EQ(g.mmap(kPage, kRead), static_cast<int64_t>(base + kPages * kPage));
}

// What each protection lets the guest's own accesses and a handler's
// checked copies do: reads need PROT_READ, writes PROT_WRITE.
TEST(GuestMemoryContract, ProtectionsAsTheGuestSeesThem) {
  const struct {
    int prot;
    bool read, write;
  } rows[] = {
      {0, false, false},
      {kRead, true, false},
      {kWrite, false, true},
      {kRead | kWrite, true, true},
      {kExec, false, false},
      {kRead | kExec, true, false},
      {kRead | kWrite | kExec, true, true},
  };
  for (const auto& r : rows) {
    Guest g;
    const int64_t at = g.mmap(3 * kPage, kRead | kWrite);
    ASSERT_GT(at, 0);
    const uint64_t mid = at + kPage;
    ASSERT_EQ(g.run(kStore, mid, 0x77), "");
    ASSERT_EQ(g.sys("mprotect", mid, kPage, r.prot), 0);
    EXPECT_EQ(g.m.mem().prot_at(mid), r.prot);
    EXPECT_EQ(g.run(kLoad, mid), r.read ? "" : fault_at("read", mid, g.base + kLoad)) << "prot " << r.prot;
    if (r.read) {
      EXPECT_EQ(g.m.reg(0), 0x77u) << "prot " << r.prot;
    }
    EXPECT_EQ(g.run(kStore, mid, 0x99), r.write ? "" : fault_at("write", mid, g.base + kStore)) << "prot " << r.prot;
    uint64_t v = 0;
    EXPECT_EQ(g.m.mem().read_value(mid, v), r.read) << "prot " << r.prot;
    EXPECT_EQ(g.m.mem().write_value(mid, uint64_t{5}), r.write) << "prot " << r.prot;
    // Back to read-write: the bytes are what the allowed stores left.
    ASSERT_EQ(g.sys("mprotect", mid, kPage, kRead | kWrite), 0);
    EXPECT_EQ(g.load(mid), r.write ? 5u : 0x77u) << "prot " << r.prot;
    EXPECT_EQ(g.run(kStore, at, 1), "");
    EXPECT_EQ(g.run(kStore, at + 2 * kPage, 1), "");
  }
}

// find_free gives the lowest fitting range, among holes of any size.
TEST(GuestMemoryContract, FindFreeTakesTheLowestFittingRange) {
  Guest g;
  Mem& mem = g.m.mem();
  constexpr uint64_t kLo = Machine::kMmapBase, kHi = Machine::kMmapEnd;
  ASSERT_TRUE(mem.map(kLo, 4096 * kPage, kRead));
  // Holes of 1, 2, 3 pages, then one of 70 pages (across 64-page words),
  // then the free space after the mapping.
  ASSERT_TRUE(mem.unmap(kLo + 10 * kPage, kPage));
  ASSERT_TRUE(mem.unmap(kLo + 20 * kPage, 2 * kPage));
  ASSERT_TRUE(mem.unmap(kLo + 63 * kPage, 3 * kPage));
  ASSERT_TRUE(mem.unmap(kLo + 1000 * kPage, 70 * kPage));
  const struct {
    uint64_t len, from, to, want;
  } rows[] = {
      {kPage, kLo, kHi, kLo + 10 * kPage},
      {1, kLo, kHi, kLo + 10 * kPage},
      {2 * kPage, kLo, kHi, kLo + 20 * kPage},
      {3 * kPage, kLo, kHi, kLo + 63 * kPage},
      {4 * kPage, kLo, kHi, kLo + 1000 * kPage},
      {70 * kPage, kLo, kHi, kLo + 1000 * kPage},
      {71 * kPage, kLo, kHi, kLo + 4096 * kPage},
      {kPage, kLo + 11 * kPage, kHi, kLo + 20 * kPage},
      {kPage, kLo + 21 * kPage, kHi, kLo + 21 * kPage},
      {2 * kPage, kLo + 64 * kPage, kHi, kLo + 64 * kPage},
      {3 * kPage, kLo + 64 * kPage, kHi, kLo + 1000 * kPage},
      {kPage, kLo + 1 + 9 * kPage, kHi, kLo + 10 * kPage},
      {2 * kPage, kLo, kLo + 21 * kPage, 0},
      {2 * kPage, kLo, kLo + 22 * kPage, kLo + 20 * kPage},
      {kHi - kLo, kLo, kHi, 0},
      {0, kLo, kHi, 0},
      {kPage, kLo, Mem::kLimit + kPage, 0},
  };
  for (const auto& r : rows)
    EXPECT_EQ(mem.find_free(r.len, r.from, r.to), r.want) << std::hex << r.len << " " << r.from << " " << r.to;
  EXPECT_EQ(mem.find_free(kPage, 1, Mem::kLimit), 0x1000u);
}

// Every way a page leaves the address space drops its bytes and its flags.
TEST(GuestMemoryContract, UnmappedPagesComeBackEmpty) {
  Guest g;
  const int64_t at = g.mmap(8 * kPage, kRead | kWrite);
  ASSERT_GT(at, 0);
  ASSERT_EQ(g.run(kFill, at, 8, 0x3131), "");
  ASSERT_EQ(g.sys("mem_pin", at, 8 * kPage, 1), 0);
  ASSERT_EQ(g.sys("mem_prefault", at, 8 * kPage, 1), 0);
  EXPECT_TRUE(g.m.mem().has_flags(at, 8 * kPage, Mem::kPinned | Mem::kPrefaulted));
  ASSERT_EQ(g.sys("munmap", at + 2 * kPage, 3 * kPage), 0);
  EXPECT_EQ(g.run(kLoad, at + 2 * kPage), fault_at("read", at + 2 * kPage, g.base + kLoad));
  EXPECT_EQ(g.mmap(3 * kPage, kRead | kWrite), at + 2 * static_cast<int64_t>(kPage));
  for (uint64_t i = 0; i < 8; ++i) EXPECT_EQ(g.load(at + i * kPage), i >= 2 && i < 5 ? 0u : 0x3131u) << i;
  EXPECT_FALSE(g.m.mem().has_flags(at, 8 * kPage, Mem::kPinned));
  EXPECT_TRUE(g.m.mem().has_flags(at, 2 * kPage, Mem::kPinned | Mem::kPrefaulted));
  EXPECT_FALSE(g.m.mem().has_flags(at + 2 * kPage, kPage, Mem::kPrefaulted));
  // An empty range flags no page, mapped or not: a later mapping there
  // starts without flags.
  const uint64_t next = at + 8 * kPage;
  EXPECT_FALSE(g.m.mem().mapped(next, 1));
  ASSERT_EQ(g.sys("mem_pin", next + 0x123, 0, 1), 0);
  ASSERT_EQ(g.sys("mem_prefault", next + 0x123, 0, 1), 0);
  EXPECT_FALSE(g.m.mem().mapped(next, 1));
  ASSERT_EQ(g.mmap(kPage, kRead | kWrite), static_cast<int64_t>(next));
  EXPECT_FALSE(g.m.mem().has_flags(next, kPage, Mem::kPinned));
  EXPECT_FALSE(g.m.mem().has_flags(next, kPage, Mem::kPrefaulted));
  // A new machine on the same engine starts with nothing mapped there.
  const uint64_t kept = at;
  {
    Guest again;
    EXPECT_FALSE(again.m.mem().mapped(kept, kPage));
    EXPECT_EQ(again.mmap(kPage, kRead | kWrite), static_cast<int64_t>(kept));
    EXPECT_EQ(again.load(kept), 0u);
  }
}

}  // namespace
}  // namespace vexo::test
