// The figures of the shell (instruction counts from the model's trace)
// and of the model (wall times against qemu-aarch64).
#include "bench/figures.h"

#include <dirent.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <functional>

#include "bench/process.h"
#include "sim/kernel/elf.h"
#include "testing/shell.h"
#include "testing/tree.h"

namespace vexo::bench {

// A new Machine is built for each call, so no guest state carries over from one run to the next.
// The clock starts after the load, so the seconds cover m.run() and leave out construction and
// loading. A refused ELF, a stop other than kExit or a nonzero status fills `why` and gives
// nullopt. `argv` must not be empty, since the failure message reads its first word.
std::optional<GuestRun> run_guest(const std::vector<uint8_t>& elf, const std::vector<std::string>& argv,
                                  std::string& why) {
  Options o;
  o.argv = argv;
  o.quiet = true;
  o.console.output_fd = -1;
  o.console.capture = false;
  Machine m(o);
  if (std::string e = m.load(elf); !e.empty()) {
    why = "model refused the guest: " + e;
    return std::nullopt;
  }
  const double t0 = now_s();
  const RunResult r = m.run();
  const double t = now_s() - t0;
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

// One failed run drops the whole series: the median is taken over exactly `runs` times or not at
// all. `runs` has to be at least 1, or there is no time to take a median of.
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
  o.max_insns = 4'000'000'000;
  o.det = std::move(det);
  std::vector<InputChunk> input;
  // The strings carry their own newline, as in "help\n"; line_span later finds a line by its byte
  // count, and that newline is part of the count.
  for (const std::string& l : lines) input.push_back(InputChunk::data(l));
  return test::run_shell(input, std::move(o), elf);
}

// An unknown name gives all ones, a number meant to match no call in a trace, so the comparisons
// simply find nothing.
uint64_t call_num(const char* name) {
  const CallInfo* c = call_by_name(name);
  return c ? c->num : ~uint64_t{0};
}

// x[0] is the call's first argument, the descriptor, so reads of opened files are not mistaken for
// console input.
bool is_console_read(const TraceRecord& r) { return r.num == call_num("read") && r.x[0] == 0; }

// Index of the first read of descriptor 0 at or after `from`, or npos.
size_t next_console_read(const std::vector<TraceRecord>& t, size_t from) {
  for (size_t i = from; i < t.size(); ++i)
    if (is_console_read(t[i])) return i;
  // Callers compare with this same npos before they use the result as an index.
  return std::string::npos;
}

// The span of one command line: from the read that delivered it (the
// first console read returning `len` bytes) to the next console read.
struct LineSpan {
  size_t first = std::string::npos, next = std::string::npos;
  uint64_t insns = 0;
};

// The delivering read is recognised by its return value alone, so no earlier console read may
// return the same length. The counts in the trace are cumulative, so the span's cost is a
// subtraction: traps at 150 and 900 give 750. When no later console read exists, `next` stays npos
// and `insns` stays 0, which is why callers test `next` before they trust the count.
LineSpan line_span(const std::vector<TraceRecord>& t, int64_t len) {
  LineSpan s;
  for (size_t i = 0; i < t.size(); ++i) {
    if (is_console_read(t[i]) && t[i].ret == len) {
      s.first = i;
      break;
    }
  }
  if (s.first == std::string::npos) return s;
  // The search starts one past the match; starting at the match would find the same read again and
  // give a span of zero.
  s.next = next_console_read(t, s.first + 1);
  if (s.next != std::string::npos) s.insns = t[s.next].insns - t[s.first].insns;
  return s;
}

// An empty result means that the run can be measured. The stop is tested before the output, so a
// shell that ended early is reported as such and not as lacking text. A null `expect` skips the
// output test, as the start-up figure needs, since it sends no command.
std::string run_problem(const test::Run& r, const char* expect) {
  if (r.result.stop != Stop::kInputEnded)
    return "the shell did not end at the end of its input (stop " + std::to_string(static_cast<int>(r.result.stop)) +
           ": " + r.result.message + ")";
  if (expect && r.out.find(expect) == std::string::npos) return std::string("output lacks \"") + expect + "\"";
  return {};
}

}  // namespace

// Both rows are pushed on every path, so the table keeps them even when the file cannot be read.
// The file size is set before the ELF is checked: a file that reads but is refused still has a
// value in row 1, and just row 1b is left without one.
void fig_size(const std::string& path, std::vector<Figure>& figs) {
  Figure file{"1", "sh_elf_file_bytes", "size of build/sh.elf", "bytes"};
  file.op = GoalOp::kAtMost;
  file.goal = 16384;
  // No goal is set here, so `op` stays kNone and the row is reported without being judged.
  Figure load{"1b", "sh_elf_loaded_bytes", "loaded bytes of sh.elf (code, constants)", "bytes"};
  const auto img = test::read_bytes(path);
  if (!img) {
    file.note = load.note = "cannot read " + path;
  } else {
    file.value = static_cast<double>(img->size());
    ElfSegment seg{};
    std::string e = check_elf(*img, seg);
    if (!e.empty()) {
      load.note = "ELF refused: " + e;
    } else {
      load.value = static_cast<double>(seg.filesz);
      load.note = "the PT_LOAD segment's file bytes; " + std::to_string(seg.memsz - seg.filesz) +
                  " bytes more are zero-filled memory (memsz " + std::to_string(seg.memsz) + ")";
    }
  }
  figs.push_back(file);
  figs.push_back(load);
}

