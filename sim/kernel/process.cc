#include "sim/kernel/process.h"

#include "sim/base/errno.h"
#include "sim/base/layout.h"

namespace vexo {

Process::Process(GuestMemory& mem, Stopper& stopper, const Clock& clock, CodeCache& code)
    : mem_(mem), stopper_(stopper), clock_(clock), code_(code) {}

// The strings with their NULs, the count, the pointers and the two nulls,
// and the alignment of the stack pointer.
static uint64_t args_size(const std::vector<std::string>& argv) {
  uint64_t n = (argv.size() + 3) * 8 + 15;
  for (const std::string& a : argv) n += a.size() + 1;
  return n;
}

std::string Process::check_args(const std::vector<std::string>& argv) {
  const uint64_t n = args_size(argv);
  if (n <= address_space::kArgsMax) return {};
  return "the guest's arguments take " + std::to_string(n) + " bytes of the initial stack; at most " +
         std::to_string(address_space::kArgsMax) + " fit";
}

uint64_t Process::start(const std::vector<std::string>& argv, uint64_t break_base) {
  brk_base_ = brk_cur_ = break_base;
  const uint64_t lo = address_space::kStackTop - address_space::kStackSize;
  mem_.map(lo, address_space::kStackSize, GuestMemory::kProtRead | GuestMemory::kProtWrite);
  uint64_t top = address_space::kStackTop;
  std::vector<uint64_t> ptrs;
  for (const std::string& a : argv) {
    top -= a.size() + 1;
    mem_.write(top, a.c_str(), a.size() + 1);
    ptrs.push_back(top);
  }
  std::vector<uint64_t> words;
  words.push_back(ptrs.size());
  words.insert(words.end(), ptrs.begin(), ptrs.end());
  words.push_back(0);  // end of argv
  words.push_back(0);  // end of envp
  const uint64_t sp = (top - words.size() * 8) & ~uint64_t{15};
  mem_.write(sp, words.data(), words.size() * 8);
  return sp;
}

int64_t Process::exit(int32_t status) {
  stopper_.stop(Stop::kExit, status);
  return 0;
}

int64_t Process::no_children() const { return err::kNoSys; }

// Only the ids the process already has can be set.
int64_t Process::setid(uint32_t id) const { return id == 0 ? 0 : err::kPerm; }

// Clocks 0 (realtime) and 1 (monotonic) both read the virtual counter as
// nanoseconds, so that a run's times repeat exactly.
int64_t Process::clock_gettime(int32_t clock, GuestAddr ts) const {
  if (clock != 0 && clock != 1) return err::kInval;
  const uint64_t ns = clock_.now();
  const int64_t t[2] = {static_cast<int64_t>(ns / 1000000000u), static_cast<int64_t>(ns % 1000000000u)};
  return mem_.write(ts.v, t, sizeof t) ? 0 : err::kFault;
}

// As on Linux, the result is the break after the call: the old one when
// the request is refused (below the start, beyond kBrkMax, or over a
// mapping), so brk(0) asks for the current break.
int64_t Process::brk(GuestAddr want_addr) {
  const uint64_t want = want_addr.v;
  const uint64_t cur = brk_cur_;
  if (brk_base_ == 0 || want < brk_base_ || want - brk_base_ > address_space::kBrkMax) return static_cast<int64_t>(cur);
  const uint64_t have_end = GuestMemory::page_up(cur), want_end = GuestMemory::page_up(want);
  if (want_end > have_end) {
    if (!mem_.map(have_end, want_end - have_end, GuestMemory::kProtRead | GuestMemory::kProtWrite))
      return static_cast<int64_t>(cur);
  } else if (want_end < have_end) {
    if (!mem_.unmap(want_end, have_end - want_end)) return static_cast<int64_t>(cur);
    code_.invalidate_code(GuestAddr(want_end), have_end - want_end);
  }
  brk_cur_ = want;
  return static_cast<int64_t>(want);
}

}  // namespace vexo
