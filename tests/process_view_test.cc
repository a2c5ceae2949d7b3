// The debugger's view of the guest process over a real Machine: the maps
// text follows the guest's own mappings (the program's segment, the stack,
// the break, anonymous mmap areas, split where protections differ), and
// the other facts are the ones the guest was started with.
#include <gtest/gtest.h>

#include "abi/constants.h"
#include "sim/debug/process_view.h"
#include "sim/kernel/call_table.h"
#include "sim/kernel/machine.h"
#include "tests/elf_image.h"
#include "tests/harness.h"

namespace vexo::debug {
namespace {

using test::ElfImage;

class ProcessViewTest : public ::testing::Test {
 protected:
  ProcessViewTest() : m(options()) { EXPECT_EQ(m.load(ElfImage{}.build()), ""); }
  static Options options() {
    Options o;
    o.quiet = true;
    o.argv = {"/bin/guest", "-v"};
    return o;
  }
  int64_t sys(const char* name, uint64_t a = 0, uint64_t b = 0, uint64_t c = 0, uint64_t d = 0, uint64_t e = 0) {
    Call call;
    call.num = call_by_name(name)->num;
    call.x[0] = a, call.x[1] = b, call.x[2] = c, call.x[3] = d, call.x[4] = e, call.x[5] = 0;
    return m.syscall(call);
  }
  Machine m;
  MachineProcessView view{m};
};

// A line of the kernel's format: the name, when there is one, in column 74.
std::string line(const std::string& head, const std::string& name = "") {
  return name.empty() ? head + "\n" : head + std::string(73 - head.size(), ' ') + name + "\n";
}

const std::string kSegment = line("20000000-20001000 rwxp 00000078 00:00 0", "/bin/guest");
const std::string kStack = line("eff00000-f0000000 rw-p 00000000 00:00 0", "[stack]");

TEST_F(ProcessViewTest, TheFactsTheGuestWasStartedWith) {
  EXPECT_EQ(view.pid(), 1u);
  EXPECT_EQ(view.exec_file(), "/bin/guest");
  EXPECT_EQ(view.cmdline(), std::string("/bin/guest\0-v\0", 14));
  EXPECT_EQ(view.cwd(), "/");
  EXPECT_EQ(view.auxv(), "") << "the model lays out no auxiliary vector";
  EXPECT_EQ(view.maps(), kSegment + kStack);
}

TEST_F(ProcessViewTest, MapsFollowTheGuestsMappings) {
  constexpr uint64_t kPage = 4096;
  const int rw = abi::prot_read | abi::prot_write;
  const uint64_t before = view.generation();
  const int64_t a = sys("mmap", 0, 3 * kPage, rw, abi::map_private | abi::map_anonymous, ~uint64_t{0});
  ASSERT_EQ(a, 0x40000000);
  // The generation tells a changed maps text from the same one.
  const uint64_t mapped = view.generation();
  EXPECT_NE(mapped, before);
  EXPECT_EQ(view.generation(), mapped);
  EXPECT_EQ(view.maps(), kSegment + line("40000000-40003000 rw-p 00000000 00:00 0") + kStack);
  // A protection changed in the middle splits the area in three.
  ASSERT_EQ(sys("mprotect", a + kPage, kPage, abi::prot_read), 0);
  EXPECT_NE(view.generation(), mapped);
  EXPECT_EQ(view.maps(), kSegment + line("40000000-40001000 rw-p 00000000 00:00 0") +
                             line("40001000-40002000 r--p 00000000 00:00 0") +
                             line("40002000-40003000 rw-p 00000000 00:00 0") + kStack);
  // The break, grown by two pages, is the heap.
  ASSERT_EQ(sys("brk", m.break_base() + 2 * kPage), static_cast<int64_t>(m.break_base() + 2 * kPage));
  const std::string heap = line("20001000-20003000 rw-p 00000000 00:00 0", "[heap]");
  EXPECT_EQ(view.maps(), kSegment + heap + line("40000000-40001000 rw-p 00000000 00:00 0") +
                             line("40001000-40002000 r--p 00000000 00:00 0") +
                             line("40002000-40003000 rw-p 00000000 00:00 0") + kStack);
  // Unmapped, the area is gone; a page made unreadable is still listed.
  ASSERT_EQ(sys("munmap", a, 2 * kPage), 0);
  ASSERT_EQ(sys("mprotect", a + 2 * kPage, kPage, 0), 0);
  EXPECT_EQ(view.maps(), kSegment + heap + line("40002000-40003000 ---p 00000000 00:00 0") + kStack);
}

}  // namespace
}  // namespace vexo::debug