// The shell gets no input, so its first console read meets the end of the input and the trace up
// to there is the start-up. The count stored with that read is already the total since the start,
// so nothing is subtracted from it.
void fig_startup_insns(const std::vector<uint8_t>& elf, std::vector<Figure>& figs) {
  Figure f{"2", "shell_start_insns", "insns _start to first read of fd 0", "insns"};
  f.op = GoalOp::kAtMost;
  f.goal = 200;
  const test::Run r = run_shell(elf, {});
  const size_t i = next_console_read(r.trace, 0);
  if (std::string p = run_problem(r, nullptr); !p.empty()) {
    f.note = "not measured: " + p;
  } else if (i == std::string::npos) {
    f.note = "no read of descriptor 0 in the trace: " + r.result.message;
  } else {
    f.value = static_cast<double>(r.trace[i].insns);
    int writes = 0;
    // Each match adds 1; stopping at `i` leaves out whatever the shell writes after its first
    // read.
    for (size_t k = 0; k < i; ++k) writes += r.trace[k].num == call_num("write");
    f.note = "retired before the read's trap; " + std::to_string(writes) + " writes before it";
  }
  figs.push_back(f);
}

// Sends one line and measures from the read that delivers it to the read that asks for the next.
// The line is 5 bytes with its newline, which is the length given to line_span. Looking for
// "commands:" in the output makes sure that the counted span belongs to a shell that really ran
// the command.
void fig_help_insns(const std::vector<uint8_t>& elf, std::vector<Figure>& figs) {
  Figure f{"3", "shell_help_insns", "insns for the line `help`", "insns"};
  f.op = GoalOp::kAtMost;
  f.goal = 800;
  const test::Run r = run_shell(elf, {"help\n"});
  const LineSpan s = line_span(r.trace, 5);
  if (std::string p = run_problem(r, "commands:"); !p.empty()) {
    f.note = p;
  } else if (s.next == std::string::npos) {
    f.note = "no read after the line's read";
  } else {
    f.value = static_cast<double>(s.insns);
    f.note = "from the trap of the read returning \"help\\n\" to the next read's; " +
             std::to_string(s.next - s.first - 1) + " writes in between";
  }
  figs.push_back(f);
}

// Gives each position of a burst, up to kMaxBurst, its own script entry, with a latency computed
// from the index. The parameter is a plain function pointer, so a lambda passed here must not
// capture anything.
DetOptions scripted(uint64_t (*latency)(uint32_t)) {
  DetOptions d;
  for (uint32_t i = 0; i < DetPipeline::kMaxBurst; ++i) d.script.push_back({latency(i), 2});
  return d;
}

// The value comes from the widest gap between two neighbouring det_read traps, so the goal bounds
// the worst loop span and not the average. A widest gap of 832 instructions gives 832 / 64 = 13,
// within the goal of 14. The narrowest gap goes into the note, to show how even the loop is.
void fig_record_insns(const std::vector<uint8_t>& elf, std::vector<Figure>& figs) {
  Figure f{"4", "detbench_insns_per_record", "detbench read loop insns per record", "insns"};
  f.op = GoalOp::kAtMost;
  f.goal = 14;
  const test::Run r = run_shell(elf, {"detbench\n"}, scripted([](uint32_t) -> uint64_t { return 1000; }));
  // These point into r.trace, so `r` must stay alive and unchanged while they are in use.
  std::vector<const TraceRecord*> reads;
  for (const TraceRecord& t : r.trace)
    if (t.num == call_num("det_read")) reads.push_back(&t);
  if (std::string p = run_problem(r, "VEXO_DET_BENCH mode=det samples=4096 "); !p.empty()) {
    f.note = p;
  } else if (reads.size() < 3) {
    // Three calls give at least two gaps to compare. With fewer than two calls there would be no
    // gap at all and `lo` would keep its all-ones start.
    f.note = "fewer than 3 det_read calls";
  } else {
    // The loop between det_read k and k+1 walks the 64 records of read k;
    // after the last read the loop ends, so that span is not a loop span.
    uint64_t lo = ~uint64_t{0}, hi = 0;
    // Stays true while each read that opens a span returned 64 records, the number the division
    // assumes; the note says which case held. The last read opens no span and is not looked at.
    bool full = true;
    for (size_t k = 0; k + 1 < reads.size(); ++k) {
      const uint64_t d = reads[k + 1]->insns - reads[k]->insns;
      lo = std::min(lo, d);
      hi = std::max(hi, d);
      full = full && reads[k]->ret == 64;
    }
    f.value = static_cast<double>(hi) / 64.0;
    f.note = std::to_string(reads.size()) + " det_read calls" + (full ? " of 64 records each" : " (NOT all 64)") +
             "; " + std::to_string(lo) + (lo == hi ? "" : " to " + std::to_string(hi)) +
             " insns between two det_read traps, /64 (the trap's own share included)";
  }
  figs.push_back(f);
}

