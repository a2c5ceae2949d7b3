// The figures of the shell (instruction counts from the model's trace)
// and of the model (wall times against qemu-aarch64).
#include "bench/figures.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <functional>

#include "bench/process.h"
#include "sim/kernel/elf.h"
#include "testing/shell.h"
#include "testing/tree.h"

namespace vexo::bench {

std::optional<GuestRun> run_guest(const std::vector<uint8_t>& elf, const std::vector<std::string>& argv,
                                  std::string& why) {
  Options o;
  o.argv = argv;
  o.quiet = true;
  o.console.output_fd = -1;
  o.console.capture = false;
  Machine m(o);
  // load returns an empty string on success and the reason otherwise. It runs before the clock
  // starts, so loading is not part of the time.
  if (std::string e = m.load(elf); !e.empty()) {
    why = "model refused the guest: " + e;
    return std::nullopt;
  }
  const double t0 = now_s();
  const RunResult r = m.run();
  const double t = now_s() - t0;
  // A stop of another kind, or a non-zero status, may mean the guest did only part of its work, so
  // its time is dropped rather than reported. The message reads argv[0], so argv must not be
  // empty.
  if (r.stop != Stop::kExit || r.status != 0) {
    why = "guest " + argv[0] + " did not exit with status 0 in the model: " + r.message;
    return std::nullopt;
  }
  return GuestRun{t, m.insns()};
}

std::optional<double> time_model(const std::vector<uint8_t>& elf, const std::vector<std::string>& argv,
                                 std::string& why) {
  const std::optional<GuestRun> r = run_guest(elf, argv, why);
  return r ? std::optional<double>(r->seconds) : std::nullopt;
}

// A single failed run gives up the whole median, leaving in `why` the reason that time_model
// stored there.
static std::optional<double> median_model(const std::vector<uint8_t>& elf, const std::vector<std::string>& argv,
                                          int runs, std::string& why) {
  std::vector<double> t;
  for (int i = 0; i < runs; ++i) {
    auto r = time_model(elf, argv, why);
    if (!r) return std::nullopt;
    t.push_back(*r);
  }
  return median(t);
}

namespace {

// The shell in the model with `lines` as its console input, one line a
// read, and the det pipeline as given.
test::Run run_shell(const std::vector<uint8_t>& elf, const std::vector<std::string>& lines, DetOptions det = {}) {
  Options o = test::default_options();
  // Bounds a shell that never comes back to its console; run_problem then rejects any run that
  // stopped for a reason other than the end of its input.
  o.max_insns = 4'000'000'000;
  o.det = std::move(det);
  std::vector<InputChunk> input;
  for (const std::string& l : lines) input.push_back(InputChunk::data(l));
  return test::run_shell(input, std::move(o), elf);
}

// An unknown name gives the largest uint64_t instead of dereferencing null, so the trace scans
// comparing against it find no ordinary call.
uint64_t call_num(const char* name) {
  const CallInfo* c = call_by_name(name);
  return c ? c->num : ~uint64_t{0};
}

// x[0] is the call's first argument, which for read is the descriptor.
bool is_console_read(const TraceRecord& r) { return r.num == call_num("read") && r.x[0] == 0; }

// Index of the first read of descriptor 0 at or after `from`, or npos.
size_t next_console_read(const std::vector<TraceRecord>& t, size_t from) {
  for (size_t i = from; i < t.size(); ++i)
    if (is_console_read(t[i])) return i;
  return std::string::npos;
}

// The span of one command line: from the read that delivered it (the
// first console read returning `len` bytes) to the next console read.
struct LineSpan {
  // npos marks an end that was not found; insns stays 0 unless both ends were, so callers test
  // `next` before using it.
  size_t first = std::string::npos, next = std::string::npos;
  uint64_t insns = 0;
};

// The line is recognised by its length alone, newline included: 5 for "help\n", 9 for
// "detbench\n". This relies on a line arriving whole in one read.
LineSpan line_span(const std::vector<TraceRecord>& t, int64_t len) {
  LineSpan s;
  for (size_t i = 0; i < t.size(); ++i) {
    if (is_console_read(t[i]) && t[i].ret == len) {
      s.first = i;
      break;
    }
  }
  // Without this return, npos + 1 would wrap to 0 and the search below would pick the first
  // console read of the whole trace.
  if (s.first == std::string::npos) return s;
  s.next = next_console_read(t, s.first + 1);
  // TraceRecord::insns is a running count, so a span is a difference: traps at 150 and 900 give
  // 750.
  if (s.next != std::string::npos) s.insns = t[s.next].insns - t[s.first].insns;
  return s;
}

// An empty result means the run can be used. Running out of input is the normal end of these
// sessions, and a null `expect` skips the check of the output.
std::string run_problem(const test::Run& r, const char* expect) {
  if (r.result.stop != Stop::kInputEnded)
    return "the shell did not end at the end of its input (stop " + std::to_string(static_cast<int>(r.result.stop)) +
           ": " + r.result.message + ")";
  if (expect && r.out.find(expect) == std::string::npos) return std::string("output lacks \"") + expect + "\"";
  return {};
}

}  // namespace

void fig_size(const std::string& path, std::vector<Figure>& figs) {
  Figure file{"1", "sh_elf_file_bytes", "size of build/sh.elf", "bytes"};
  file.op = GoalOp::kAtMost;
  file.goal = 16384;
  // This row sets no goal, so the table shows it as reported; just the file size is held to a
  // limit.
  Figure load{"1b", "sh_elf_loaded_bytes", "loaded bytes of sh.elf (code, constants)", "bytes"};
  const auto img = test::read_bytes(path);
  if (!img) {
    file.note = load.note = "cannot read " + path;
  } else {
    file.value = static_cast<double>(img->size());
    ElfSegment seg{};
    // check_elf fills `seg` and returns an empty string when it accepts the image. A refusal costs
    // the second row its value, while the file size above stands.
    std::string e = check_elf(*img, seg);
    if (!e.empty()) {
      load.note = "ELF refused: " + e;
    } else {
      load.value = static_cast<double>(seg.filesz);
      // The subtraction is unsigned and relies on memsz being at least filesz, as ELF requires of
      // a PT_LOAD segment.
      load.note = "the PT_LOAD segment's file bytes; " + std::to_string(seg.memsz - seg.filesz) +
                  " bytes more are zero-filled memory (memsz " + std::to_string(seg.memsz) + ")";
    }
  }
  figs.push_back(file);
  figs.push_back(load);
}

void fig_startup_insns(const std::vector<uint8_t>& elf, std::vector<Figure>& figs) {
  Figure f{"2", "shell_start_insns", "insns _start to first read of fd 0", "insns"};
  f.op = GoalOp::kAtMost;
  f.goal = 200;
  // No input lines are needed: the measurement ends at the trap of the first console read,
  // whatever that read returns.
  const test::Run r = run_shell(elf, {});
  const size_t i = next_console_read(r.trace, 0);
  if (i == std::string::npos) {
    f.note = "no read of descriptor 0 in the trace: " + r.result.message;
  } else {
    // The running count at the trap is itself the figure, with nothing to subtract, because the
    // span begins at the guest's first instruction.
    f.value = static_cast<double>(r.trace[i].insns);
    int writes = 0;
    for (size_t k = 0; k < i; ++k) writes += r.trace[k].num == call_num("write");
    f.note = "retired before the read's trap; " + std::to_string(writes) + " writes before it";
  }
  figs.push_back(f);
}

void fig_help_insns(const std::vector<uint8_t>& elf, std::vector<Figure>& figs) {
  Figure f{"3", "shell_help_insns", "insns for the line `help`", "insns"};
  f.op = GoalOp::kAtMost;
  f.goal = 800;
  const test::Run r = run_shell(elf, {"help\n"});
  const LineSpan s = line_span(r.trace, 5);
  // The output is checked before the count is used, so a shell that did not carry out the command
  // cannot pass with a low number.
  if (std::string p = run_problem(r, "commands:"); !p.empty()) {
    f.note = p;
  } else if (s.next == std::string::npos) {
    f.note = "no read after the line's read";
  } else {
    f.value = static_cast<double>(s.insns);
    // The reads at both ends are left out: with them at records 7 and 12, 12 - 7 - 1 = 4 lie
    // between.
    f.note = "from the trap of the read returning \"help\\n\" to the next read's; " +
             std::to_string(s.next - s.first - 1) + " writes in between";
  }
  figs.push_back(f);
}

// `latency` is a plain function pointer, so a lambda passed here must capture nothing. It is
// called once for each index below kMaxBurst, and the result becomes that script entry's first
// field.
DetOptions scripted(uint64_t (*latency)(uint32_t)) {
  DetOptions d;
  for (uint32_t i = 0; i < DetPipeline::kMaxBurst; ++i) d.script.push_back({latency(i), 2});
  return d;
}

void fig_record_insns(const std::vector<uint8_t>& elf, std::vector<Figure>& figs) {
  Figure f{"4", "detbench_insns_per_record", "detbench read loop insns per record", "insns"};
  f.op = GoalOp::kAtMost;
  f.goal = 14;
  const test::Run r = run_shell(elf, {"detbench\n"}, scripted([](uint32_t) -> uint64_t { return 1000; }));
  std::vector<const TraceRecord*> reads;
  for (const TraceRecord& t : r.trace)
    if (t.num == call_num("det_read")) reads.push_back(&t);
  // The space after 4096 is part of the match, so a longer number such as 40960 would not be taken
  // for it.
  if (std::string p = run_problem(r, "VEXO_DET_BENCH mode=det samples=4096 "); !p.empty()) {
    f.note = p;
  } else if (reads.size() < 3) {
    f.note = "fewer than 3 det_read calls";
  } else {
    // The loop between det_read k and k+1 walks the 64 records of read k;
    // after the last read the loop ends, so that span is not a loop span.
    uint64_t lo = ~uint64_t{0}, hi = 0;
    bool full = true;
    // Written as k + 1 < size so that the last read heads no span. 4096 records at 64 a read take
    // 64 full reads, which bound 63 spans.
    for (size_t k = 0; k + 1 < reads.size(); ++k) {
      const uint64_t d = reads[k + 1]->insns - reads[k]->insns;
      lo = std::min(lo, d);
      hi = std::max(hi, d);
      full = full && reads[k]->ret == 64;
    }
    // The longest span is judged, not the average: 832 insns give 832 / 64 = 13, within the goal
    // of 14, while 900 give about 14.06 and miss it.
    f.value = static_cast<double>(hi) / 64.0;
    f.note = std::to_string(reads.size()) + " det_read calls" + (full ? " of 64 records each" : " (NOT all 64)") +
             "; " + std::to_string(lo) + (lo == hi ? "" : " to " + std::to_string(hi)) +
             " insns between two det_read traps, /64 (the trap's own share included)";
  }
  figs.push_back(f);
}

void fig_record_insns_default(const std::vector<uint8_t>& elf, std::vector<Figure>& figs) {
  Figure f{"4b", "detbench_insns_per_record_default", "detbench read loop insns per record, default pipeline", "insns"};
  const test::Run r = run_shell(elf, {"detbench\n"});
  uint64_t reads = 0, empty = 0, records = 0, first = 0, last = 0;
  for (const TraceRecord& t : r.trace) {
    if (t.num != call_num("det_read")) continue;
    // `first` is set at the first det_read and `last` moves on with each later one, so one pass
    // over the trace finds both ends of the loop.
    if (reads == 0) first = t.insns;
    last = t.insns;
    ++reads;
    // A negative return is an error: it adds nothing to the records and is not counted as an empty
    // poll, though it still counts as a read.
    if (t.ret > 0) records += static_cast<uint64_t>(t.ret);
    empty += t.ret == 0;
  }
  if (std::string p = run_problem(r, "VEXO_DET_BENCH mode=det samples=4096 "); !p.empty()) {
    // The test for zero records protects the division below.
    f.note = p;
  } else if (reads < 3 || records == 0) {
    f.note = "fewer than 3 det_read calls";
  } else {
    // Polls that find nothing add instructions but no records, so they raise the result: 61,440
    // insns over 4096 records give 15.
    f.value = static_cast<double>(last - first) / static_cast<double>(records);
    f.note = "from the first det_read trap to the last, over the " + std::to_string(records) +
             " records delivered: " + std::to_string(reads) + " det_read calls, " + std::to_string(empty) +
             " of them finding nothing (the loop polls while the pipeline's events are still on their way), "
             "so this is what a record costs as the shell runs by default, polls included";
  }
  figs.push_back(f);
}

// The caller supplies the row's texts and the pipeline, so one function serves several rows. No
// goal is set, and the rows are reported without being judged.
void fig_detbench_insns(const std::vector<uint8_t>& elf, const char* id, const char* name, const char* title,
                        DetOptions det, const char* how, std::vector<Figure>& figs) {
  Figure f{id, name, title, "insns"};
  const test::Run r = run_shell(elf, {"detbench\n"}, std::move(det));
  const LineSpan s = line_span(r.trace, 9);
  // The sample count is left out of the expected text here, unlike in the per-record figures, so a
  // pipeline that yields another count is accepted too.
  if (std::string p = run_problem(r, "VEXO_DET_BENCH mode=det "); !p.empty()) {
    f.note = p;
  } else if (s.next == std::string::npos) {
    f.note = "no read after the line's read";
  } else {
    f.value = static_cast<double>(s.insns);
    // Split at the det_read traps: set-up before the first, the loop up to
    // the last, then the last delivery's records, the sort and the
    // percentiles up to the marker's first write, then the output.
    size_t first = std::string::npos, last = std::string::npos, write = std::string::npos;
    uint64_t reads = 0, empty = 0;
    // The scan stays strictly inside the command's span, so calls made at start-up or after the
    // next prompt do not count.
    for (size_t i = s.first + 1; i < s.next; ++i) {
      if (r.trace[i].num == call_num("det_read")) {
        if (first == std::string::npos) first = i;
        last = i;
        ++reads;
        empty += r.trace[i].ret == 0;
      }
    }
    // The search starts after the last det_read, so an earlier write is not mistaken for the start
    // of the output. With no det_read it starts at s.next and finds nothing, whereas last + 1
    // would wrap to 0.
    for (size_t i = last == std::string::npos ? s.next : last + 1; i < s.next; ++i) {
      if (r.trace[i].num == call_num("write")) {
        write = i;
        break;
      }
    }
    const size_t marker = r.out.find("VEXO_DET_BENCH");
    // If no newline follows the marker, find returns npos, the length becomes huge and substr
    // takes the rest of the output.
    const std::string line = marker == std::string::npos ? "" : r.out.substr(marker, r.out.find('\n', marker) - marker);
    f.note = std::string(how) + ": " + line;
    // The four parts share their end points, so they add up to the figure's value: running counts
    // of 1000, 1200, 9200, 9900 and 10100 split into 200, 8000, 700 and 200, which make 9100. The
    // breakdown is left out when a split point is missing.
    if (first != std::string::npos && write != std::string::npos) {
      const auto& t = r.trace;
      f.note += "; set-up " + std::to_string(t[first].insns - t[s.first].insns) + ", read loop " +
                std::to_string(t[last].insns - t[first].insns) + " (" + std::to_string(reads) + " det_read, " +
                std::to_string(empty) + " empty), last records+sort+percentiles " +
                std::to_string(t[write].insns - t[last].insns) + ", output " +
                std::to_string(t[s.next].insns - t[write].insns) + " (" + std::to_string(s.next - write) + " writes)";
    }
  }
  figs.push_back(f);
}

void fig_model_startup(const std::string& sim, const std::string& shell, const std::string& qemu,
                       const std::string& hello, int runs, std::vector<Figure>& figs) {
  Figure f{"6", "model_start_to_prompt_ms", "model: process start to first prompt (default engine)", "ms"};
  f.op = GoalOp::kAtMost;
  f.goal = 1.5;
  f.goal_on_ratio = true;
  f.anchor_what = "qemu-aarch64 running a static hello, fork to exit";
  std::vector<double> t;
  const std::string& banner = test::kBanner;
  for (int i = 0; i < runs; ++i) {
    const double t0 = now_s();
    // The clock started just before this call, so creating the process is part of the time. Both
    // pipes are used: closing c.in ends the session, and c.out carries the banner.
    Child c = spawn({sim, shell}, true, true);
    if (c.pid < 0) {
      f.note = "cannot start " + sim;
      break;
    }
    std::string out;
    char buf[256];
    // A "# " at the end is not enough, since a partial read could happen to stop at one inside the
    // banner, so the full length is required too. The length test comes first, which keeps
    // out.size() - 2 from wrapping on empty output.
    while (out.size() < banner.size() || out.compare(out.size() - 2, 2, "# ") != 0) {
      const ssize_t n = read(c.out, buf, sizeof buf);
      // A read interrupted by a signal is tried again; end of file or another error leaves the
      // loop, and the comparison with the banner below then catches output that fell short.
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      out.append(buf, static_cast<size_t>(n));
    }
    // Taken before the input is closed, so shutting down is not timed.
    const double dt = now_s() - t0;
    close(c.in);  // end of input: the model powers off
    // Reading to the end of file lets the child finish any further output without blocking on a
    // full pipe; wait_child then reaps it, so that no zombies pile up over the runs.
    while (read(c.out, buf, sizeof buf) > 0) {
    }
    close(c.out);
    wait_child(c.pid);
    if (out != banner) {
      f.note = "the model's output before the first prompt was not the banner: " + out;
      // One wrong banner throws away the times already collected, so the row has no value and its
      // note shows the output instead.
      t.clear();
      break;
    }
    t.push_back(dt * 1e3);
  }
  if (!t.empty()) {
    f.value = median(t);
    f.note = "median of " + std::to_string(runs) +
             " runs of `vexo-sim sh.elf` on its default engine (tiered: Unicorn at once, dynarmic loading on its own "
             "thread), its demo tree included, fork to \"# \" on its standard output";
  }
  if (qemu.empty()) {
    f.note += "; anchor not measured: qemu-aarch64 not found";
  } else {
    std::string why;
    if (auto a = median_process({qemu, hello}, runs, why)) {
      f.anchor = *a * 1e3;
      // Model time over anchor time, so lower is better: 30 ms against 25 ms is 1.2, within the
      // goal of 1.5. It needs both numbers.
      if (f.value) f.ratio = *f.value / *f.anchor;
    } else {
      f.note += "; anchor not measured: " + why;
    }
  }
  figs.push_back(f);
}

// t[i] collects the samples of timers[i], and the medians come back in the same order, which
// callers rely on when they index the result. With timers A and B and two rounds, the order of
// running is A, B, A, B.
std::optional<std::vector<double>> interleaved(const std::vector<Timer>& timers, int runs, std::string& why) {
  std::vector<std::vector<double>> t(timers.size());
  for (int r = 0; r < runs; ++r) {
    for (size_t i = 0; i < timers.size(); ++i) {
      auto v = timers[i](why);
      // The first failure ends the whole measurement, discarding the samples of the other timers
      // as well.
      if (!v) return std::nullopt;
      t[i].push_back(*v);
    }
  }
  std::vector<double> out;
  for (const auto& v : t) out.push_back(median(v));
  return out;
}

// The image is captured by reference to avoid copying it, so it must outlive the timer; argv is
// copied into the closure.
static Timer model_timer(const std::vector<uint8_t>& elf, std::vector<std::string> argv) {
  return [&elf, argv](std::string& why) { return time_model(elf, argv, why); };
}

// argv needs at least two entries, because the failure message reads argv[1].
Timer process_timer(std::vector<std::string> argv) {
  return [argv](std::string& why) -> std::optional<double> {
    auto t = time_process(argv);
    if (!t) why = argv[0] + " " + argv[1] + " did not exit with status 0";
    return t;
  };
}

// The model's timers and, when qemu-aarch64 is there, the anchor's, run
// interleaved; fills `model` and `anchor` with their medians.
static void time_pair(const Timer& model_n, const Timer& model_0, const std::string& qemu, const std::string& linux_elf,
                      const std::string& n, const std::string& zero, int runs, Figure& f,
                      std::optional<std::vector<double>>& model, std::optional<std::vector<double>>& anchor) {
  // The order here fixes the indexes used below: 0 and 1 are the model's long and short runs, 2
  // and 3 the anchor's.
  std::vector<Timer> timers{model_n, model_0};
  if (!qemu.empty()) {
    timers.push_back(process_timer({qemu, linux_elf, n}));
    timers.push_back(process_timer({qemu, linux_elf, zero}));
  }
  std::string why;
  auto t = interleaved(timers, runs, why);
  // A failure in qemu also lands here, so it costs the model's result too; `model` and `anchor`
  // both stay empty and the note says why.
  if (!t) {
    f.note = "not measured: " + why;
    return;
  }
  model = std::vector<double>{(*t)[0], (*t)[1]};
  if (!qemu.empty()) anchor = std::vector<double>{(*t)[2], (*t)[3]};
}

void fig_trap(const std::string& sim, const std::string& writes_vexo, const std::string& writes_linux,
              const std::string& qemu, int runs, std::vector<Figure>& figs) {
  Figure f{"7", "model_write_roundtrip_ns", "model: one-byte console write, as processes to /dev/null", "ns"};
  f.op = GoalOp::kAtMost;
  f.goal = 0.5;
  f.goal_on_ratio = true;
  f.anchor_what = "qemu-aarch64, the same guest loop, write(2) to /dev/null";
  // Both counts are past the tiered engine's switch (a write costs about a
  // dozen instructions), so the difference is a write's round trip on
  // dynarmic, the start-up and the translation cancelling.
  constexpr uint64_t kLow = 500'000, kHigh = 2'500'000;
  const std::string lo = std::to_string(kLow), hi = std::to_string(kHigh);
  // The long run goes first in each pair, so the value is entry 0 minus entry 1 and the anchor is
  // entry 2 minus entry 3.
  std::vector<Timer> timers{process_timer({sim, writes_vexo, hi}), process_timer({sim, writes_vexo, lo})};
  if (!qemu.empty()) {
    timers.push_back(process_timer({qemu, writes_linux, hi}));
    timers.push_back(process_timer({qemu, writes_linux, lo}));
  }
  std::string why;
  auto t = interleaved(timers, runs, why);
  if (!t) {
    f.note = "not measured: " + why;
    figs.push_back(f);
    return;
  }
  const double n = static_cast<double>(kHigh - kLow);
  // Seconds over the 2,000,000 extra writes, turned into nanoseconds: 1.3 s against 0.5 s gives
  // 0.8 / 2,000,000 * 1e9 = 400 ns.
  f.value = ((*t)[0] - (*t)[1]) / n * 1e9;
  f.note = "median of " + std::to_string(runs) + " interleaved runs of each, processes with standard output on " +
           "/dev/null, (t(" + hi + " writes) - t(" + lo + ")) / " + std::to_string(kHigh - kLow) +
           "; the model on its default engine";
  if (!qemu.empty()) {
    f.anchor = ((*t)[2] - (*t)[3]) / n * 1e9;
    f.ratio = *f.value / *f.anchor;
  } else {
    f.note += "; anchor not measured: qemu-aarch64 not found";
  }
  figs.push_back(f);
}

void fig_sort(const std::vector<uint8_t>& sort_vexo, const std::string& sort_linux, const std::string& qemu, int runs,
              std::vector<Figure>& figs) {
  Figure f{"8", "model_sort_round_ms", "model: store-heavy guest (sort 4096), after the switch", "ms/round"};
  f.op = GoalOp::kAtLeast;
  f.goal = 0.9;
  f.goal_on_ratio = true;
  f.anchor_what = "qemu-aarch64, the same sort guest; ratio is speed, anchor time / model time";
  std::string why;
  // A pilot of three one-round runs sets the length of the real one: at 0.02 s a round, 0.35 /
  // 0.02 is cut to 17 rounds. The limits of 4 and 400 apply to very slow and very fast rounds.
  auto one = median_model(sort_vexo, {"sort", "1"}, 3, why);
  if (!one) {
    f.note = "not measured: " + why;
    figs.push_back(f);
    return;
  }
  // Enough rounds for a run of about a third of a second.
  const uint64_t rounds = std::clamp<uint64_t>(static_cast<uint64_t>(0.35 / *one), 4, 400);
  const std::string k = std::to_string(rounds);
  std::optional<std::vector<double>> m, q;
  time_pair(model_timer(sort_vexo, {"sort", k}), model_timer(sort_vexo, {"sort", "1"}), qemu, sort_linux, k, "1", runs,
            f, m, q);
  // time_pair has already written the reason into the note, so the row is added as it is.
  if (!m) {
    figs.push_back(f);
    return;
  }
  // Subtracting the one-round run removes the start-up and one round, leaving rounds - 1, which
  // the lower limit of 4 keeps above zero. With 17 rounds in 0.36 s and one in 0.04 s, 0.32 s over
  // 16 rounds is 20 ms each.
  const double per = 1e3 / static_cast<double>(rounds - 1);
  f.value = ((*m)[0] - (*m)[1]) * per;
  f.note = "median of " + std::to_string(runs) + " interleaved runs, (t(" + k + " rounds) - t(1)) / " +
           std::to_string(rounds - 1) + "; model in-process on " + engine_name(Cpu::default_engine()) +
           " (a round is about 40 million instructions, so the tiered engine has moved to dynarmic within the "
           "first and the difference is dynarmic's), " +
           number((*m)[0] * 1e3) + " ms for " + k + " rounds";
  if (q) {
    f.anchor = ((*q)[0] - (*q)[1]) * per;
    // Turned over compared with fig_trap, so higher is better here: an anchor of 18 ms against 20
    // ms in the model gives 0.9, just meeting the goal.
    f.ratio = *f.anchor / *f.value;
    f.note += ", qemu " + number((*q)[0] * 1e3) + " ms";
  } else {
    f.note += "; anchor not measured: qemu-aarch64 not found";
  }
  figs.push_back(f);
}

void fig_restore(const std::vector<uint8_t>& shell, std::vector<Figure>& figs) {
  Figure f{"10", "fuzz_input_restore_speedup", "a fuzz input restored at the first prompt vs a fresh machine", "x"};
  f.op = GoalOp::kAtLeast;
  f.goal = 10;
  const std::vector<InputChunk> line = {InputChunk::data("pwd\n")};
  // A file tree as the fuzz targets give it: a fresh machine opens it.
  const test::FuzzTree tree;
  Options o;
  o.quiet = true;
  o.console.capture = false;
  o.files.root = tree.root();
  constexpr int kInputs = 2000;
  const double t0 = now_s();
  for (int i = 0; i < kInputs; ++i) {
    // Building, loading, running and destroying the machine are all inside the clock, since a
    // fresh machine pays for them on each input.
    Machine m(o);
    if (std::string e = m.load(shell); !e.empty()) {
      f.note = "the shell was refused: " + e;
      figs.push_back(f);
      return;
    }
    m.console().set_script_rest(line);
    m.run();
  }
  const double fresh = (now_s() - t0) / kInputs;
  // This machine is started once, outside both clocks, and then serves the whole second loop.
  Machine m(o);
  m.load(shell);
  const uint64_t read = call_by_name("read")->num;
  // Stops the shell just before its first read of descriptor 0, so the snapshot holds a started
  // shell that has not yet taken any input.
  m.pause_before([read](const Call& c) { return c.num == read && c.x[0] == 0; });
  if (m.run().stop != Stop::kPaused) {
    f.note = "the shell never read its console";
    figs.push_back(f);
    return;
  }
  const Snapshot at_prompt = m.snapshot();
  size_t pages = 0;
  const double t1 = now_s();
  // The line is handed over again on each pass, and the restore at the end brings the machine back
  // to the prompt for the next one. The restore is timed too, being part of what an input costs
  // this way.
  for (int i = 0; i < kInputs; ++i) {
    m.console().set_script_rest(line);
    m.run();
    m.restore(at_prompt);
    // Summed here, and divided by the number of inputs for the note.
    pages += m.restore_stats().pages;
  }
  const double restored = (now_s() - t1) / kInputs;
  // The value is already a quotient, so the goal applies to it directly and no anchor is set: 500
  // us fresh against 20 us restored is 25, above the goal of 10.
  f.value = fresh / restored;
  f.note = "`pwd` at the first prompt, " + std::to_string(kInputs) + " inputs each: fresh machine " +
           number(fresh * 1e6) + " us, restored " + number(restored * 1e6) + " us (" +
           number(static_cast<double>(pages) / kInputs) + " pages put back per input)";
  figs.push_back(f);
}

}  // namespace vexo::bench
