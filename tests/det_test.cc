// The det commands of the shell against the det pipeline of the model:
// detstat, detreset, detmode, detburst and detbench, as exact console
// transcripts and the calls they made. Exact latencies come from scripted
// bursts, during which the guest's counter stands still.
// ctest: per-engine
#include <gtest/gtest.h>

#include <array>
#include <tuple>

#include "abi/constants.h"
#include "sim/tool/options.h"
#include "tests/calls.h"
#include "tests/harness.h"

namespace vexo::test {
namespace {

constexpr uint64_t kDetRead = call::det_read, kDetCtl = call::det_ctl, kPrefault = call::mem_prefault,
                   kPin = call::mem_pin;
constexpr uint64_t kMax64 = ~uint64_t{0};

Options scripted(const std::string& script, std::initializer_list<const char*> injections = {}) {
  Options o = with(default_options(), injections);
  std::string error;
  EXPECT_TRUE(parse_det_script(script, o.det.script, error)) << error;
  return o;
}

// Latencies 1000 + 7 * i for i from 0 to n - 1, in a scrambled order (37
// is prime to every power of two), so that the sort has work to do.
Options permuted(uint32_t n) {
  Options o = default_options();
  for (uint32_t k = 0; k < n; ++k) o.det.script.push_back({1000 + 7 * uint64_t((k * 37u) % n), 2});
  return o;
}

std::string bench(const char* mode, uint64_t samples, uint64_t burst, uint64_t drop, uint64_t p99, uint64_t p999,
                  uint64_t p9999, uint64_t p99999, uint64_t max) {
  return "VEXO_DET_BENCH mode=" + std::string(mode) + " samples=" + std::to_string(samples) +
         " burst=" + std::to_string(burst) + " drop=" + std::to_string(drop) + " p99=" + std::to_string(p99) +
         " p999=" + std::to_string(p999) + " p9999=" + std::to_string(p9999) + " p99999=" + std::to_string(p99999) +
         " max=" + std::to_string(max) + "\n";
}

// The statistics line from its 26 values in printed order.
std::string stats(const std::array<uint64_t, 26>& v) {
  static const char* const labels[26] = {"det mode=",     " irq_in=",      " irq_drop=",       " deq=",
                                         " worker_drop=", " worker_runs=", " worker_batches=", " read_assists=",
                                         " user_out=",    " irq_hwm=",     " user_hwm=",       " irq_max=",
                                         " wake_max=",    " e2e_max=",     " irq_iso_redir=",  " irq_iso_violation=",
                                         " msg_sent=",    " msg_recv=",    " msg_drop=",       " xcpu_msg=",
                                         " bp_irq=",      " bp_user=",     " recovery=",       " recovery_drop=",
                                         " ring_fault=",  " msg_fault="};
  std::string s;
  for (int i = 0; i < 26; ++i) s += labels[i] + std::to_string(v[i]);
  return s + "\n";
}
std::string zero_stats(uint64_t mode) {
  std::array<uint64_t, 26> v{};
  v[0] = mode;
  return stats(v);
}

// The kernel calls of a run, console reads and writes left out.
std::vector<uint64_t> kernel_calls(const Run& r) {
  std::vector<uint64_t> out;
  for (const TraceRecord& c : r.trace)
    if (c.num != call::read && c.num != call::write) out.push_back(c.num);
  return out;
}

using Ctl = std::tuple<uint64_t, uint64_t, uint64_t>;
std::vector<Ctl> ctl_calls(const Run& r) {
  std::vector<Ctl> out;
  for (const TraceRecord& c : r.calls("det_ctl")) out.emplace_back(c.x[0], c.x[1], c.x[2]);
  return out;
}

struct Case {
  const char* name;
  std::string input;
  Options opts;
  std::string expected;  // console output after the banner
};

void expect_transcript(const Case& c, const Run& r) {
  EXPECT_EQ(r.result.stop, Stop::kInputEnded) << c.name << ": " << r.result.message;
  EXPECT_EQ(r.out, kBanner + c.expected) << c.name;
}

TEST(DetControl, Transcripts) {
  struct Row {
    Case c;
    std::vector<Ctl> ctl;  // the det_ctl calls, in order
  };
  const Row rows[] = {
      {{"detmode alone", "detmode\n", default_options(), "detmode: usage detmode <baseline|det>\n# "}, {}},
      {{"detmode is case-sensitive", "detmode DET\n", default_options(), "detmode: unknown mode\n# "}, {}},
      {{"detmode other word", "detmode fast\n", default_options(), "detmode: unknown mode\n# "}, {}},
      {{"detmode det", "detmode det\n", default_options(), "det mode set\n# "}, {{5, 1, 0}}},
      {{"detmode deterministic", "detmode deterministic\n", default_options(), "det mode set\n# "}, {{5, 1, 0}}},
      {{"detmode baseline, extra word ignored", "detmode baseline extra\n", default_options(), "det mode set\n# "},
       {{5, 0, 0}}},
      {{"detmode refused", "detmode det\n", with(default_options(), {"det_ctl=-22"}), "detmode failed: -22\n# "},
       {{5, 1, 0}}},
      {{"detmode positive result is success", "detmode baseline\n", with(default_options(), {"det_ctl=3"}),
        "det mode set\n# "},
       {{5, 0, 0}}},
      {{"detreset", "detreset\n", default_options(), "det queues+stats reset\n# "}, {{1, 0, 0}, {2, 0, 0}}},
      {{"detreset ignores failures", "detreset now\n", with(default_options(), {"det_ctl=-9"}),
        "det queues+stats reset\n# "},
       {{1, 0, 0}, {2, 0, 0}}},
      {{"detburst", "detburst\n", default_options(), "detburst enqueued=1024\n# "}, {{4, 1024, 0}}},
      {{"detburst ignores its words", "detburst 10\n", default_options(), "detburst enqueued=1024\n# "},
       {{4, 1024, 0}}},
      {{"detburst enqueues fewer (scripted kernel)", "detburst\n", scripted("5,6,7"), "detburst enqueued=3\n# "},
       {{4, 1024, 0}}},
      {{"detburst count from a kernel", "detburst\n", with(default_options(), {"det_ctl=7"}),
        "detburst enqueued=7\n# "},
       {{4, 1024, 0}}},
      {{"detburst refused", "detburst\n", with(default_options(), {"det_ctl=-12"}), "detburst failed: -12\n# "},
       {{4, 1024, 0}}},
      {{"detburst result judged in 32 bits", "detburst\n", with(default_options(), {"det_ctl=0x1fffffffe"}),
        "detburst failed: -2\n# "},
       {{4, 1024, 0}}},
  };
  for (const Row& row : rows) {
    auto r = run_lines(row.c.input, row.c.opts);
    expect_transcript(row.c, r);
    EXPECT_EQ(ctl_calls(r), row.ctl) << row.c.name;
    for (uint64_t num : kernel_calls(r)) EXPECT_EQ(num, kDetCtl) << row.c.name;
  }
}

TEST(DetStat, Lines) {
  Options fill_max = default_options();
  fill_max.det.stats_fill = kMax64;
  std::array<uint64_t, 26> max{};
  max.fill(kMax64);
  max[0] = max[9] = max[10] = 0xFFFFFFFFu;  // mode and the two high-water marks are 32 bits wide

  // 100 scripted events asked for as a burst of 130: two reads of 64 and
  // 36 records, then the idle limit.
  std::string script;
  for (int i = 1; i <= 100; ++i) script += (i > 1 ? "," : "") + std::to_string(i);
  const std::array<uint64_t, 26> after_bench = {1, 100, 30, 100, 0, 1, 1, 2, 100, 100, 100, 0, 0, 100};

  const Case cases[] = {
      {"fresh kernel: every counter 0, deterministic mode", "detstat\n", default_options(), zero_stats(1) + "# "},
      {"largest values print in full", "detstat extra words\n", fill_max, stats(max) + "# "},
      {"refused", "detstat\n", with(default_options(), {"det_stats=-14"}), "det_stats failed: -14\n# "},
      {"after a baseline run and a reset: all zero, baseline mode kept", "detbench baseline 16\ndetreset\ndetstat\n",
       scripted("1"),
       bench("baseline", 1, 16, 15, 1, 1, 1, 1, 1) + "# det queues+stats reset\n# " + zero_stats(0) + "# "},
      {"counters agree with the benchmark", "detbench det 130\ndetstat\n", scripted(script),
       bench("det", 100, 130, 30, 99, 99, 99, 99, 100) + "# " + stats(after_bench) + "# "},
      {"two scripted bursts, nothing read", "detburst\ndetburst\ndetstat\n", scripted(script),
       "detburst enqueued=100\n# detburst enqueued=100\n# " +
           stats({1, 200, 2 * 924, 200, 0, 2, 2, 0, 0, 100, 200, 0, 0, 0}) + "# "},
      {"the refused unpinned read of abimem is a ring fault", "abimem\ndetstat\n", default_options(),
       "VEXO_ABI_MEM_PREFAULT_PIN_OK bytes=256\n# " +
           stats({1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1, 0}) + "# "},
  };
  for (const Case& c : cases) {
    auto r = run_lines(c.input, c.opts);
    expect_transcript(c, r);
  }
}

// Burst words go through parse_u32_arg; a refused word or mode word ends
// the command before any kernel call.
TEST(DetBench, Words) {
  const char* const refused[] = {"0", "-1", "+5", "12a", "0x10", "4294967296", "99999999999999999999", "00"};
  for (const char* word : refused) {
    auto r = run_lines("detbench det " + std::string(word) + "\n");
    EXPECT_EQ(r.out, kBanner + "detbench: burst must be positive integer\n# ") << word;
    EXPECT_TRUE(kernel_calls(r).empty()) << word;
  }
  for (const char* mode : {"foo", "DET", "Baseline", "dett"}) {
    auto r = run_lines("detbench " + std::string(mode) + " 5\n");
    EXPECT_EQ(r.out, kBanner + "detbench: mode baseline|det\n# ") << mode;
    EXPECT_TRUE(kernel_calls(r).empty()) << mode;
  }

  struct Row {
    Case c;
    uint64_t burst_asked;  // det_ctl 4's argument
  };
  const Row rows[] = {
      {{"largest u32 accepted and capped", "detbench det 4294967295\n", scripted("5,9"),
        bench("det", 2, 4096, 4094, 5, 5, 5, 5, 9) + "# "},
       4096},
      {{"just above the cap", "detbench baseline 4097\n", scripted("5,9"),
        bench("baseline", 2, 4096, 4094, 5, 5, 5, 5, 9) + "# "},
       4096},
      {{"leading zeros", "detbench deterministic 0007\n", scripted("1,2,3,4,5,6,7,8"),
        bench("det", 7, 7, 0, 6, 6, 6, 6, 7) + "# "},
       7},
      {{"words after the burst ignored", "detbench det 3 9 9\n", scripted("4,5,6"),
        bench("det", 3, 3, 0, 5, 5, 5, 5, 6) + "# "},
       3},
  };
  for (const Row& row : rows) {
    auto r = run_lines(row.c.input, row.c.opts);
    expect_transcript(row.c, r);
    const auto ctl = ctl_calls(r);
    ASSERT_EQ(ctl.size(), 4u) << row.c.name;
    EXPECT_EQ(std::get<0>(ctl[3]), 4u) << row.c.name;
    EXPECT_EQ(std::get<1>(ctl[3]), row.burst_asked) << row.c.name;
  }
}

// Percentiles and maximum for known latencies: with n samples sorted
// ascending, p99 is element (n - 1) * 0.99 and so on, truncated.
TEST(DetBench, Percentiles) {
  const uint64_t wrap5 = kMax64 - 4;  // a stamp 5 ticks after the counter
  const Case cases[] = {
      {"one sample", "detbench det 1\n", scripted("500"), bench("det", 1, 1, 0, 500, 500, 500, 500, 500) + "# "},
      {"two samples: every percentile is the lower", "detbench det 2\n", scripted("30,10"),
       bench("det", 2, 2, 0, 10, 10, 10, 10, 30) + "# "},
      {"two samples, baseline", "detbench baseline 2\n", scripted("30,10"),
       bench("baseline", 2, 2, 0, 10, 10, 10, 10, 30) + "# "},
      {"equal samples", "detbench det 3\n", scripted("8,8,8"), bench("det", 3, 3, 0, 8, 8, 8, 8, 8) + "# "},
      {"1024 samples", "detbench det 1024\n", permuted(1024),
       bench("det", 1024, 1024, 0, 1000 + 7 * 1012, 1000 + 7 * 1021, 1000 + 7 * 1022, 1000 + 7 * 1022,
             1000 + 7 * 1023) +
           "# "},
      {"4096 samples", "detbench\n", permuted(4096),
       bench("det", 4096, 4096, 0, 1000 + 7 * 4054, 1000 + 7 * 4090, 1000 + 7 * 4094, 1000 + 7 * 4094,
             1000 + 7 * 4095) +
           "# "},
      {"zero latency", "detbench det 2\n", scripted("0,0"), bench("det", 2, 2, 0, 0, 0, 0, 0, 0) + "# "},
      {"largest latency", "detbench det 1\n", scripted("18446744073709551615"),
       bench("det", 1, 1, 0, kMax64, kMax64, kMax64, kMax64, kMax64) + "# "},
      {"stamp after the counter wraps", "detbench det 1\n", scripted("-5"),
       bench("det", 1, 1, 0, wrap5, wrap5, wrap5, wrap5, wrap5) + "# "},
      {"wrapped latency is the maximum, not a percentile", "detbench det 3\n", scripted("100,-5,200"),
       bench("det", 3, 3, 0, 200, 200, 200, 200, wrap5) + "# "},
      {"other kinds are skipped", "detbench det 4\n", scripted("k1:100,50,k3:7,60"),
       bench("det", 2, 4, 2, 50, 50, 50, 50, 60) + "# "},
      {"no sample at all", "detbench det 5\n", scripted("k0:1,k1:2,k3:3"), bench("det", 0, 5, 5, 0, 0, 0, 0, 0) + "# "},
      {"fewer events than asked", "detbench baseline 10\n", scripted("3,1,2"),
       bench("baseline", 3, 10, 7, 2, 2, 2, 2, 3) + "# "},
  };
  for (const Case& c : cases) {
    auto r = run_lines(c.input, c.opts);
    expect_transcript(c, r);
  }
}

// The loop's bounds and the read argument, seen in the trace: an empty
// kernel ends the loop at the idle limit; one that keeps delivering a
// record of no interest (the zeroed buffer's kind 0) at the read limit.
TEST(DetBench, ReadLimitsAndArgument) {
  struct Row {
    const char* name;
    std::string line;
    const char* injection;
    uint64_t reads;
    uint64_t arg;
    std::string expected;
  };
  const Row rows[] = {
      {"det idle limit", "detbench det 1\n", "det_read=0", 1 + 512, 64, bench("det", 0, 1, 1, 0, 0, 0, 0, 0)},
      {"det read limit", "detbench det 1\n", "det_read=1", 8 + 2048, 64, bench("det", 0, 1, 1, 0, 0, 0, 0, 0)},
      {"baseline idle limit", "detbench baseline 1\n", "det_read=0", 1 + 64, 8,
       bench("baseline", 0, 1, 1, 0, 0, 0, 0, 0)},
      {"baseline read limit", "detbench baseline 1\n", "det_read=1", 1 + 128, 8,
       bench("baseline", 0, 1, 1, 0, 0, 0, 0, 0)},
      {"det idle limit, default burst", "detbench\n", "det_read=0", 4096 + 512, 64,
       bench("det", 0, 4096, 4096, 0, 0, 0, 0, 0)},
      {"baseline read limit, capped burst", "detbench baseline 5000\n", "det_read=1", 4096 + 128, 8,
       bench("baseline", 0, 4096, 4096, 0, 0, 0, 0, 0)},
  };
  for (const Row& row : rows) {
    auto r = run_lines(row.line, with(default_options(), {row.injection}));
    EXPECT_EQ(r.out, kBanner + row.expected + "# ") << row.name;
    const auto reads = r.calls("det_read");
    const auto prefault = r.calls("mem_prefault");
    ASSERT_EQ(prefault.size(), 1u) << row.name;
    EXPECT_EQ(reads.size(), row.reads) << row.name;
    for (const TraceRecord& c : reads) {
      EXPECT_EQ(c.x[0], prefault[0].x[0]) << row.name << ": det_read delivers only into events";
      EXPECT_EQ(c.x[1], 64u) << row.name;
      EXPECT_EQ(c.x[2], row.arg) << row.name;
    }
  }
}

// A kernel that reports more records than the buffer holds: the shell walks
// the 64 records of `events` (here the ones a first run left behind) and
// never further. The last delivery holds more than the burst still needs.
TEST(DetBench, CountAboveCapacity) {
  std::string script;
  for (int i = 1; i <= 64; ++i) script += (i > 1 ? "," : "") + std::to_string(i);
  // Call 1 is the first run's; calls 2 to 4 report 100 records each.
  auto r = run_lines("detbench det 64\ndetbench det 130\n",
                     scripted(script, {"det_read#2=100", "det_read#3=100", "det_read#4=100"}));
  EXPECT_EQ(r.result.stop, Stop::kInputEnded) << r.result.message;
  // 1..64 twice and 1, 2 once more: sorted, element 127 is 63, 128 is 64.
  EXPECT_EQ(r.out, kBanner + bench("det", 64, 64, 0, 63, 63, 63, 63, 64) + "# " +
                       bench("det", 130, 130, 0, 63, 64, 64, 64, 64) + "# ");
  EXPECT_EQ(r.calls("det_read").size(), 4u);
}

TEST(DetBench, Failures) {
  struct Row {
    Case c;
    std::vector<uint64_t> calls;  // the kernel calls made, in order
  };
  const std::vector<uint64_t> setup = {kPrefault, kPin, kDetCtl, kDetCtl, kDetCtl, kDetCtl};
  auto then = [&](std::vector<uint64_t> more) {
    std::vector<uint64_t> v = setup;
    v.insert(v.end(), more.begin(), more.end());
    return v;
  };
  const Row rows[] = {
      {{"prefault refused", "detbench\n", with(default_options(), {"mem_prefault=-14"}),
        "detbench: prefault events failed\n# "},
       {kPrefault}},
      {{"pin refused", "detbench baseline\n", with(default_options(), {"mem_pin=-12"}),
        "detbench: pin events failed\n# "},
       {kPrefault, kPin}},
      {{"burst refused", "detbench\n", with(default_options(), {"det_ctl#4=-22"}), "detbench: burst failed\n# "},
       setup},
      {{"mode, reset results not examined", "detbench det 1\n",
        scripted("9", {"det_ctl#1=-22", "det_ctl#2=-1", "det_ctl#3=-1"}), bench("det", 1, 1, 0, 9, 9, 9, 9, 9) + "# "},
       then({kDetRead})},
      {{"first read refused", "detbench det 2\n", scripted("1,2", {"det_read#1=-5"}), "detbench read failed: -5\n# "},
       then({kDetRead})},
      {{"later read refused: samples discarded", "detbench det 100\n", scripted("1", {"det_read#3=-14"}),
        "detbench read failed: -14\n# "},
       then({kDetRead, kDetRead, kDetRead})},
  };
  for (const Row& row : rows) {
    auto r = run_lines(row.c.input, row.c.opts);
    expect_transcript(row.c, r);
    EXPECT_EQ(kernel_calls(r), row.calls) << row.c.name;
  }
  // The order of the set-up calls and their arguments.
  auto r = run_lines("detbench baseline 77\n", scripted("1"));
  EXPECT_EQ(ctl_calls(r), (std::vector<Ctl>{{5, 0, 0}, {1, 0, 0}, {2, 0, 0}, {4, 77, 0}}));
  const auto prefault = r.calls("mem_prefault"), pin = r.calls("mem_pin");
  ASSERT_EQ(prefault.size(), 1u);
  ASSERT_EQ(pin.size(), 1u);
  EXPECT_EQ(prefault[0].x[1], 2048u);
  EXPECT_EQ(prefault[0].x[2], 1u);
  EXPECT_EQ(pin[0].x[0], prefault[0].x[0]);
  EXPECT_EQ(pin[0].x[1], 2048u);
  EXPECT_EQ(pin[0].x[2], 1u);
}

uint64_t field(const std::string& line, const std::string& name) {
  const size_t at = line.find(" " + name + "=");
  EXPECT_NE(at, std::string::npos) << name << " in " << line;
  return at == std::string::npos ? 0 : std::stoull(line.substr(at + name.size() + 2));
}

// The default pipeline: deterministic mode delivers the whole burst with a
// short, steady latency; baseline drops part of it and has a long tail.
// The shell's counts agree with the kernel's statistics.
TEST(DetBench, DefaultModes) {
  auto r = run_lines("detbench\ndetstat\ndetbench baseline\ndetstat\n");
  EXPECT_EQ(r.result.stop, Stop::kInputEnded) << r.result.message;
  std::vector<std::string> lines;
  for (size_t at = kBanner.size(); at < r.out.size();) {
    const size_t nl = r.out.find('\n', at);
    if (nl == std::string::npos) break;
    lines.push_back(r.out.substr(at, nl + 1 - at));
    at = nl + 3;  // past "\n# "
  }
  ASSERT_EQ(lines.size(), 4u) << r.out;
  const std::string& det = lines[0];
  const std::string& base = lines[2];
  ASSERT_EQ(det.rfind("VEXO_DET_BENCH mode=det samples=4096 burst=4096 drop=0 p99=", 0), 0u) << det;
  ASSERT_EQ(base.rfind("VEXO_DET_BENCH mode=baseline samples=", 0), 0u) << base;
  const uint64_t det_max = field(det, "max");
  EXPECT_LE(det_max, 1000u) << det;
  EXPECT_GE(field(det, "p99"), 256u) << "no event is delivered before its latency: " << det;
  EXPECT_GT(field(base, "drop"), 0u) << base;
  EXPECT_GT(field(base, "p99"), 10 * det_max) << base;
  EXPECT_EQ(field(base, "samples") + field(base, "drop"), 4096u);

  // Kernel side: deterministic mode dropped nothing and delivered all;
  // baseline's drops are the pipeline's, every survivor was delivered.
  EXPECT_EQ(lines[1].rfind("det mode=1 irq_in=4096 irq_drop=0 deq=4096 ", 0), 0u) << lines[1];
  EXPECT_EQ(field(lines[1], "user_out"), 4096u);
  EXPECT_EQ(lines[3].rfind("det mode=0 irq_in=4096 irq_drop=" + std::to_string(field(base, "drop")) + " ", 0), 0u)
      << lines[3];
  EXPECT_EQ(field(lines[3], "user_out"), field(base, "samples"));
  // Neither stage holds more than the baseline depth.
  EXPECT_LE(field(lines[3], "irq_hwm"), 1024u) << lines[3];
  EXPECT_LE(field(lines[3], "user_hwm"), 1024u) << lines[3];
}

// det_read on its own: the read argument bounds one delivery (0: the
// capacity), records are stored back to back and nothing past them.
TEST(DetPipelineCalls, Delivery) {
  Options o = scripted("7,k5:9,11");
  o.det.script_now = 1000;
  Machine m(o);
  ASSERT_EQ(m.load(shell_image()), "");
  auto call = [&](uint64_t num, std::initializer_list<uint64_t> args) {
    Call c;
    c.num = num;
    int i = 0;
    for (uint64_t a : args) c.x[i++] = a;
    return m.syscall(c);
  };
  const uint64_t buf = static_cast<uint64_t>(call(
      call::mmap, {0, 4096, abi::prot_read | abi::prot_write, abi::map_private | abi::map_anonymous, uint64_t(-1), 0}));
  ASSERT_EQ(call(kPrefault, {buf, 4096, 1}), 0);
  ASSERT_EQ(call(kPin, {buf, 4096, 1}), 0);
  std::vector<uint8_t> canary(4096, 0xEE);
  ASSERT_TRUE(m.mem().write(buf, canary.data(), canary.size()));
  EXPECT_EQ(call(kDetRead, {buf, 64, 0}), 0) << "nothing before the burst";
  EXPECT_EQ(call(kDetCtl, {4, 10, 0}), 3);
  EXPECT_EQ(call(kDetRead, {buf, 64, 2}), 2);
  EXPECT_EQ(call(kDetRead, {buf + 64, 64, 0}), 1);
  EXPECT_EQ(call(kDetRead, {buf, 64, 0}), 0);
  std::vector<uint8_t> got(4096);
  ASSERT_TRUE(m.mem().read(buf, got.data(), got.size()));
  // seq, stamp = 1000 - latency, source 0, kind, flags 0, ready time 0.
  const uint8_t expected[96] = {
      0, 0, 0, 0, 0, 0, 0, 0, 0xE1, 0x03, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 2, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0,
      1, 0, 0, 0, 0, 0, 0, 0, 0xDF, 0x03, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 5, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0,
      2, 0, 0, 0, 0, 0, 0, 0, 0xDD, 0x03, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 2, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0,
  };
  EXPECT_EQ(std::vector<uint8_t>(got.begin(), got.begin() + 96), std::vector<uint8_t>(expected, expected + 96));
  for (size_t i = 96; i < got.size(); ++i) ASSERT_EQ(got[i], 0xEE) << "byte " << i << " past the records";
  const auto& st = m.det().counters();
  EXPECT_EQ(st.user_out, 3u);
  EXPECT_EQ(st.read_assists, 2u);
  EXPECT_EQ(st.irq_drop, 7u);
  EXPECT_EQ(st.e2e_max, 11u);
}

// Same input, same seed: the same bytes and the same calls.
TEST(DetBench, Deterministic) {
  const std::string input = "detbench baseline\ndetburst\ndetstat\ndetbench\ndetstat\n";
  auto a = run_lines(input);
  auto b = run_lines(input);
  EXPECT_EQ(a.out, b.out);
  ASSERT_EQ(a.trace.size(), b.trace.size());
  for (size_t i = 0; i < a.trace.size(); ++i) {
    EXPECT_EQ(a.trace[i].num, b.trace[i].num) << i;
    EXPECT_EQ(a.trace[i].x, b.trace[i].x) << i;
    EXPECT_EQ(a.trace[i].ret, b.trace[i].ret) << i;
  }
  // The baseline jitter follows the seed.
  Options other = default_options();
  other.seed = 2;
  auto c = run_lines("detbench baseline\ndetstat\n", other);
  auto d = run_lines("detbench baseline\ndetstat\n");
  EXPECT_NE(c.out, d.out);
}

}  // namespace
}  // namespace vexo::test