// Unlike figure 4, this divides the whole stretch between the first and the last det_read trap by
// the records delivered. Polls that find nothing add instructions but no records, so they raise
// the cost per record. Traps at 1,000 and 61,000 with 4,000 records give 60,000 / 4,000 = 15.
// There is no goal, so the row is reported.
void fig_record_insns_default(const std::vector<uint8_t>& elf, std::vector<Figure>& figs) {
  Figure f{"4b", "detbench_insns_per_record_default", "detbench read loop insns per record, default pipeline", "insns"};
  const test::Run r = run_shell(elf, {"detbench\n"});
  uint64_t reads = 0, empty = 0, records = 0, first = 0, last = 0;
  for (const TraceRecord& t : r.trace) {
    if (t.num != call_num("det_read")) continue;
    if (reads == 0) first = t.insns;
    last = t.insns;
    ++reads;
    // The sign is tested before the cast, since a negative return would turn into a huge unsigned
    // count. Such a call still counts as a read, but neither as records nor as empty.
    if (t.ret > 0) records += static_cast<uint64_t>(t.ret);
    empty += t.ret == 0;
  }
  if (std::string p = run_problem(r, "VEXO_DET_BENCH mode=det samples=4096 "); !p.empty()) {
    f.note = p;
  } else if (reads < 3 || records == 0) {
    f.note = "fewer than 3 det_read calls";
  } else {
    f.value = static_cast<double>(last - first) / static_cast<double>(records);
    f.note = "from the first det_read trap to the last, over the " + std::to_string(records) +
             " records delivered: " + std::to_string(reads) + " det_read calls, " + std::to_string(empty) +
             " of them finding nothing (the loop polls while the pipeline's events are still on their way), "
             "so this is what a record costs as the shell runs by default, polls included";
  }
  figs.push_back(f);
}

// The caller chooses the row's id, name and title, the pipeline, and in `how` the words that
// describe it in the note. The value is the cost of the whole command line, found by its 9 bytes
// ("detbench" and the newline). No goal is set, so the row is reported, and the note splits the
// total into its phases.
void fig_detbench_insns(const std::vector<uint8_t>& elf, const char* id, const char* name, const char* title,
                        DetOptions det, const char* how, std::vector<Figure>& figs) {
  Figure f{id, name, title, "insns"};
  const test::Run r = run_shell(elf, {"detbench\n"}, std::move(det));
  const LineSpan s = line_span(r.trace, 9);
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
    for (size_t i = s.first + 1; i < s.next; ++i) {
      if (r.trace[i].num == call_num("det_read")) {
        if (first == std::string::npos) first = i;
        last = i;
        ++reads;
        empty += r.trace[i].ret == 0;
      }
    }
    // The search starts after the last det_read, so an earlier write is not taken for the start of
    // the output. If there was no det_read the loop is empty, `write` stays npos and the breakdown
    // is left out of the note.
    for (size_t i = last == std::string::npos ? s.next : last + 1; i < s.next; ++i) {
      if (r.trace[i].num == call_num("write")) {
        write = i;
        break;
      }
    }
    const size_t marker = r.out.find("VEXO_DET_BENCH");
    // If no newline follows the marker, the length comes out far too large and substr stops at the
    // end of the output.
    const std::string line = marker == std::string::npos ? "" : r.out.substr(marker, r.out.find('\n', marker) - marker);
    f.note = std::string(how) + ": " + line;
    if (first != std::string::npos && write != std::string::npos) {
      const auto& t = r.trace;
      // Neighbouring parts share a trap, so the four of them add up to the figure's value. Traps
      // at 100, 400, 9,400, 12,400 and 12,900 give 300, 9,000, 3,000 and 500, in all 12,800.
      f.note += "; set-up " + std::to_string(t[first].insns - t[s.first].insns) + ", read loop " +
                std::to_string(t[last].insns - t[first].insns) + " (" + std::to_string(reads) + " det_read, " +
                std::to_string(empty) + " empty), last records+sort+percentiles " +
                std::to_string(t[write].insns - t[last].insns) + ", output " +
                std::to_string(t[s.next].insns - t[write].insns) + " (" + std::to_string(s.next - write) + " writes)";
    }
  }
  figs.push_back(f);
}

