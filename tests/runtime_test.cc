// The runtime, entered at its symbols in the model: the register contract
// of every stub, the string routines and the console writers.
// ctest: per-engine
#include <gtest/gtest.h>

#include <cstring>
#include <sstream>

#include "tests/harness.h"

namespace vexo::test {
namespace {

// A machine with the shell loaded and a scratch page pair mapped: data
// goes at kScratch; the page after kScratch + 4096 is left unmapped, so a
// routine that reads past what it may shows as a fault.
constexpr uint64_t kScratch = 0x50000000;
// This is the first byte past the two mapped pages, 0x50002000, so the last byte a routine may
// touch is 0x50001fff.
constexpr uint64_t kUnmapped = kScratch + 2 * 4096;
// No byte of this pattern is zero, so a register that a stub fails to clear or widen differs from
// the wanted value.
constexpr uint64_t kGarbage = 0x5a5a5a5a5a5a5a5aull;

// Tests enter routines directly by symbol, without first running the shell. Console, trace and
// scratch memory persist between calls, so a test that reuses one Guest clears what it is about to
// check.
struct Guest {
  Machine m;
  explicit Guest(Options o = default_options()) : m(std::move(o)) {
    EXPECT_EQ(m.load(shell_image()), "");
    m.set_symbols(shell_debug_image());
    EXPECT_TRUE(m.mem().map(kScratch, 2 * 4096, GuestMemory::kProtRead | GuestMemory::kProtWrite));
  }
  // A missing name fails the test but still yields 0, because the gtest ASSERT macros cannot be
  // used in a function that returns a value.
  uint64_t sym(const char* name) {
    auto a = m.symbol(name);
    EXPECT_TRUE(a.has_value()) << "no symbol " << name;
    return a.value_or(0);
  }
  // Calls a routine; returns x0, failing the test unless it returned.
  uint64_t call(const char* name, std::array<uint64_t, 8> args, uint64_t fill = kGarbage) {
    // A bad stop is recorded and x0 is handed back all the same, so a value mismatch reported
    // after it may be only a consequence.
    RunResult r = m.call(sym(name), args, fill);
    EXPECT_EQ(r.stop, Stop::kReturned) << name << ": " << r.message;
    return m.reg(0);
  }
  // Writes exactly the given bytes and adds no terminator; callers that need a C string put the
  // zero in themselves. The address comes back so that a call can set up and name a buffer at
  // once.
  uint64_t put(uint64_t at, const std::string& bytes) {
    EXPECT_TRUE(m.mem().write(at, bytes.data(), bytes.size()));
    return at;
  }
  std::string get(uint64_t at, size_t n) {
    std::string s(n, '\0');
    EXPECT_TRUE(m.mem().read(at, s.data(), n));
    return s;
  }
};

// --- system-call stubs -----------------------------------------------------

enum class Kind { kInt, kU32, kU8, kWide };

struct StubRow {
  uint64_t num;
  const char* name;
  std::vector<Kind> params;
};

// The text comes from the macro's stringified parameter list, so the kinds follow the declarations
// in the call list and need no second table here.
std::vector<Kind> parse_params(std::string p) {
  // "(int fd, void *buf, u64 count)" -> kinds by declared type
  std::vector<Kind> out;
  // Drops the outer parentheses; "()" becomes an empty string and gives no parameters.
  p = p.substr(1, p.size() - 2);
  std::stringstream ss(p);
  std::string one;
  while (std::getline(ss, one, ',')) {
    while (!one.empty() && one[0] == ' ') one.erase(0, 1);
    if (one.empty()) continue;
    // The pointer test must come first: "u8 *buf" also starts with "u8 " and would otherwise be
    // taken for a byte, although an address needs all 64 bits.
    if (one.find('*') != std::string::npos)
      out.push_back(Kind::kWide);
    else if (one.rfind("int ", 0) == 0)
      out.push_back(Kind::kInt);
    else if (one.rfind("u32 ", 0) == 0)
      out.push_back(Kind::kU32);
    else if (one.rfind("u8 ", 0) == 0)
      out.push_back(Kind::kU8);
    else
      out.push_back(Kind::kWide);
  }
  return out;
}

// Built once, on first use, by including the call list with VEXO_CALL expanding to a row.
// VEXO_CALL_ALIAS expands to nothing, so an alias gets no row and needs a test of its own.
const std::vector<StubRow>& stubs() {
  static const std::vector<StubRow> rows = {
#define VEXO_CALL(num, name, params, args) {num, #name, parse_params(#params)},
#define VEXO_CALL_ALIAS(num, name, params)
#include "abi/calls.def"
#undef VEXO_CALL
#undef VEXO_CALL_ALIAS
  };
  return rows;
}

// The numbers as the kernel publishes them, checked once against the list.
TEST(Stubs, NumbersAreTheKernels) {
  // Compared index by index with the list, so the order counts as well as the numbers.
  const std::vector<std::pair<const char*, uint64_t>> published = {
      {"read", 0},
      {"write", 1},
      {"openat", 2},
      {"close", 3},
      {"lseek", 4},
      {"newfstatat", 5},
      {"getdents64", 6},
      {"mmap", 7},
      {"mprotect", 8},
      {"munmap", 9},
      {"brk", 10},
      {"_exit", 11},
      {"fork", 13},
      {"execve", 14},
      {"wait4", 15},
      {"getpid", 16},
      {"gettid", 17},
      {"clock_gettime", 18},
      {"uname", 19},
      {"reboot", 20},
      {"getuid", 26},
      {"geteuid", 27},
      {"getgid", 28},
      {"getegid", 29},
      {"setuid", 30},
      {"setgid", 31},
      {"chdir", 32},
      {"getcwd", 33},
      {"mkdirat", 34},
      {"det_read", 35},
      {"det_stats", 36},
      {"det_ctl", 37},
      {"sched_set", 38},
      {"sched_get", 39},
      {"cpu_partition_get", 40},
      {"cpu_partition_set", 41},
      {"mem_prefault", 42},
      {"mem_pin", 43},
  };
  // Must stop the test on a mismatch, since the loop below indexes both lists by one size.
  ASSERT_EQ(stubs().size(), published.size());
  for (size_t i = 0; i < published.size(); ++i) {
    EXPECT_STREQ(stubs()[i].name, published[i].first);
    EXPECT_EQ(stubs()[i].num, published[i].second) << published[i].first;
  }
  // These are the gaps in the table above; the model must know no call under them.
  for (uint64_t n : {12, 21, 22, 23, 24, 25}) EXPECT_EQ(call_info(n), nullptr) << n;
}

// Each stub, entered with garbage in the upper halves of its arguments and
// in every other register, traps with its number, each argument widened as
// declared, the unused argument registers zero, and returns x0 unchanged.
TEST(Stubs, RegisterContract) {
  Options o = default_options();
  // Bits are set at both ends, so a stub that cut the result to 32 bits would return 0x123 and be
  // caught.
  constexpr int64_t kResult = static_cast<int64_t>(0x8000000000000123ull);
  // Injected results keep the handlers out of it; _exit is answered for
  // real, since an injected _exit would return into the stub's spin.
  for (const StubRow& s : stubs())
    if (s.num != 11) o.injections.push_back({s.num, 0, kResult});
  Guest g(o);
  for (const StubRow& s : stubs()) {
    std::array<uint64_t, 8> args{};
    // Starts as zeros and is filled only for declared parameters, which makes zero the wanted
    // value of the unused registers among x0 to x5.
    std::array<uint64_t, 6> want{};
    for (size_t i = 0; i < s.params.size(); ++i) {
      switch (s.params[i]) {
        case Kind::kInt:
          // The low word is -100 - i, so x0 holding 0x12345678ffffff9c must arrive as
          // 0xffffffffffffff9c. Subtracting i makes neighbouring arguments differ, which exposes a
          // swap.
          args[i] = 0x12345678ffffff9cull - i;
          want[i] = static_cast<uint64_t>(int64_t(int32_t(args[i])));
          break;
        case Kind::kU32:
          // The low word has its top bit set: zero extension gives 0x00000000ffffffff for i = 0,
          // while a wrong sign extension would give all ones.
          args[i] = 0xabcdef01ffffffffull - i;
          want[i] = uint32_t(args[i]);
          break;
        case Kind::kU8:
          // Bit 8 is set just above the byte, so clearing only the upper 32 bits would leave 0x1ff
          // instead of 0xff.
          args[i] = 0x77777777000001ffull;
          want[i] = 0xff;
          break;
        case Kind::kWide:
          args[i] = 0xfedcba9876543210ull + i;
          want[i] = args[i];
          break;
      }
    }
    for (size_t i = s.params.size(); i < 8; ++i) args[i] = kGarbage;
    g.m.clear_trace();
    RunResult r = g.m.call(g.sym(s.name), args, kGarbage);
    if (s.num == 11) {
      EXPECT_EQ(r.stop, Stop::kExit) << s.name;
    } else {
      EXPECT_EQ(r.stop, Stop::kReturned) << s.name << ": " << r.message;
      EXPECT_EQ(g.m.reg(0), static_cast<uint64_t>(kResult)) << s.name;
    }
    // Stops the test here if the count is wrong, because the next line takes the first record.
    ASSERT_EQ(g.m.trace().size(), 1u) << s.name;
    const TraceRecord& t = g.m.trace()[0];
    EXPECT_EQ(t.num, s.num) << s.name;
    for (int i = 0; i < 6; ++i) EXPECT_EQ(t.x[i], want[i]) << s.name << " x" << i;
  }
}

TEST(Stubs, MkdirSendsTheCurrentDirectory) {
  Options o = default_options();
  // The injected result answers mkdirat, so the path at kScratch needs no contents.
  o.injections.push_back({34, 0, 0});
  Guest g(o);
  g.call("mkdir", {kScratch, 0x12345678000001edull, kGarbage, kGarbage, kGarbage, kGarbage, kGarbage, kGarbage});
  ASSERT_EQ(g.m.trace().size(), 1u);
  const TraceRecord& t = g.m.trace()[0];
  EXPECT_EQ(t.num, 34u);
  // The two arguments move up one register to make room for -100, sign-extended, in x0. The mode
  // loses its garbage upper half and becomes 0x1ed, which is 0755, and x3 to x5 are cleared.
  const std::array<uint64_t, 6> want = {0xffffffffffffff9cull, kScratch, 0x1ed, 0, 0, 0};
  EXPECT_EQ(t.x, want);
}

// _exit never comes back, even when the kernel resumes the thread.
TEST(Stubs, ExitSpinsIfResumed) {
  Options o = default_options();
  // The spin has no end of its own; this budget is what stops the second run.
  o.max_insns = 100000;
  Guest g(o);
  RunResult r = g.m.call(g.sym("_exit"), {3});
  EXPECT_EQ(r.stop, Stop::kExit);
  EXPECT_EQ(r.status, 3);
  const uint64_t pc = g.m.pc();
  // Carries on from where the exit stopped, as if the kernel had let the thread continue.
  r = g.m.run();
  EXPECT_EQ(r.stop, Stop::kBudget) << r.message;
  EXPECT_EQ(g.m.trace().size(), 1u);  // no further call
  EXPECT_NE(pc, Machine::kReturnAddress);
}

// --- string routines -------------------------------------------------------

TEST(Strings, Lengths) {
  Guest g;
  const uint64_t abc = g.put(kScratch, std::string("abc\0", 4));
  // "ab" ending exactly at the last mapped byte: a bounded scan must stop.
  const uint64_t edge = g.put(kUnmapped - 2, "ab");
  struct Row {
    const char* fn;
    uint64_t a0, a1;
    uint64_t want;
  };
  // Null counts as length 0 here, unlike in the C library. A bound of 0 must not read at all,
  // which the unmapped address proves, and the edge row faults if a third byte is read.
  const Row rows[] = {
      {"strlen", 0, 0, 0},    {"strlen", abc, 0, 3},  {"strnlen", 0, 5, 0},    {"strnlen", kUnmapped, 0, 0},
      {"strnlen", abc, 2, 2}, {"strnlen", abc, 3, 3}, {"strnlen", abc, 99, 3}, {"strnlen", edge, 2, 2},
  };
  for (const Row& r : rows) EXPECT_EQ(g.call(r.fn, {r.a0, r.a1}), r.want) << r.fn << "(" << r.a0 << ", " << r.a1 << ")";
}

TEST(Strings, Comparisons) {
  Guest g;
  // Slots lie 256 bytes apart, so the strings cannot overlap, and the terminator is added here.
  auto s = [&](int slot, const std::string& v) { return g.put(kScratch + 256 * slot, v + std::string(1, '\0')); };
  const uint64_t a = s(0, "a"), ab = s(1, "ab"), empty = s(2, ""), ff = s(3, "\xff"), abc = s(4, "abc"),
                 abd = s(5, "abd");
  struct Row {
    const char* fn;
    uint64_t x, y, n;
    int want;
  };
  // The exact byte difference is wanted, not just its sign: "a" against "ab" ends as 0 - 98 = -98.
  // Bytes compare as unsigned, so 0xff against "a" is 255 - 97 = 158, where signed bytes would
  // give -98. With abc and abd the result is 99 - 100 = -1 for three bytes and 0 for two.
  const Row rows[] = {
      {"strcmp", a, ab, 0, -98},   {"strcmp", ab, a, 0, 98},     {"strcmp", empty, empty, 0, 0},
      {"strcmp", ff, a, 0, 158},   {"strcmp", abc, abc, 0, 0},   {"memcmp", ff, a, 1, 158},
      {"memcmp", abc, abd, 3, -1}, {"memcmp", abc, abd, 2, 0},   {"memcmp", kUnmapped, kUnmapped, 0, 0},
      {"strncmp", abc, abd, 2, 0}, {"strncmp", abc, abd, 3, -1}, {"strncmp", kUnmapped, 0, 0, 0},
      {"strncmp", a, ab, 5, -98},  {"strncmp", abc, abc, 9, 0},  {"strncmp", ff, a, 1, 158},
  };
  // The routines return a 32-bit int, so the upper half of x0 is dropped before comparing.
  for (const Row& r : rows) EXPECT_EQ(static_cast<int32_t>(g.call(r.fn, {r.x, r.y, r.n})), r.want) << r.fn;
}

TEST(Strings, Copies) {
  Guest g;
  // Sixteen known bytes at the destination show any write past the requested count.
  const std::string canary(16, '\xcc');
  const uint64_t dst = kScratch, src = kScratch + 1024;
  auto reset = [&] { g.put(dst, canary); };

  reset();
  EXPECT_EQ(g.call("memcpy", {kUnmapped, kUnmapped, 0}), kUnmapped);  // count 0 touches nothing
  EXPECT_EQ(g.call("memset", {kUnmapped, 0x41, 0}), kUnmapped);

  g.put(src, "hello");
  EXPECT_EQ(g.call("memcpy", {dst, src, 5}), dst);
  EXPECT_EQ(g.get(dst, 16), "hello" + canary.substr(5));

  reset();
  // Only the low byte of the fill value is stored, so 0x141 writes 0x41, the letter A.
  EXPECT_EQ(g.call("memset", {dst, 0x141, 7}), dst);
  EXPECT_EQ(g.get(dst, 16), std::string(7, 'A') + canary.substr(7));

  reset();
  g.put(src, std::string(1, '\0'));
  EXPECT_EQ(g.call("strcpy", {dst, src}), dst);
  EXPECT_EQ(g.get(dst, 16), std::string(1, '\0') + canary.substr(1));

  reset();
  g.put(src, std::string("abc\0", 4));
  EXPECT_EQ(g.call("strcpy", {dst, src}), dst);
  EXPECT_EQ(g.get(dst, 16), std::string("abc\0", 4) + canary.substr(4));

  // Front-to-back copy over an overlap replicates the first byte.
  g.put(dst, "xy______");
  // Each byte read is the one just written, so y is overwritten before it is read and offsets 1 to
  // 6 all become x. A copy that respected the overlap would leave "xxy_____".
  g.call("memcpy", {dst + 1, dst, 6});
  EXPECT_EQ(g.get(dst, 8), "xxxxxxx_");
}

// --- console writers -------------------------------------------------------

struct WriterRow {
  const char* fn;  // mangled name
  uint64_t arg;
  std::string out;
  // The number of system calls the routine makes, which pins how it splits its output.
  size_t writes;
};

TEST(Writers, Numbers) {
  // Numbers go out one character per write, so -1 takes two. The most negative long has no
  // positive counterpart in 64 bits, and its 19 digits and sign take 20 writes. For write_char
  // only the low byte counts: 0x7741 prints A, and a zero byte is still written.
  const WriterRow rows[] = {
      {"_Z10write_longl", 0, "0", 1},
      {"_Z10write_longl", static_cast<uint64_t>(-1), "-1", 2},
      {"_Z10write_longl", 0x8000000000000000ull, "-9223372036854775808", 20},
      {"_Z10write_longl", 0x7fffffffffffffffull, "9223372036854775807", 19},
      {"_Z11write_ulongm", 0, "0", 1},
      {"_Z11write_ulongm", 1024, "1024", 4},
      {"_Z11write_ulongm", ~0ull, "18446744073709551615", 20},
      {"_Z9write_u64m", 0, "0", 1},
      {"_Z9write_u64m", ~0ull, "18446744073709551615", 20},
      {"_Z10write_charc", 0, std::string(1, '\0'), 1},
      {"_Z10write_charc", 0x7741, "A", 1},
  };
  Guest g;
  for (const WriterRow& r : rows) {
    g.m.console().clear_output();
    g.m.clear_trace();
    g.call(r.fn, {r.arg});
    EXPECT_EQ(g.m.console().output(), r.out) << r.fn << " " << r.arg;
    EXPECT_EQ(g.m.trace().size(), r.writes) << r.fn << " " << r.arg;
    for (const TraceRecord& t : g.m.trace()) {
      EXPECT_EQ(t.num, 1u);
      EXPECT_EQ(t.x[0], 1u);
    }
  }
}

TEST(Writers, TextsAndStatus) {
  Guest g;
  const uint64_t msg = g.put(kScratch, std::string("mkdir failed\0", 13));
  const uint64_t empty = g.put(kScratch + 64, std::string(1, '\0'));
  struct Row {
    const char* fn;
    std::array<uint64_t, 8> args;
    std::string out;
    // The third argument of each write, in order.
    std::vector<uint64_t> lengths;
  };
  // For -3 the pieces are the 12-byte message, the 2-byte separator, the sign, the digit and the
  // line feed; for 0 the sign is missing. An empty string and a null pointer both still make one
  // write of length 0.
  const Row rows[] = {
      {"_Z12write_statusPKcl", {msg, static_cast<uint64_t>(-3)}, "mkdir failed: -3\n", {12, 2, 1, 1, 1}},
      {"_Z12write_statusPKcl", {msg, 0}, "mkdir failed: 0\n", {12, 2, 1, 1}},
      {"_Z9write_strPKc", {empty}, "", {0}},
      {"_Z9write_strPKc", {0}, "", {0}},
      {"_Z9write_strPKc", {msg}, "mkdir failed", {12}},
  };
  for (const Row& r : rows) {
    g.m.console().clear_output();
    g.m.clear_trace();
    g.call(r.fn, r.args);
    EXPECT_EQ(g.m.console().output(), r.out) << r.fn;
    std::vector<uint64_t> lengths;
    for (const TraceRecord& t : g.m.trace()) lengths.push_back(t.x[2]);
    EXPECT_EQ(lengths, r.lengths) << r.fn;
  }
}

}  // namespace
}  // namespace vexo::test
