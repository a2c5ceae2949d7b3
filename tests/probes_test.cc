// The contract probes abimem and abiiso on the real shell in the model,
// passing and failing at each stage, and the kernel calls behind them
// answered one by one.
// ctest: per-engine
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <tuple>

#include "abi/constants.h"
#include "sim/base/errno.h"
#include "tests/calls.h"
#include "tests/harness.h"

namespace vexo::test {
namespace {

// Two ways of testing share these helpers. The probe tests feed a command to the shell with chosen
// results injected into its kernel calls, then compare the console text, the trace of calls and,
// for CPUs, the final roles with a table row. The direct tests skip the shell's commands and hand
// numbered calls to a loaded machine, so the answers the probes rely on are pinned down on their
// own. In the direct tests the machine's state carries from one row to the next, so the order of
// the rows is part of what is tested.
constexpr uint64_t kMmap = call::mmap, kMunmap = call::munmap, kDetRead = call::det_read,
                   kPrefault = call::mem_prefault, kPin = call::mem_pin;
// mmap's read-write protection and private anonymous kind, as the shell
// asks for them.
constexpr uint64_t kRw = abi::prot_read | abi::prot_write, kAnon = abi::map_private | abi::map_anonymous;

// Console reads and writes are dropped because the shell makes them around each command. What is
// left must match a row exactly, so an extra kernel call from the shell itself would fail the
// comparison too.
std::vector<uint64_t> kernel_calls(const Run& r) {
  std::vector<uint64_t> out;
  for (const TraceRecord& c : r.trace)
    if (c.num != call::read && c.num != call::write) out.push_back(c.num);
  return out;
}

// A failing stage ends the probe's sequence, except that munmap still follows once mmap has given
// an address. The expected call lists check that cleanup, which the console line alone would not
// show.
TEST(AbiMem, Stages) {
  struct Row {
    const char* name;
    std::vector<const char*> injections;
    std::string line;
    std::vector<uint64_t> calls;
  };
  // The read comes before the pin because the probe wants it refused while the page is only
  // prefaulted. Rows that fail at the pin or at munmap use this full list as well, since by then
  // every call is made.
  const std::vector<uint64_t> all = {kMmap, kPrefault, kDetRead, kPin, kMunmap};
  const std::string fail = "VEXO_ABI_MEM_PREFAULT_PIN_FAIL stage=";
  // The 64-bit row works like this: -4294967284 is 12 - 2^32, so it is negative and counts as a
  // refusal, while its low 32 bits print as 12. In the row with 0x30000000 only mmap's answer is
  // injected. The probe believes it and goes on, and the kernel itself refuses the prefault with
  // -14.
  const Row rows[] = {
      {"every step as expected", {}, "VEXO_ABI_MEM_PREFAULT_PIN_OK bytes=256\n", all},
      {"mmap refused: nothing to unmap", {"mmap=-12"}, fail + "mmap ret=-12\n", {kMmap}},
      {"mmap returns 0: nothing to unmap", {"mmap=0"}, fail + "mmap ret=0\n", {kMmap}},
      {"mmap result judged in 64 bits, printed in 32", {"mmap=-4294967284"}, fail + "mmap ret=12\n", {kMmap}},
      {"prefault refused, still unmapped",
       {"mem_prefault=-14"},
       fail + "prefault ret=-14\n",
       {kMmap, kPrefault, kMunmap}},
      {"prefault of an address the kernel never mapped",
       {"mmap=0x30000000"},
       fail + "prefault ret=-14\n",
       {kMmap, kPrefault, kMunmap}},
      {"unmap failure does not replace an earlier one",
       {"mem_prefault=-14", "munmap=-22"},
       fail + "prefault ret=-14\n",
       {kMmap, kPrefault, kMunmap}},
      {"unpinned read succeeds with no record",
       {"det_read=0"},
       fail + "det_read_unpinned_expected_eagain ret=0\n",
       {kMmap, kPrefault, kDetRead, kMunmap}},
      {"unpinned read refused otherwise",
       {"det_read=-22"},
       fail + "det_read_unpinned_expected_eagain ret=-22\n",
       {kMmap, kPrefault, kDetRead, kMunmap}},
      {"unpinned read delivers a record",
       {"det_read=1"},
       fail + "det_read_unpinned_expected_eagain ret=1\n",
       {kMmap, kPrefault, kDetRead, kMunmap}},
      {"pin refused, still unmapped", {"mem_pin=-12"}, fail + "pin ret=-12\n", all},
      {"pin refused and unmap refused", {"mem_pin=-12", "munmap=-22"}, fail + "pin ret=-12\n", all},
      {"unmap refused", {"munmap=-22"}, fail + "munmap ret=-22\n", all},
  };
  for (const Row& row : rows) {
    // Options are built anew for each row, so an injection cannot leak into the next run.
    auto r = run_lines("abimem\n", with(default_options(), row.injections));
    EXPECT_EQ(r.result.stop, Stop::kInputEnded) << row.name << ": " << r.result.message;
    // The closing "# " is the next prompt: a failed probe must return to the shell just as a
    // passing one does.
    EXPECT_EQ(r.out, kBanner + row.line + "# ") << row.name;
    EXPECT_EQ(kernel_calls(r), row.calls) << row.name;
  }
}

// The calls of a passing run, argument by argument, against the real
// kernel: the unpinned read is refused by the kernel, not by an injection.
TEST(AbiMem, CallsOfAPassingRun) {
  // Running the probe twice also checks what the first run leaves behind. The second mapping lands
  // on the same address, and if the prefault and pin marks outlived munmap, its early read would
  // no longer be refused and the line would differ.
  auto r = run_lines("abimem\nabimem\n");
  EXPECT_EQ(r.out, kBanner + "VEXO_ABI_MEM_PREFAULT_PIN_OK bytes=256\n# VEXO_ABI_MEM_PREFAULT_PIN_OK bytes=256\n# ");
  const auto mmap = r.calls("mmap");
  ASSERT_EQ(mmap.size(), 2u);
  EXPECT_EQ(mmap[0].x[0], 0u);
  EXPECT_EQ(mmap[0].x[1], 256u);
  EXPECT_EQ(mmap[0].x[2], kRw);
  EXPECT_EQ(mmap[0].x[3], kAnon);
  // The descriptor is compared as 32 bits, so -1 passes whether or not the upper half of the
  // register is filled with ones.
  EXPECT_EQ(static_cast<int32_t>(mmap[0].x[4]), -1);
  EXPECT_EQ(mmap[0].x[5], 0u);
  const uint64_t addr = static_cast<uint64_t>(mmap[0].ret);
  EXPECT_GE(addr, Machine::kMmapBase);
  EXPECT_EQ(addr % 4096, 0u);
  // The first mapping was really released: the second takes its place.
  EXPECT_EQ(static_cast<uint64_t>(mmap[1].ret), addr);

  for (const char* name : {"mem_prefault", "mem_pin"}) {
    const auto c = r.calls(name);
    // A fatal assertion guards the indexing below: with an empty list c[0] would be out of range.
    // The count is one call for each of the two runs.
    ASSERT_EQ(c.size(), 2u) << name;
    EXPECT_EQ(c[0].x[0], addr) << name;
    EXPECT_EQ(c[0].x[1], 256u) << name;
    EXPECT_EQ(c[0].x[2], 1u) << name;
    EXPECT_EQ(c[0].ret, 0) << name;
  }
  const auto read = r.calls("det_read");
  ASSERT_EQ(read.size(), 2u);
  EXPECT_EQ(read[0].x[0], addr);
  EXPECT_EQ(read[0].x[1], 1u);
  EXPECT_EQ(read[0].x[2], 1u);
  EXPECT_EQ(read[0].ret, err::kAgain);
  EXPECT_FALSE(read[0].injected);
  const auto unmap = r.calls("munmap");
  ASSERT_EQ(unmap.size(), 2u);
  EXPECT_EQ(unmap[0].x[0], addr);
  // The probe unmaps the length it asked for, not the whole page it was given; the kernel does the
  // rounding.
  EXPECT_EQ(unmap[0].x[1], 256u);
  EXPECT_EQ(unmap[0].ret, 0);
}

using SetCall = std::tuple<uint64_t, uint64_t, int64_t>;  // cpu, role, result

// Keeps the order of the calls. The role is cut to its low byte because roles are bytes, and the
// rest of the register should not decide a comparison.
std::vector<SetCall> set_calls(const Run& r) {
  std::vector<SetCall> out;
  for (const TraceRecord& c : r.calls("cpu_partition_set")) out.emplace_back(c.x[0], c.x[1] & 0xFF, c.ret);
  return out;
}

// The probe reads each CPU's role and writes it back until a write-back says there is no such CPU,
// or 16 are found. With both kinds present, it expects sched_set on a control CPU to be refused,
// turns every isolated CPU but the first to control, and expects that last one to be refused as
// busy. Then it writes all the roles back. With only one kind present it skips straight to the
// restoration and still reports OK.
TEST(AbiIso, Runs) {
  struct Row {
    const char* name;
    std::vector<uint8_t> roles;
    std::vector<const char*> injections;
    std::string line;
    size_t sets;        // cpu_partition_set calls
    size_t sched_sets;  // sched_set calls
  };
  const std::string ok = "VEXO_ABI_ISO_CONTRACT_OK cpus=", fail = "VEXO_ABI_ISO_CONTRACT_FAIL stage=";
  // Roles 0, 1, 0, 1, ... on the first 16 CPUs; the 4 beyond them are
  // control CPUs, or, in `twenty_isolated`, isolated ones that the probe
  // never sees, so that the last isolated CPU it knows is not the last.
  std::vector<uint8_t> twenty(20), twenty_isolated(20);
  // In twenty_isolated, CPUs 17 and 19 stay isolated while the probe turns the others it knows to
  // control. The kernel therefore accepts CPU 1 as well, and the refusal the probe waits for comes
  // back as 0.
  for (size_t i = 0; i < 20; ++i) {
    twenty[i] = i < 16 ? i % 2 : 0;
    twenty_isolated[i] = i % 2;
  }
  // The number after # counts calls of that name from 1. On roles 0,0,1,1 the sets are 1 to 5
  // discovery, 6 to 8 preparation, 9 the refusal and 10 to 13 restoration. When sched_set fails
  // there is no preparation, so restoration begins at 6, which is where the last row injects. A
  // result of -27 ends discovery when it comes from a write-back, but is a failure when it comes
  // from a get.
  const Row rows[] = {
      // Discovery 4 + the end, preparation 3, the refusal, restoration 4.
      {"two control, two isolated", {0, 0, 1, 1}, {}, ok + "4 control_cpu=0 isolated_cpu=2\n", 13, 1},
      {"isolated before control", {1, 0}, {}, ok + "2 control_cpu=1 isolated_cpu=0\n", 3 + 1 + 1 + 2, 1},
      {"roles other than 1", {2, 0, 7}, {}, ok + "3 control_cpu=1 isolated_cpu=0\n", 4 + 2 + 1 + 3, 1},
      {"one control CPU: no test", {0}, {}, ok + "1 control_cpu=0 isolated_cpu=-1\n", 2 + 1, 0},
      {"one isolated CPU: no test", {5}, {}, ok + "1 control_cpu=-1 isolated_cpu=0\n", 2 + 1, 0},
      {"all control: no test", {0, 0, 0}, {}, ok + "3 control_cpu=0 isolated_cpu=-1\n", 4 + 3, 0},
      {"all isolated: no test", {3, 3}, {}, ok + "2 control_cpu=-1 isolated_cpu=0\n", 3 + 2, 0},
      // 16 discovered without reaching the end, 15 prepared, the refusal, 16 restored.
      {"more than 16 CPUs", twenty, {}, ok + "16 control_cpu=0 isolated_cpu=1\n", 16 + 15 + 1 + 16, 1},
      {"isolated CPUs beyond the 16",
       twenty_isolated,
       {},
       fail + "cpu_partition_expected_ebusy ret=0\n",
       16 + 15 + 1 + 16,
       1},
      {"first write-back is the end: count 1",
       {0, 0, 1, 1},
       {"cpu_partition_set#1=-27"},
       ok + "1 control_cpu=0 isolated_cpu=-1\n",
       1 + 1,
       0},
      {"... and its restoration refused",
       {0, 0, 1, 1},
       {"cpu_partition_set#1=-27", "cpu_partition_set#2=-27"},
       fail + "cpu_partition_restore ret=-27\n",
       1 + 1,
       0},
      {"get refused: no restoration", {0, 0, 1, 1}, {"cpu_partition_get#4=-27"}, fail + "cpu_discover ret=-27\n", 3, 0},
      {"get of CPU 0 refused", {0, 0, 1, 1}, {"cpu_partition_get#1=-14"}, fail + "cpu_discover ret=-14\n", 0, 0},
      {"write-back refused otherwise",
       {0, 0, 1, 1},
       {"cpu_partition_set#2=-22"},
       fail + "cpu_discover ret=-22\n",
       2,
       0},
      {"sched_set accepted",
       {0, 0, 1, 1},
       {"sched_set=0"},
       fail + "sched_set_control_expected_exdev ret=0\n",
       5 + 4,
       1},
      {"sched_set refused otherwise",
       {0, 0, 1, 1},
       {"sched_set=-22"},
       fail + "sched_set_control_expected_exdev ret=-22\n",
       5 + 4,
       1},
      {"preparation refused: stops at once",
       {0, 0, 1, 1},
       {"cpu_partition_set#6=-22"},
       fail + "cpu_partition_prepare ret=-22\n",
       5 + 1 + 4,
       1},
      {"busy refusal does not come",
       {0, 0, 1, 1},
       {"cpu_partition_set#9=0"},
       fail + "cpu_partition_expected_ebusy ret=0\n",
       13,
       1},
      {"other refusal of the isolated CPU",
       {0, 0, 1, 1},
       {"cpu_partition_set#9=-27"},
       fail + "cpu_partition_expected_ebusy ret=-27\n",
       13,
       1},
      {"restoration refused: every CPU still written",
       {0, 0, 1, 1},
       {"cpu_partition_set#10=-5"},
       fail + "cpu_partition_restore ret=-5\n",
       13,
       1},
      {"first restoration failure is the one printed",
       {0, 0, 1, 1},
       {"cpu_partition_set#11=-5", "cpu_partition_set#12=-22"},
       fail + "cpu_partition_restore ret=-5\n",
       13,
       1},
      {"restoration failure after an earlier one",
       {0, 0, 1, 1},
       {"sched_set=0", "cpu_partition_set#6=-5"},
       fail + "sched_set_control_expected_exdev ret=0\n",
       5 + 4,
       1},
  };
  for (const Row& row : rows) {
    Options o = with(default_options(), row.injections);
    // Roles are set per row before the machine starts, and the same vector is the expected final
    // state below.
    o.cpus.roles = row.roles;
    auto r = run_lines("abiiso\n", o);
    EXPECT_EQ(r.result.stop, Stop::kInputEnded) << row.name << ": " << r.result.message;
    EXPECT_EQ(r.out, kBanner + row.line + "# ") << row.name;
    EXPECT_EQ(r.calls("cpu_partition_set").size(), row.sets) << row.name;
    EXPECT_EQ(r.calls("sched_set").size(), row.sched_sets) << row.name;
    // This holds even where a restoring call is refused, because those injections hit CPUs 0, 1
    // and 2, whose roles the preparation left unchanged. On 0,0,1,1 the CPU really changed is 3,
    // so refusing set 13 would break this check.
    EXPECT_EQ(r.roles, row.roles) << row.name << ": roles after the run differ from the roles before";
  }
}

// The passing run on 0,0,1,1, call by call.
TEST(AbiIso, CallsOfAPassingRun) {
  auto r = run_lines("abiiso\nabiiso\n");
  const std::string line = "VEXO_ABI_ISO_CONTRACT_OK cpus=4 control_cpu=0 isolated_cpu=2\n";
  EXPECT_EQ(r.out, kBanner + line + "# " + line + "# ");
  // Preparation writes the control CPUs too, though their role is already 0, and skips CPU 2. CPU
  // 3 has to become control first: with two isolated CPUs left, the kernel would accept the change
  // to CPU 2.
  const std::vector<SetCall> one = {
      {0, 0, 0},          {1, 0, 0}, {2, 1, 0}, {3, 1, 0}, {4, 0, err::kNoCpu},  // discovery
      {0, 0, 0},          {1, 0, 0}, {3, 0, 0},                                  // preparation
      {2, 0, err::kBusy},                                                        // the last isolated CPU
      {0, 0, 0},          {1, 0, 0}, {2, 1, 0}, {3, 1, 0},                       // restoration
  };
  std::vector<SetCall> both = one;
  // The second run must repeat the first exactly. Had CPU 3 been left as control, the second
  // discovery would write back role 0 for it.
  both.insert(both.end(), one.begin(), one.end());
  EXPECT_EQ(set_calls(r), both);
  // Discovery reads CPUs 0 to 4; the read past the last one succeeds.
  const auto gets = r.calls("cpu_partition_get");
  // Five reads for each run. Since reading CPU 4 succeeds, a get cannot show where the CPUs end;
  // the refused write-back does.
  ASSERT_EQ(gets.size(), 10u);
  for (size_t i = 0; i < 5; ++i) {
    EXPECT_EQ(gets[i].x[0], i);
    EXPECT_EQ(gets[i].ret, 0);
  }
  const auto sched = r.calls("sched_set");
  ASSERT_EQ(sched.size(), 2u);
  // Thread 0 means the calling thread; the direct test below shows another thread number refused
  // with kSrch.
  EXPECT_EQ(sched[0].x[0], 0u);
  EXPECT_EQ(sched[0].ret, err::kXDev);
  EXPECT_FALSE(sched[0].injected);
  EXPECT_EQ(r.roles, (std::vector<uint8_t>{0, 0, 1, 1}));
}

// The kernel calls answered directly, one case per row, on a loaded machine.
class KernelCalls : public ::testing::Test {
 protected:
  // GoogleTest builds a new fixture for each test, so no mapping, role or counter passes between
  // tests. A failed load ends here and the test body is not run. The debug image supplies the
  // symbols that one test looks up by name.
  void SetUp() override {
    m_ = std::make_unique<Machine>(default_options());
    ASSERT_EQ(m_->load(shell_image()), "");
    m_->set_symbols(shell_debug_image());
  }
  // Makes the call from the host side, without running guest code. The name must be in the call
  // table, because the lookup's result is dereferenced unchecked, and the arguments fill the
  // registers in order from x[0].
  int64_t call(const char* name, std::initializer_list<uint64_t> args) {
    Call c;
    c.num = call_by_name(name)->num;
    int i = 0;
    for (uint64_t a : args) c.x[i++] = a;
    return m_->syscall(c);
  }
  // Uses EXPECT because ASSERT needs a function that returns void. After a failure the bad address
  // is still returned, so later checks in the test may fail as a consequence.
  uint64_t map_page() {
    const int64_t a = call("mmap", {0, 4096, kRw, kAnon, uint64_t(-1), 0});
    EXPECT_GT(a, 0);
    return static_cast<uint64_t>(a);
  }
  // Calls made in order, each with the result it must give.
  struct Row {
    const char* name;
    const char* call;
    // An initializer_list does not own its elements, so rows are written inside the expect_calls
    // call and not kept beyond it.
    std::initializer_list<uint64_t> args;
    int64_t ret;
  };
  struct ArgsRow {
    const char* name;
    std::initializer_list<uint64_t> args;
    int64_t ret;
  };
  // A wrong result does not stop the table. Later rows then run on whatever state that call left,
  // so the first failure reported is the one to look at.
  void expect_calls(std::initializer_list<Row> rows) {
    for (const Row& row : rows) EXPECT_EQ(call(row.call, row.args), row.ret) << row.name;
  }
  void expect_calls(const char* name, std::initializer_list<ArgsRow> rows) {
    for (const ArgsRow& row : rows) EXPECT_EQ(call(name, row.args), row.ret) << row.name;
  }
  std::unique_ptr<Machine> m_;
};

TEST_F(KernelCalls, Mmap) {
  const uint64_t none = uint64_t(-1);
  // The last length is 2^64 - 1: rounding it up to a page would wrap to 0, so it must be refused
  // before the sum is trusted.
  expect_calls("mmap",
               {
                   {"length 0", {0, 0, kRw, kAnon, none, 0}, err::kInval},
                   {"file mapping", {0, 256, kRw, abi::map_private, 3, 0}, err::kNoDev},
                   {"shared anonymous", {0, 256, kRw, abi::map_shared | abi::map_anonymous, none, 0}, err::kNoDev},
                   {"neither private nor shared", {0, 256, kRw, abi::map_anonymous, none, 0}, err::kInval},
                   {"fixed", {0x50000000, 4096, kRw, 0x10 | kAnon, none, 0}, err::kInval},  // 0x10: MAP_FIXED
                   {"unknown protection bit", {0, 256, 8, kAnon, none, 0}, err::kInval},
                   {"descriptor with anonymous", {0, 256, kRw, kAnon, 4, 0}, err::kInval},
                   {"offset with anonymous", {0, 256, kRw, kAnon, none, 4096}, err::kInval},
                   {"larger than the mapping area",
                    {0, Machine::kMmapEnd - Machine::kMmapBase + 1, kRw, kAnon, none, 0},
                    err::kNoMem},
                   {"length that wraps when rounded", {0, ~uint64_t{0}, kRw, kAnon, none, 0}, err::kNoMem},
               });
  // Lengths round up to pages; the hint is not used.
  const int64_t a = call("mmap", {0, 256, kRw, kAnon, none, 0});
  // 4097 bytes is one byte more than a page, so it takes two pages and the next mapping starts
  // 8192 further on.
  const int64_t b = call("mmap", {0x12345000, 4097, kRw, kAnon, none, 0});
  const int64_t c = call("mmap", {0, 1, abi::prot_read, kAnon, none, 0});
  // Starting exactly at the base also shows that none of the refused calls above used up any
  // address space.
  EXPECT_EQ(a, int64_t(Machine::kMmapBase));
  EXPECT_EQ(b, a + 4096);
  EXPECT_EQ(c, b + 8192);
  EXPECT_TRUE(m_->mem().mapped(uint64_t(b), 8192));
  uint8_t byte = 1;
  EXPECT_FALSE(m_->mem().write_value(uint64_t(c), byte)) << "protection 1 is read-only";
}

TEST_F(KernelCalls, UnmapProtectPrefaultPin) {
  const uint64_t a = map_page();
  // The address of the shell's own file-local array, in the program's segment rather than in an
  // mmap area. It is used as an unaligned range, which prefault and pin accept but mprotect and
  // munmap do not.
  const uint64_t events = *m_->symbol("_ZL6events");
  // The refusals come first, while the page is still mapped. The row beyond the address space
  // starts on a page boundary, so it is the end, 0xFFFFF000 + 0x2000, past 2^32, that is refused.
  // Unmapping 256 bytes drops the whole page, which the last row proves, and unmapping it again is
  // no error.
  expect_calls({
      {"prefault flags 0", "mem_prefault", {a, 256, 0}, err::kInval},
      {"pin flags 2", "mem_pin", {a, 256, 2}, err::kInval},
      {"prefault past the mapping", "mem_prefault", {a, 4097, 1}, err::kFault},
      {"pin of unmapped memory", "mem_pin", {0x30000000, 16, 1}, err::kFault},
      {"prefault of the segment, unaligned", "mem_prefault", {events, 2048, 1}, 0},
      {"pin of the segment, unaligned", "mem_pin", {events, 2048, 1}, 0},
      {"mprotect unaligned", "mprotect", {a + 1, 16, 1}, err::kInval},
      {"mprotect unmapped", "mprotect", {0x30000000, 4096, 1}, err::kNoMem},
      {"mprotect past the mapping", "mprotect", {a, 8192, 1}, err::kNoMem},
      {"mprotect bad protection", "mprotect", {a, 4096, 16}, err::kInval},
      {"mprotect", "mprotect", {a, 4096, 3}, 0},
      {"munmap unaligned", "munmap", {a + 16, 256}, err::kInval},
      {"munmap length 0", "munmap", {a, 0}, err::kInval},
      {"munmap beyond the address space", "munmap", {0xFFFFF000, 0x2000}, err::kInval},
      {"prefault", "mem_prefault", {a, 256, 1}, 0},
      {"pin", "mem_pin", {a, 256, 1}, 0},
      {"munmap of a pinned mapping", "munmap", {a, 256}, 0},
      {"munmap of nothing", "munmap", {a, 4096}, 0},
      {"prefault after munmap", "mem_prefault", {a, 256, 1}, err::kFault},
  });
  EXPECT_TRUE(m_->mem().has_flags(events, 2048, GuestMemory::kPrefaulted | GuestMemory::kPinned));
  // A new mapping where the pinned one was carries no flag.
  EXPECT_EQ(map_page(), a);
  // A leftover pin would matter: det_read refuses a page that is only prefaulted, but accepts one
  // that is also pinned.
  EXPECT_FALSE(m_->mem().has_flags(a, 256, GuestMemory::kPinned));
}

TEST_F(KernelCalls, DetRead) {
  // Mappings are handed out upwards, so the third page is the last one and nothing is mapped after
  // it. The row with room for 129 records depends on that.
  const uint64_t a = map_page(), b = map_page(), both = map_page();
  ASSERT_EQ(call("mem_prefault", {a, 4096, 1}), 0);
  ASSERT_EQ(call("mem_pin", {b, 4096, 1}), 0);
  ASSERT_EQ(call("mem_prefault", {both, 4096, 1}), 0);
  ASSERT_EQ(call("mem_pin", {both, 4096, 1}), 0);
  // A record takes 32 bytes: 128 of them fill the 4096-byte page exactly, and the 129th would run
  // off its end.
  expect_calls("det_read", {
                               {"capacity 0", {both, 0, 1}, err::kInval},
                               {"unmapped", {0x30000000, 1, 1}, err::kFault},
                               {"prefaulted only", {a, 1, 1}, err::kAgain},
                               {"pinned only", {b, 1, 1}, err::kAgain},
                               {"ready room, nothing ready", {both, 128, 0}, 0},
                               {"room beyond the pinned page", {both, 129, 0}, err::kFault},
                               {"largest capacity", {both, 0xFFFFFFFF, 8}, err::kFault},
                           });
  // Both the unready pages and the faults count: the unmapped row, the two half-prepared pages and
  // the two oversized rooms make 5. A capacity of 0 and the accepted read add nothing.
  EXPECT_EQ(m_->det().counters().ring_fault, 5u);
}

TEST_F(KernelCalls, DetCtl) {
  // A burst returns how many arrivals the source took. The rows build on each other: 4096 fills
  // it, the next 10 get no room, and only the queue reset makes room again.
  expect_calls("det_ctl", {
                              {"unknown code", {3, 0, 0}, err::kInval},
                              {"code 0", {0, 0, 0}, err::kInval},
                              {"mode 2", {5, 2, 0}, err::kInval},
                              {"burst of 0", {4, 0, 0}, err::kInval},
                              {"burst above 4096", {4, 4097, 0}, err::kInval},
                              {"baseline mode", {5, 0, 0}, 0},
                              {"largest burst", {4, 4096, 0}, 4096},
                              // Nothing has arrived yet (no guest instruction ran): the source is full.
                              {"burst with the source full", {4, 10, 0}, 0},
                              {"reset queues", {1, 0, 0}, 0},
                              {"burst after the reset", {4, 10, 0}, 10},
                              {"reset statistics", {2, 0, 0}, 0},
                          });
  EXPECT_EQ(m_->det().mode(), 0u);
  EXPECT_EQ(m_->det().counters().irq_drop, 0u) << "reset with code 2";
  // Resetting the statistics did not empty the source. It still holds the 10 from the last burst,
  // so 4086 of the 4090 fit, which makes 4096, and 4 are dropped.
  EXPECT_EQ(call("det_ctl", {4, 4090, 0}), 4086);
  EXPECT_EQ(m_->det().counters().irq_drop, 4u) << "refused by a full source";
}

TEST_F(KernelCalls, Cpus) {
  const uint64_t rec = map_page();
  // One record per CPU number, all written before the first call.
  auto params = [&](int32_t cpu) {
    // Only the CPU number, at byte 12, differs between records, so a different answer from
    // sched_set is due to the CPU alone.
    uint8_t p[40] = {1, 0, 0, 0, 1, 0, 0, 0, 64};
    std::memcpy(p + 12, &cpu, 4);
    // Adding 1 keeps the slot number from going negative: CPU -1 is at offset 512 and CPU 4 at
    // 832. Slots of 64 bytes keep the 40-byte records apart, and clear of the role bytes at 100
    // and 101.
    const uint64_t at = rec + 512 + 64 * uint64_t(cpu + 1);
    EXPECT_TRUE(m_->mem().write(at, p, sizeof p));
    return at;
  };
  EXPECT_EQ(call("sched_get", {0, 0}), 0) << "first control CPU before any placement";
  // Starts as a value that is no expected answer, so a get that wrote nothing could not pass for
  // role 0.
  uint8_t role = 0xAA;
  ASSERT_TRUE(m_->mem().write_value(rec + 100, role));
  EXPECT_EQ(call("cpu_partition_get", {4, rec + 100}), 0);
  ASSERT_TRUE(m_->mem().read_value(rec + 100, role));
  EXPECT_EQ(role, 0) << "past the last CPU reads as role 0";
  EXPECT_EQ(call("cpu_partition_get", {3, rec + 101}), 0);
  ASSERT_TRUE(m_->mem().read_value(rec + 101, role));
  EXPECT_EQ(role, 1);
  // CPUs 2 and 3 start isolated. Once 2 is control, 3 is the last isolated CPU and is refused;
  // making CPU 0 isolated lifts that. The thread placed on CPU 3 does not hold the change back.
  expect_calls({
      {"get into unmapped memory", "cpu_partition_get", {0, 0x30000000}, err::kFault},
      {"set past the last CPU", "cpu_partition_set", {4, 0}, err::kNoCpu},
      {"set far past", "cpu_partition_set", {0xFFFFFFFF, 1}, err::kNoCpu},
      {"another thread", "sched_set", {1, params(2)}, err::kSrch},
      {"record unmapped", "sched_set", {0, 0x30000000}, err::kFault},
      {"control CPU", "sched_set", {0, params(1)}, err::kXDev},
      {"CPU past the last", "sched_set", {0, params(4)}, err::kInval},
      {"negative CPU", "sched_set", {0, params(-1)}, err::kInval},
      {"isolated CPU", "sched_set", {0, params(3)}, 0},
      {"placement", "sched_get", {0, 0}, 3},
      {"placement of another thread", "sched_get", {2, 0}, err::kSrch},
      {"first of two isolated to control", "cpu_partition_set", {2, 0}, 0},
      {"last isolated to control", "cpu_partition_set", {3, 0}, err::kBusy},
      {"control to isolated", "cpu_partition_set", {0, 9}, 0},
      {"now another may become control", "cpu_partition_set", {3, 0}, 0},
      {"control to control", "cpu_partition_set", {1, 0}, 0},
  });
  // Role 9 is stored as given, not reduced to 1: any nonzero role counts as isolated.
  EXPECT_EQ(m_->cpus().roles(), (std::vector<uint8_t>{9, 0, 0, 0}));
}

TEST_F(KernelCalls, Brk) {
  const uint64_t base = m_->break_base();
  ASSERT_NE(base, 0u);
  ASSERT_EQ(base % 4096, 0u);
  uint8_t byte = 7;
  EXPECT_EQ(call("brk", {0}), int64_t(base));
  // The break is kept to the byte while memory is mapped by the page: 5000 bytes need two pages,
  // so base + 8191 can be written and base + 8192 cannot.
  EXPECT_EQ(call("brk", {base + 5000}), int64_t(base + 5000));
  EXPECT_TRUE(m_->mem().write_value(base + 8191, byte)) << "the break's last page is mapped";
  EXPECT_FALSE(m_->mem().write_value(base + 8192, byte));
  // A refused brk answers with the current break, not an error number, so a caller has to compare
  // the result with what it asked for.
  EXPECT_EQ(call("brk", {base - 1}), int64_t(base + 5000)) << "below the start: the old break";
  EXPECT_EQ(call("brk", {base + Machine::kBrkMax + 1}), int64_t(base + 5000)) << "beyond the limit";
  // The limit itself is allowed; one byte more, in the call above, is not.
  EXPECT_EQ(call("brk", {base + Machine::kBrkMax}), int64_t(base + Machine::kBrkMax));
  EXPECT_EQ(call("brk", {base + 100}), int64_t(base + 100));
  EXPECT_TRUE(m_->mem().write_value(base + 4095, byte));
  EXPECT_FALSE(m_->mem().write_value(base + 4096, byte)) << "shrinking unmaps";
  // Asking for 0 lies below the start, so it changes nothing and serves to read the break back.
  EXPECT_EQ(call("brk", {0}), int64_t(base + 100));
}

}  // namespace
}  // namespace vexo::test