namespace {

// Whether a thread of `pid` is blocked on its standard input, as
// /proc/PID/task/TID/syscall shows it: in read(0, ...), or in a poll (the
// model polls its input, and a wake-up descriptor, before it reads).
// nullopt when /proc does not say (the files unreadable, or another host
// architecture, whose call numbers these are not).
std::optional<bool> waiting_on_stdin(pid_t pid) {
#if defined(__x86_64__)
  const std::string dir = "/proc/" + std::to_string(pid) + "/task";
  DIR* d = opendir(dir.c_str());
  if (!d) return std::nullopt;
  // `seen` separates two answers: false means that threads were read and none of them waits,
  // nullopt that nothing could be read. The caller keeps polling on the first and gives up the
  // check on the second.
  bool seen = false, waiting = false;
  while (const dirent* e = readdir(d)) {
    if (e->d_name[0] == '.') continue;
    std::ifstream f(dir + "/" + e->d_name + "/syscall");
    std::string num, fd;
    // A thread can end between the directory read and this open, so an unreadable entry is passed
    // over and the others still decide.
    if (!(f >> num)) continue;
    seen = true;
    f >> fd;
    // On x86-64 Linux call 0 is read, 7 is poll and 271 is ppoll. The polls take a pointer as
    // their first argument, not a descriptor, so they are matched by number alone. A thread that
    // is on the CPU shows the word "running" instead of a number and matches none of them.
    if ((num == "0" && fd == "0x0") || num == "7" || num == "271") waiting = true;
  }
  closedir(d);
  if (!seen) return std::nullopt;
  return waiting;
#else
  (void)pid;
  return std::nullopt;
#endif
}

// One console session of a child, `argv`, its standard input and output
// pipes: from fork until the banner and the prompt (the bytes `banner`)
// have come out and the child is blocked on its input (`to_read`); then
// `input` written and its input closed, its output drained, its exit
// (`to_exit`). With
// `at_once`, `input` is written right after the fork and `to_read` is not
// taken: a whole session, as a script runs it.
struct Session {
  double to_read = 0, to_exit = 0;
  bool checked = false;  // whether the wait on the input was seen in /proc
};

// The steps are tied to each other: the banner is read first, then the child is watched until it
// blocks, and only then is the input sent, so that `to_read` ends at a child that is really idle.
// With `at_once` the input goes in first and `to_read` stays 0. On failure `why` tells the reason,
// and the child is still drained and reaped before nullopt is returned.
std::optional<Session> console_session(const std::vector<std::string>& argv, const std::string& banner,
                                       const std::string& input, bool at_once, std::string& why) {
  const double t0 = now_s();
  Child c = spawn(argv, true, true);
  if (c.pid < 0) {
    why = "cannot start " + argv[0];
    return std::nullopt;
  }
  // Short writes are continued from where they stopped. The close at the end is what lets the
  // child see the end of its input, so this may run once per session; an empty `in` does nothing
  // but close.
  auto put = [&c](std::string_view in) {
    while (!in.empty()) {
      const ssize_t n = write(c.in, in.data(), in.size());
      if (n < 0 && retry_call()) continue;
      if (n <= 0) break;
      in.remove_prefix(static_cast<size_t>(n));
    }
    close(c.in);
  };
  Session s;
  std::string out;
  char buf[4096];
  if (at_once) put(input);
  while (out.size() < banner.size()) {
    // Asks for no more than the banner still lacks, so `out` cannot grow past it and the
    // comparison below is exact. With a banner of 40 bytes and 25 already read, at most 15 are
    // requested.
    const ssize_t n = read(c.out, buf, std::min(sizeof buf, banner.size() - out.size()));
    if (n < 0 && retry_call()) continue;
    if (n <= 0) break;
    out.append(buf, static_cast<size_t>(n));
  }
  bool ok = out == banner;
  if (ok && !at_once) {
    // Bounded: a child that never waits on its input is a failed run.
    const double limit = now_s() + 10;
    std::optional<bool> w;
    // The loop spins without a pause because a sleep would add its own length to `to_read`. It
    // ends as soon as the child waits, the limit passes, or /proc gives no answer; in that last
    // case the time ends at the banner and `checked` stays false.
    while ((w = waiting_on_stdin(c.pid)) && !*w && now_s() < limit) {
    }
    s.to_read = now_s() - t0;
    s.checked = w.has_value();
    if (w && !*w) {
      why = argv[0] + " did not wait on its input within 10 s of its prompt";
      ok = false;
    }
    // This runs even after the wait has timed out: closing the input gives the child its end of
    // file, so that the drain and the wait below can finish.
    put(input);
  }
  // The output is read to its end even when it is no longer kept, because a child blocked on a
  // full pipe would not exit. After a failure nothing more is appended, so the message quotes just
  // what came before it.
  while (true) {
    const ssize_t n = read(c.out, buf, sizeof buf);
    if (n < 0 && retry_call()) continue;
    if (n <= 0) break;
    if (ok && out.size() < 4096) out.append(buf, static_cast<size_t>(n));
  }
  close(c.out);
  const int status = wait_child(c.pid);
  s.to_exit = now_s() - t0;
  if (!ok) {
    if (why.empty()) why = argv[0] + "'s output before its first read was not the banner: \"" + out + "\"";
    return std::nullopt;
  }
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    why = argv[0] + " " + argv.back() + " did not exit with status 0";
    return std::nullopt;
  }
  return s;
}

}  // namespace

std::string rss_helper(std::string& why) {
  std::error_code ec;
  // The helper is looked for beside the running executable, whatever the current directory is: a
  // bench at /b/bin/bench looks for /b/bin/vexo-bench-rss. If the link cannot be read, `ec` is set
  // and the test below turns the path down.
  const std::string helper =
      (std::filesystem::read_symlink("/proc/self/exe", ec).parent_path() / "vexo-bench-rss").string();
  if (ec || access(helper.c_str(), X_OK) != 0) {
    why = "no " + helper + " (make bench builds it)";
    return {};
  }
  return helper;
}

namespace {

// The peak resident set of a whole session of `argv` given `input` at
// fork, in KiB: wait4's ru_maxrss, taken by vexo-bench-rss (beside the
// driver) as the child's parent. Linux carries a process's high-water mark
// across exec, so a child forked from the bench would start from the
// bench's own memory; from that small static program it starts from about
// 1 MiB, the same on both sides.
std::optional<long> session_peak_kib(const std::vector<std::string>& argv, const std::string& input, std::string& why) {
  const std::string helper = rss_helper(why);
  if (helper.empty()) return std::nullopt;
  std::vector<std::string> words{helper};
  words.insert(words.end(), argv.begin(), argv.end());
  Child c = spawn(words, true, true, {}, {}, 0, true);
  if (c.pid < 0) {
    why = "cannot start " + helper;
    return std::nullopt;
  }
  // The input and the whole output fit in the pipes: written at once, read
  // after.
  const bool wrote = write(c.in, input.data(), input.size()) == static_cast<ssize_t>(input.size());
  close(c.in);
  std::string report;
  char buf[4096];
  // The helper's report comes on standard error, so that is the stream kept, up to a small cap;
  // standard output is read and dropped. Taking one stream after the other relies on the output
  // fitting in its pipe.
  for (int fd : {c.out, c.err}) {
    while (true) {
      const ssize_t n = read(fd, buf, sizeof buf);
      if (n < 0 && retry_call()) continue;
      if (n <= 0) break;
      if (fd == c.err && report.size() < 256) report.append(buf, static_cast<size_t>(n));
    }
    close(fd);
  }
  const int st = wait_child(c.pid);
  if (!wrote || !WIFEXITED(st) || WEXITSTATUS(st) != 0) {
    why = argv[0] + " " + argv.back() + " did not exit with status 0 (under vexo-bench-rss)";
    return std::nullopt;
  }
  char* end = nullptr;
  // strtol stops at the first character that is not a digit, so a newline after the number does no
  // harm. If `end` has not moved there was no number; zero is refused as well, since the anchor's
  // peak is later used as a divisor.
  const long kib = std::strtol(report.c_str(), &end, 10);
  if (end == report.c_str() || kib <= 0) {
    why = "vexo-bench-rss gave no peak: \"" + report + "\"";
    return std::nullopt;
  }
  return kib;
}

}  // namespace

