#include "sim/debug/process_view.h"

#include <cinttypes>
#include <cstdio>

#include "sim/kernel/machine.h"

namespace vexo::debug {
namespace {

// One line of /proc/PID/maps as the kernel writes it: the device and inode
// are 00:00 0 throughout, as nothing here is a host file.
void add_line(std::string& out, uint64_t lo, uint64_t hi, uint8_t prot, uint64_t offset, const std::string& name) {
  char buf[96];
  int n = std::snprintf(buf, sizeof buf, "%08" PRIx64 "-%08" PRIx64 " %c%c%cp %08" PRIx64 " 00:00 0", lo, hi,
                        prot & GuestMemory::kProtRead ? 'r' : '-', prot & GuestMemory::kProtWrite ? 'w' : '-',
                        prot & GuestMemory::kProtExec ? 'x' : '-', offset);
  out.append(buf, static_cast<size_t>(n));
  if (!name.empty()) {
    // The name starts in column 74, as the kernel pads it.
    out.append(n < 73 ? static_cast<size_t>(73 - n) : 1, ' ');
    out += name;
  }
  out += '\n';
}

}  // namespace

uint64_t MachineProcessView::pid() const { return static_cast<uint64_t>(m_.pid()); }

std::string MachineProcessView::exec_file() const {
  const auto& argv = m_.options().argv;
  return argv.empty() ? std::string() : argv[0];
}

std::string MachineProcessView::maps() const {
  const GuestMemory& mem = m_.mem();
  constexpr uint64_t kPage = GuestMemory::kPageSize;
  const uint64_t seg_lo = GuestMemory::page_down(m_.segment_base()), seg_hi = GuestMemory::page_up(m_.segment_end());
  const uint64_t stack_lo = address_space::kStackTop - address_space::kStackSize, stack_hi = address_space::kStackTop;
  const uint64_t brk_lo = m_.break_base(), brk_hi = brk_lo + address_space::kBrkMax;
  const std::string exe = exec_file();
  // Which of the machine's areas a page is in: 0 anonymous (mmap), then
  // the segment, the stack and the break.
  auto area = [&](uint64_t a) {
    if (a >= seg_lo && a < seg_hi) return 1;
    if (a >= stack_lo && a < stack_hi) return 2;
    if (brk_lo && a >= brk_lo && a < brk_hi) return 3;
    return 0;
  };
  std::string out;
  uint64_t run_lo = 0;
  uint8_t run_prot = 0;
  int run_area = 0;
  bool run_mapped = false;
  auto flush = [&](uint64_t hi) {
    if (!run_mapped) return;
    const bool seg = run_area == 1;
    const std::string name = seg ? exe : run_area == 2 ? "[stack]" : run_area == 3 ? "[heap]" : "";
    // The file offset of the run's first byte; the segment's first page may
    // start before its first byte.
    uint64_t offset = 0;
    if (seg) {
      const uint64_t base = m_.segment_base(), at = m_.segment_offset();
      offset = run_lo >= base ? at + (run_lo - base) : at >= base - run_lo ? at - (base - run_lo) : 0;
    }
    add_line(out, run_lo, hi, run_prot, offset, name);
  };
  // A page the guest may not touch at all is mapped still (---p).
  for (uint64_t a = 0; a < GuestMemory::kLimit; a += kPage) {
    const bool mapped = mem.mapped(a, 1);
    const uint8_t prot = mapped ? mem.prot_at(a) : 0;
    const int ar = mapped ? area(a) : 0;
    if (mapped == run_mapped && prot == run_prot && ar == run_area) continue;
    flush(a);
    run_lo = a;
    run_mapped = mapped;
    run_prot = prot;
    run_area = ar;
  }
  flush(GuestMemory::kLimit);
  return out;
}

std::string MachineProcessView::cmdline() const {
  std::string s;
  for (const std::string& w : m_.options().argv) {
    s += w;
    s += '\0';
  }
  return s;
}

// The guest memory's layout changes with every mapping and protection.
uint64_t MachineProcessView::generation() const { return m_.mem().layout(); }

std::string MachineProcessView::cwd() const { return m_.files().cwd(); }

}  // namespace vexo::debug