// All four figures come from the same loop, in which each pass runs the model's sessions and then
// those of qemu-aarch64. Samples are stored only after the whole side has succeeded, so the
// vectors of one side stay equally long. Each time or size becomes a median at the end.
void fig_model_startup(const std::string& sim, const std::string& shell, const std::string& qemu,
                       const std::string& prompt, int runs, std::vector<Figure>& figs) {
  Figure f{"6", "model_start_to_first_read_ms", "model, default engine: fork to first console read", "ms"};
  Figure whole{"6b", "model_shutdown_session_ms", "model, default engine: `shutdown` session", "ms"};
  Figure rss{"6c", "model_shutdown_session_peak_rss_kib", "model, default engine: peak RSS of 6b", "KiB"};
  Figure dyn{"6d", "dynarmic_start_to_first_read_ms", "model --engine dynarmic: fork to first read", "ms"};
  f.op = whole.op = rss.op = dyn.op = GoalOp::kAtMost;
  f.goal = 1.0;
  whole.goal = 1.2;
  rss.goal = 1.5;
  // `dyn` is not in this list: its goal of 30 bounds its own milliseconds and can be judged
  // without an anchor. The other three need a ratio, so without qemu-aarch64 they count as not
  // measured even though they have values.
  f.goal_on_ratio = whole.goal_on_ratio = rss.goal_on_ratio = true;
  dyn.goal = 30;
  dyn.anchor_what = "qemu-aarch64, figure 6's anchor in the same pairs (the goal bounds the time itself)";
  f.anchor_what = "qemu-aarch64 running a static guest that writes the same banner and prompt, fork to its first read";
  whole.anchor_what = "qemu-aarch64, the same guest given the line `shutdown`: banner, one line read, exit";
  rss.anchor_what = "qemu-aarch64, the same guest and line (ru_maxrss)";
  const std::string& banner = test::kBanner;
  // Pairs alternated run by run, so that a change of load falls on both.
  const int pairs = quick() ? 1 : std::max(runs, 21);
  std::vector<double> m_read, q_read, m_exit, q_exit, m_rss, q_rss, d_read;
  std::string why;
  bool checked = true;
  for (int i = 0; i < pairs && why.empty(); ++i) {
    check_interrupt();
    // Each session starts only if the one before it succeeded, so a failure anywhere reaches `r`
    // as nullopt and one test covers all four. `why` then still holds the first reason, which also
    // ends the loop.
    auto a = console_session({sim, shell}, banner, "", false, why);
    auto ad = a ? console_session({sim, "--engine", "dynarmic", shell}, banner, "", false, why) : std::nullopt;
    auto b = ad ? console_session({sim, shell}, banner, "shutdown\n", true, why) : std::nullopt;
    auto r = b ? session_peak_kib({sim, shell}, "shutdown\n", why) : std::nullopt;
    if (!r) break;
    m_read.push_back(a->to_read * 1e3);
    d_read.push_back(ad->to_read * 1e3);
    checked = checked && ad->checked;
    m_exit.push_back(b->to_exit * 1e3);
    m_rss.push_back(static_cast<double>(*r));
    checked = checked && a->checked;
    // Without qemu-aarch64 the pass ends here, with the model's samples stored and the anchor's
    // vectors left empty.
    if (qemu.empty()) continue;
    auto c = console_session({qemu, prompt}, banner, "", false, why);
    auto d = c ? console_session({qemu, prompt}, banner, "shutdown\n", true, why) : std::nullopt;
    auto e = d ? session_peak_kib({qemu, prompt}, "shutdown\n", why) : std::nullopt;
    if (!e) break;
    q_read.push_back(c->to_read * 1e3);
    q_exit.push_back(d->to_exit * 1e3);
    q_rss.push_back(static_cast<double>(*e));
    checked = checked && c->checked;
  }
  // One failed session voids all four figures, including those that already have samples. The rows
  // are still pushed without values, so the table shows them as not measured.
  if (!why.empty()) {
    f.note = whole.note = rss.note = dyn.note = "not measured: " + why;
    figs.push_back(f);
    figs.push_back(whole);
    figs.push_back(rss);
    figs.push_back(dyn);
    return;
  }
  const std::string pairs_text = "median of " + std::to_string(pairs) +
                                 " runs of each, model and qemu-aarch64 "
                                 "alternated run by run; ";
  f.value = median(m_read);
  f.note = pairs_text +
           "`vexo-sim sh.elf` on its default engine (tiered), its demo tree included, and `qemu-aarch64 "
           "prompt.linux.elf`, both with standard input and output on pipes: from fork until the parent has read "
           "the banner and the prompt (\"" +
           std::to_string(banner.size()) +
           " bytes\") from the child's output and /proc/PID/task/*/syscall shows a thread of the child blocked on "
           "its empty input (read of descriptor 0, or the model's poll of it)" +
           (checked ? "" : " (the wait NOT checked: /proc does not show it here)");
  whole.value = median(m_exit);
  whole.note = pairs_text +
               "the line `shutdown` written into the child's input at fork, fork to exit: the model "
               "starts, the shell runs to its prompt, reads the line and powers off; the qemu guest "
               "writes the banner and prompt, reads one line and exits";
  rss.value = median(m_rss);
  rss.note =
      "the same session as 6b in runs of its own, alternated alike, each under vexo-bench-rss, a small "
      "static parent whose wait4 gives the child's ru_maxrss (forked from the bench itself, the child would "
      "carry the bench's own high-water mark across its exec; this parent's floor is about 1 MiB): the median "
      "of each side (KiB)";
  dyn.value = median(d_read);
  dyn.note = "median of " + std::to_string(pairs) +
             " runs, each alternated with figure 6's pair run by run: `vexo-sim --engine dynarmic sh.elf`, its demo "
             "tree included, standard input and output on pipes, from fork until the banner and prompt are read "
             "and /proc shows a thread of the child blocked on its empty input, exactly as figure 6";
  if (qemu.empty()) {
    f.note += "; anchor not measured: qemu-aarch64 not found";
  } else {
    dyn.anchor = median(q_read);
    // This ratio is for comparison only, since the goal of `dyn` is tested against its value.
    dyn.ratio = *dyn.value / *dyn.anchor;
    f.anchor = median(q_read);
    // Model over anchor, so smaller is better: 5 ms against 8 ms gives 0.625, within the goal of
    // 1.0.
    f.ratio = *f.value / *f.anchor;
    whole.anchor = median(q_exit);
    whole.ratio = *whole.value / *whole.anchor;
    rss.anchor = median(q_rss);
    rss.ratio = *rss.value / *rss.anchor;
  }
  figs.push_back(f);
  figs.push_back(whole);
  figs.push_back(rss);
  figs.push_back(dyn);
}

// Each round runs every timer once, in the given order, so a drift in the host's load falls on all
// of them alike. The medians come back in the order of `timers`, and callers index them by
// position. One failed run discards everything, and `runs` must be at least 1.
std::optional<std::vector<double>> interleaved(const std::vector<Timer>& timers, int runs, std::string& why) {
  std::vector<std::vector<double>> t(timers.size());
  for (int r = 0; r < runs; ++r) {
    for (size_t i = 0; i < timers.size(); ++i) {
      check_interrupt();
      auto v = timers[i](why);
      if (!v) return std::nullopt;
      t[i].push_back(*v);
    }
  }
  std::vector<double> out;
  for (const auto& v : t) out.push_back(median(v));
  return out;
}

// The ELF is held by reference and must outlive the returned timer; the arguments are copied.
static Timer model_timer(const std::vector<uint8_t>& elf, std::vector<std::string> argv) {
  return [&elf, argv](std::string& why) { return time_model(elf, argv, why); };
}

// `argv` needs at least two words, because the failure message reads argv[1].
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
  // This order fixes the indices used below: 0 and 1 are the model with the long and the short
  // count, 2 and 3 the anchor with the same two.
  std::vector<Timer> timers{model_n, model_0};
  if (!qemu.empty()) {
    timers.push_back(process_timer({qemu, linux_elf, n}));
    timers.push_back(process_timer({qemu, linux_elf, zero}));
  }
  std::string why;
  auto t = interleaved(timers, runs, why);
  if (!t) {
    // On failure both outputs are left untouched, so the caller learns of it from an empty `model`
    // and finds the reason already in the note.
    f.note = "not measured: " + why;
    return;
  }
  model = std::vector<double>{(*t)[0], (*t)[1]};
  if (!qemu.empty()) anchor = std::vector<double>{(*t)[2], (*t)[3]};
}

namespace {

// A whole child process with its standard output on a pipe that the
// bench drains, as a shell's pipeline would; fork to exit, status 0.
Timer piped_timer(std::vector<std::string> argv) {
  return [argv](std::string& why) -> std::optional<double> {
    const double t0 = now_s();
    Child c = spawn(argv, false, true);
    if (c.pid < 0) {
      why = "cannot start " + argv[0];
      return std::nullopt;
    }
    // One buffer serves all calls because its contents are thrown away. That holds while the
    // timers run one at a time, as interleaved runs them.
    static char buf[1 << 16];
    while (true) {
      // The pipe is drained to its end before the wait; the other way round, a child stuck on a
      // full pipe would keep the wait from returning.
      const ssize_t n = read(c.out, buf, sizeof buf);
      if (n < 0 && retry_call()) continue;
      if (n <= 0) break;
    }
    close(c.out);
    const int status = wait_child(c.pid);
    const double t = now_s() - t0;
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
      why = argv[0] + " " + argv[1] + " did not exit with status 0";
      return std::nullopt;
    }
    return t;
  };
}

}  // namespace

void fig_trap(const std::string& sim, const std::string& guests, const std::string& qemu, int runs,
              std::vector<Figure>& figs) {
  // Both counts are past the tiered engine's switch, so each difference is
  // the calls' time on dynarmic, start-up and translation cancelling.
  const uint64_t lo_n = quick() ? 20'000 : 1'000'000, hi_n = quick() ? 100'000 : 5'000'000;
  const std::string lo = std::to_string(lo_n), hi = std::to_string(hi_n);
  // The divisor is the number of extra calls in the long run: 5,000,000 - 1,000,000 = 4,000,000,
  // or 80,000 in quick mode.
  const double n = static_cast<double>(hi_n - lo_n);
  const std::string runs_text = "median of " + std::to_string(runs) + " interleaved runs of each, as processes; ";
  {
    Figure f{"7a", "model_call_roundtrip_ns", "model: call round trip, no host I/O (brk(0))", "ns"};
    f.op = GoalOp::kAtMost;
    f.goal = 0.5;
    f.goal_on_ratio = true;
    f.anchor_what = "qemu-aarch64, the same guest loop of brk(0), which it answers without a host call";
    const std::string vexo = guests + "/calls.vexo.elf", linux_elf = guests + "/calls.linux.elf";
    // The order matters to `per`, which reads four neighbouring times: long, short, long without
    // calls, short without calls. The anchor's four follow in the same order, starting at index 4.
    std::vector<Timer> timers{process_timer({sim, vexo, hi}), process_timer({sim, vexo, lo}),
                              process_timer({sim, vexo, hi, "empty"}), process_timer({sim, vexo, lo, "empty"})};
    if (!qemu.empty())
      for (const auto& a : std::vector<std::vector<std::string>>{{qemu, linux_elf, hi},
                                                                 {qemu, linux_elf, lo},
                                                                 {qemu, linux_elf, hi, "empty"},
                                                                 {qemu, linux_elf, lo, "empty"}})
        timers.push_back(process_timer(a));
    std::string why;
    auto t = interleaved(timers, runs, why);
    if (!t) {
      f.note = "not measured: " + why;
    } else {
      // The inner differences cancel start-up, and subtracting the empty loop's difference removes
      // the cost of the loop itself. With 0.50 s and 0.20 s for the calls, and 0.10 s and 0.08 s
      // without them, this gives (0.30 - 0.02) / 4,000,000, or 70 ns a call.
      auto per = [&](size_t i) { return (((*t)[i] - (*t)[i + 1]) - ((*t)[i + 2] - (*t)[i + 3])) / n * 1e9; };
      f.value = per(0);
      f.note = runs_text +
               "`calls.vexo.elf N` on the model's default engine and `calls.linux.elf N` on "
               "qemu-aarch64: a loop of N brk(0) calls (the break asked for, nothing changed), which the model "
               "answers from its process record and qemu-aarch64 from its own copy of the break, neither with host "
               "I/O (under strace 100,000 of them add no host call on qemu-aarch64, and on the model only the tiered "
               "engine's switch: futex, mmap, mprotect), standard output on /dev/null; per call as ((t(" +
               hi + ") - t(" + lo + ")) - (te(" + hi + ") - te(" + lo + "))) / " + std::to_string(hi_n - lo_n) +
               ", te the same loop without its svc (`calls N empty`)";
      if (!qemu.empty()) {
        f.anchor = per(4);
        f.ratio = *f.value / *f.anchor;
      } else {
        f.note += "; anchor not measured: qemu-aarch64 not found";
      }
    }
    figs.push_back(f);
  }
  check_interrupt();
  {
    // No goal is set for this row, so its ratio is shown but not judged.
    Figure f{"7b", "model_console_write_to_pipe_ns", "model: one-byte console write to a pipe (gathered)", "ns"};
    f.anchor_what = "qemu-aarch64, the same guest loop, one host write(2) to the pipe per guest write";
    const std::string vexo = guests + "/writes.vexo.elf", linux_elf = guests + "/writes.linux.elf";
    // These use piped_timer because the figure is about output to a pipe with a reader at its
    // other end.
    std::vector<Timer> timers{piped_timer({sim, vexo, hi}), piped_timer({sim, vexo, lo})};
    if (!qemu.empty()) {
      timers.push_back(piped_timer({qemu, linux_elf, hi}));
      timers.push_back(piped_timer({qemu, linux_elf, lo}));
    }
    std::string why;
    auto t = interleaved(timers, runs, why);
    if (!t) {
      f.note = "not measured: " + why;
    } else {
      // There is no empty loop to subtract here, so the guest's own loop is part of the cost per
      // write. Times of 0.9 s and 0.3 s give 0.6 / 4,000,000, or 150 ns.
      f.value = ((*t)[0] - (*t)[1]) / n * 1e9;
      f.note = runs_text +
               "`writes.vexo.elf N` and `writes.linux.elf N`, N one-byte writes to descriptor 1, with "
               "standard output a pipe the bench drains, as a shell's pipeline sees them; per write as (t(" +
               hi + ") - t(" + lo + ")) / " + std::to_string(hi_n - lo_n) +
               ". The model gathers console output bound for a descriptor that is not a terminal into host writes of "
               "up to 64 KiB (100,000 guest writes are a few host writes), qemu-aarch64 makes one host write per "
               "guest write: this is the write as users see it, not the call's round trip (7a)";
      if (!qemu.empty()) {
        f.anchor = ((*t)[2] - (*t)[3]) / n * 1e9;
        f.ratio = *f.value / *f.anchor;
      } else {
        f.note += "; anchor not measured: qemu-aarch64 not found";
      }
    }
    figs.push_back(f);
  }
}

// A short probe of one round sets how many rounds the real run takes. The long run is then
// compared with a one-round run, so that what both share, such as start-up and the first round,
// drops out. If the probe fails there is nothing to size the run by, and the row is pushed without
// a value.
void fig_sort(const std::vector<uint8_t>& sort_vexo, const std::string& sort_linux, const std::string& qemu, int runs,
              std::vector<Figure>& figs) {
  Figure f{"8", "model_sort_round_ms", "model: store-heavy guest (sort 4096), after the switch", "ms/round"};
  f.op = GoalOp::kAtLeast;
  f.goal = 1.2;
  f.goal_on_ratio = true;
  f.anchor_what = "qemu-aarch64, the same sort guest; ratio is speed, anchor time / model time";
  std::string why;
  auto one = median_model(sort_vexo, {"sort", "1"}, quick() ? 1 : 3, why);
  if (!one) {
    f.note = "not measured: " + why;
    figs.push_back(f);
    return;
  }
  // Enough rounds for a run of about a third of a second.
  const uint64_t rounds = quick() ? 2 : std::clamp<uint64_t>(static_cast<uint64_t>(0.35 / *one), 4, 400);
  const std::string k = std::to_string(rounds);
  std::optional<std::vector<double>> m, q;
  time_pair(model_timer(sort_vexo, {"sort", k}), model_timer(sort_vexo, {"sort", "1"}), qemu, sort_linux, k, "1", runs,
            f, m, q);
  // time_pair has already written the reason into the note, so the row is pushed as it is.
  if (!m) {
    figs.push_back(f);
    return;
  }
  // The one-round run is subtracted, so `rounds - 1` rounds remain, and 1e3 turns seconds into
  // milliseconds. With 87 rounds in 348 ms and one in 4 ms, a round takes 344 / 86 = 4 ms.
  const double per = 1e3 / static_cast<double>(rounds - 1);
  f.value = ((*m)[0] - (*m)[1]) * per;
  f.note = "median of " + std::to_string(runs) + " interleaved runs, (t(" + k + " rounds) - t(1)) / " +
           std::to_string(rounds - 1) + "; model in-process on " + engine_name(Cpu::default_engine()) +
           " (a round is about 40 million instructions, so the tiered engine has moved to dynarmic within the "
           "first and the difference is dynarmic's), " +
           number((*m)[0] * 1e3) + " ms for " + k + " rounds";
  if (q) {
    f.anchor = ((*q)[0] - (*q)[1]) * per;
    // The ratio is turned round from the other figures, so larger is better, in line with
    // kAtLeast: 12 ms for the anchor against 8 ms for the model gives 1.5, above the goal of 1.2.
    f.ratio = *f.anchor / *f.value;
    f.note += ", qemu " + number((*q)[0] * 1e3) + " ms";
  } else {
    f.note += "; anchor not measured: qemu-aarch64 not found";
  }
  figs.push_back(f);
}

// Runs the same input many times in two ways: first with a machine built and loaded for each
// input, then with a single machine put back to a snapshot after each. The value is the first time
// per input divided by the second.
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
  const int kInputs = quick() ? 20 : 2000;
  // Each input must end as the shell does at the end of its input, or the
  // times are of something else.
  auto ended = [&](const RunResult& r) {
    // On failure this pushes the row itself, so a caller that gets false must return at once and
    // not push it again.
    if (r.stop == Stop::kInputEnded) return true;
    f.note = "not measured: an input did not end at the end of its input: " + r.message;
    figs.push_back(f);
    return false;
  };
  const double t0 = now_s();
  for (int i = 0; i < kInputs; ++i) {
    check_interrupt();
    // Construction, loading and the run all fall inside the timed span, since together they are
    // what a fresh machine costs per input.
    Machine m(o);
    if (std::string e = m.load(shell); !e.empty()) {
      f.note = "the shell was refused: " + e;
      figs.push_back(f);
      return;
    }
    m.console().set_script_rest(line);
    if (!ended(m.run())) return;
  }
  const double fresh = (now_s() - t0) / kInputs;
  Machine m(o);
  m.load(shell);
  const uint64_t read = call_by_name("read")->num;
  // The pause comes before the first read of descriptor 0 is carried out, so the snapshot holds a
  // shell at its prompt that has not yet taken any input.
  m.pause_before([read](const Call& c) { return c.num == read && c.x[0] == 0; });
  if (m.run().stop != Stop::kPaused) {
    f.note = "the shell never read its console";
    figs.push_back(f);
    return;
  }
  const Snapshot at_prompt = m.snapshot();
  size_t pages = 0;
  const double t1 = now_s();
  for (int i = 0; i < kInputs; ++i) {
    m.console().set_script_rest(line);
    if (!ended(m.run())) return;
    // The restore is inside the timed span and follows each run, so the next input finds the shell
    // at its prompt again. The first input needs none, as the machine is still paused there.
    m.restore(at_prompt);
    pages += m.restore_stats().pages;
  }
  const double restored = (now_s() - t1) / kInputs;
  // 500 us for a fresh machine against 25 us restored gives 20, above the goal of 10.
  f.value = fresh / restored;
  f.note = "`pwd` at the first prompt, " + std::to_string(kInputs) + " inputs each: fresh machine " +
           number(fresh * 1e6) + " us, restored " + number(restored * 1e6) + " us (" +
           number(static_cast<double>(pages) / kInputs) + " pages put back per input)";
  figs.push_back(f);
}

}  // namespace vexo::bench
