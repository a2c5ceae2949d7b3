// vexo-bench: the performance figures of the shell and of the kernel model.
//
// Shell figures are counts of retired guest instructions, taken from the
// model's trace (each record carries the count before its trap), so they
// are exact and the same on every machine. Model figures are wall times,
// the median of several runs, each set against an outside anchor measured
// in the same run: qemu-aarch64 running a guest built from the same source
// with Linux's call numbers. The table goes to standard output and the
// figures to a JSON file (see bench/README.md for its fields).
#include <fcntl.h>
#include <sched.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <CLI/CLI.hpp>
#include <algorithm>
#include <cerrno>
#include <cinttypes>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <functional>
#include <iterator>
#include <optional>
#include <string>
#include <vector>

#include "sim/kernel/elf.h"
#include "sim/kernel/machine.h"

using namespace vexo;

namespace {

// ---------------------------------------------------------------- figures

enum class GoalOp { kNone, kAtMost, kAtLeast };

// A row of the table and an object of the JSON file. The measuring functions fill the first four
// members by position, so their order matters; the rest keep their defaults. A row whose value
// stays empty is still pushed, with the reason in its note, so a failed measurement remains
// visible.
struct Figure {
  std::string id;     // the figure's number in bench/README.md
  std::string name;   // key in the JSON file
  std::string title;  // what the table shows
  std::string unit;
  std::optional<double> value;  // nullopt: not measured
  GoalOp op = GoalOp::kNone;
  double goal = 0;
  // When set, the anchor has to be measured too before the goal can be judged.
  bool goal_on_ratio = false;    // the goal bounds `ratio`, not `value`
  std::optional<double> anchor;  // the outside anchor, in `unit`
  std::string anchor_what;
  std::optional<double> ratio;
  std::string note;  // how it was measured, a breakdown, or why it is missing
};

// Tells whether the goal holds. A row without a goal counts as met once it has a value, and a goal
// whose number is missing counts as not met. With op kAtMost, goal 1.0 and goal_on_ratio, a value
// of 900 ns and a ratio of 0.9 is met, since the 900 is not looked at.
bool met(const Figure& f) {
  const std::optional<double>& v = f.goal_on_ratio ? f.ratio : f.value;
  if (f.op == GoalOp::kNone) return f.value.has_value();
  if (!v) return false;
  return f.op == GoalOp::kAtMost ? *v <= f.goal : *v >= f.goal;
}

// Formats for reading, not for exactness: whole numbers keep all their digits, others get one
// decimal from 100 up and three significant digits below. So 16384 stays "16384", 123.456 becomes
// "123.5" and 0.01234 becomes "0.0123".
std::string number(double v) {
  char buf[64];
  // The 1e15 bound keeps huge values out of the whole-number format; a double still holds integers
  // exactly at that size.
  if (v == std::floor(v) && std::fabs(v) < 1e15)
    std::snprintf(buf, sizeof buf, "%.0f", v);
  else if (std::fabs(v) >= 100)
    std::snprintf(buf, sizeof buf, "%.1f", v);
  else
    std::snprintf(buf, sizeof buf, "%.3g", v);
  return buf;
}

// Gives texts such as "<= 16384 bytes" or, for a goal on the ratio, ">= 0.8 x anchor".
std::string goal_text(const Figure& f) {
  if (f.op == GoalOp::kNone) return "reported";
  std::string s = f.op == GoalOp::kAtMost ? "<= " : ">= ";
  s += number(f.goal);
  s += f.goal_on_ratio ? " x anchor" : " " + f.unit;
  return s;
}

// Missing data is tested first, because met() returns false for it as well and the row would
// otherwise read as MISSED. A figure with a value but no anchor is therefore NOT MEASURED when its
// goal is on the ratio.
std::string status_text(const Figure& f) {
  if (!f.value || (f.goal_on_ratio && !f.ratio)) return "NOT MEASURED";
  if (f.op == GoalOp::kNone) return "reported";
  return met(f) ? "ok" : "MISSED";
}

void print_table(const std::vector<Figure>& figs) {
  std::printf("\n%-3s %-46s %-16s %-14s %-14s %-7s %s\n", "#", "figure", "goal", "value", "anchor", "ratio", "status");
  std::printf("%s\n", std::string(112, '-').c_str());
  for (const Figure& f : figs) {
    const std::string value = f.value ? number(*f.value) + " " + f.unit : "-";
    const std::string anchor = f.anchor ? number(*f.anchor) + " " + f.unit : "-";
    const std::string ratio = f.ratio ? number(*f.ratio) : "-";
    std::printf("%-3s %-46s %-16s %-14s %-14s %-7s %s\n", f.id.c_str(), f.title.c_str(), goal_text(f).c_str(),
                value.c_str(), anchor.c_str(), ratio.c_str(), status_text(f).c_str());
  }
  std::printf("\nNotes:\n");
  for (const Figure& f : figs)
    if (!f.note.empty()) std::printf("%3s. %s\n", f.id.c_str(), f.note.c_str());
  // The totals are counted from the same status texts the rows show, so the two cannot disagree.
  // Each comparison adds 0 or 1.
  int missed = 0, unmeasured = 0;
  for (const Figure& f : figs) {
    const std::string s = status_text(f);
    missed += s == "MISSED";
    unmeasured += s == "NOT MEASURED";
  }
  std::printf("\n%d rows: %d goals MISSED, %d NOT MEASURED\n", static_cast<int>(figs.size()), missed, unmeasured);
}

std::string json_string(const std::string& s) {
  std::string out = "\"";
  // Read as unsigned: as a negative char, a byte from 0x80 up would pass the test for control
  // bytes below.
  for (unsigned char c : s) {
    if (c == '"' || c == '\\') {
      out += '\\';
      out += static_cast<char>(c);
    } else if (c < 0x20) {
      char buf[8];
      std::snprintf(buf, sizeof buf, "\\u%04x", c);
      out += buf;
    } else {
      out += static_cast<char>(c);
    }
  }
  return out + "\"";
}

// JSON has no notation for NaN or infinity, so these become null just like a missing value.
// Seventeen significant digits are enough to read the same double back.
std::string json_number(const std::optional<double>& v) {
  if (!v || !std::isfinite(*v)) return "null";
  char buf[64];
  std::snprintf(buf, sizeof buf, "%.17g", *v);
  return buf;
}

// Writes one array with an object per figure, in table order. Returns false when the file cannot
// be opened or closing it fails.
bool write_json(const std::string& path, const std::vector<Figure>& figs) {
  std::FILE* f = std::fopen(path.c_str(), "w");
  if (!f) return false;
  std::fprintf(f, "[\n");
  for (size_t i = 0; i < figs.size(); ++i) {
    const Figure& g = figs[i];
    std::fprintf(f, "  {\"id\": %s, \"name\": %s, \"value\": %s, \"unit\": %s", json_string(g.id).c_str(),
                 json_string(g.name).c_str(), json_number(g.value).c_str(), json_string(g.unit).c_str());
    // A row without a goal gets a null goal and lacks goal_op and goal_of, so a reader has to test
    // goal before using them.
    if (g.op == GoalOp::kNone) {
      std::fprintf(f, ", \"goal\": null");
    } else {
      std::fprintf(f, ", \"goal\": %s, \"goal_op\": %s, \"goal_of\": %s", json_number(g.goal).c_str(),
                   g.op == GoalOp::kAtMost ? "\"<=\"" : "\">=\"", g.goal_on_ratio ? "\"ratio\"" : "\"value\"");
    }
    std::fprintf(f, ", \"met\": %s", met(g) ? "true" : "false");
    // Decided by the description, not by the number: an anchor that was planned but could not be
    // measured still appears, with null for anchor and ratio.
    if (!g.anchor_what.empty()) {
      std::fprintf(f, ", \"anchor\": %s, \"anchor_of\": %s, \"ratio\": %s", json_number(g.anchor).c_str(),
                   json_string(g.anchor_what).c_str(), json_number(g.ratio).c_str());
    }
    // JSON allows no comma after the last element, hence the test for a following figure.
    std::fprintf(f, ", \"note\": %s}%s\n", json_string(g.note).c_str(), i + 1 < figs.size() ? "," : "");
  }
  std::fprintf(f, "]\n");
  // Buffered output may reach the file only at this point, so a full disk can first show up in
  // this result.
  return std::fclose(f) == 0;
}

// ---------------------------------------------------------------- helpers

double now_s() {
  timespec ts;
  // The monotonic clock does not jump when the system time is set, so differences of two readings
  // are usable as durations.
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
}

// Takes its argument by value because it sorts it. An even count gives the mean of the two middle
// values: {4, 1, 3, 2} gives 2.5. An empty list gives NaN.
double median(std::vector<double> v) {
  if (v.empty()) return NAN;
  std::sort(v.begin(), v.end());
  const size_t n = v.size();
  return n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

// Returns nullopt when the file cannot be opened; an empty file gives an empty vector. The stream
// buffer iterators copy raw bytes and skip no white space, which an ELF image needs.
std::optional<std::vector<uint8_t>> read_file(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  if (!f) return std::nullopt;
  return std::vector<uint8_t>((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
}

// Looks the program up because spawn uses execv, which does not search PATH itself. Returns the
// first candidate this process may execute, or an empty string.
std::string find_in_path(const std::string& name) {
  const char* path = std::getenv("PATH");
  if (!path) return {};
  std::string p = path;
  size_t start = 0;
  while (start <= p.size()) {
    size_t end = p.find(':', start);
    // The last entry has no colon after it. Its end becomes the length of the string, and the next
    // start lies one past that, which ends the loop.
    if (end == std::string::npos) end = p.size();
    std::string cand = p.substr(start, end - start) + "/" + name;
    if (access(cand.c_str(), X_OK) == 0) return cand;
    start = end + 1;
  }
  return {};
}

// One child process: standard input from /dev/null (or a pipe held open by
// the caller), standard output to /dev/null or a pipe, standard error to
// /dev/null, optionally pinned to the first `cpus` CPUs.
struct Child {
  // Stays -1 when no process was created. A program that cannot be executed does have a pid and
  // ends with status 127 instead.
  pid_t pid = -1;
  int in = -1;   // write end of the child's standard input, when piped
  int out = -1;  // read end of the child's standard output, when piped
};

// Starts argv[0], which must be a path since PATH is not searched. With `log` set, standard error
// goes to that file, and so does standard output unless it is piped. `dir` is the child's working
// directory. The caller must wait for the pid and close the pipe ends it receives.
Child spawn(const std::vector<std::string>& argv, bool pipe_in, bool pipe_out, const std::string& dir = {},
            const std::string& log = {}, int cpus = 0) {
  int pin[2] = {-1, -1}, pout[2] = {-1, -1};
  // Close-on-exec drops the child's copies of the pipe ends at execv, while the duplicates made by
  // dup2 stay open. Otherwise the child would hold the write end of its own standard input and
  // never see its end.
  if (pipe_in && pipe2(pin, O_CLOEXEC) != 0) return {};
  if (pipe_out && pipe2(pout, O_CLOEXEC) != 0) return {};
  // Built before fork, so the child need not allocate memory. The pointers refer to the strings of
  // argv, and execv needs the null pointer as the end mark.
  std::vector<char*> args;
  for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  const pid_t pid = fork();
  if (pid == 0) {
    const int null = open("/dev/null", O_RDWR);
    dup2(pipe_in ? pin[0] : null, 0);
    const int sink = log.empty() ? null : open(log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    dup2(pipe_out ? pout[1] : sink, 1);
    // Both streams share one open log file and so one write position; their texts follow each
    // other instead of overwriting.
    dup2(log.empty() ? null : sink, 2);
    // Changed after the log was opened, so a relative log path is resolved from the caller's
    // directory and not from `dir`.
    if (!dir.empty() && chdir(dir.c_str()) != 0) _exit(127);
    if (cpus > 0) {
      cpu_set_t set;
      CPU_ZERO(&set);
      for (int c = 0; c < cpus; ++c) CPU_SET(c, &set);
      // The CPU mask survives execv and is inherited by further children, so the jobs that make
      // starts are pinned as well.
      sched_setaffinity(0, sizeof set, &set);
    }
    execv(args[0], args.data());
    // Reached only when execv fails. _exit skips the flush of stdio buffers copied from the
    // parent, which would otherwise print pending output twice.
    _exit(127);
  }
  Child c;
  c.pid = pid;
  if (pipe_in) {
    close(pin[0]);
    c.in = pin[1];
  }
  // The parent gives up its copy of the write end; while it held one, reading the child's output
  // would never reach end of file.
  if (pipe_out) {
    close(pout[1]);
    c.out = pout[0];
  }
  return c;
}

// Reaps the child, trying again when a signal interrupts the wait. The result is the raw wait
// status, to be taken apart with WIFEXITED and WEXITSTATUS.
int wait_child(pid_t pid) {
  int status = 0;
  while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  return status;
}

// Wall time of a whole child run, fork to exit; nullopt when it did not
// exit with status 0.
std::optional<double> time_process(const std::vector<std::string>& argv) {
  const double t0 = now_s();
  const Child c = spawn(argv, false, false);
  if (c.pid < 0) return std::nullopt;
  const int status = wait_child(c.pid);
  const double t = now_s() - t0;
  // A run that failed is no sample, however long it took. This also drops a program that could not
  // be executed, which ends with 127.
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return std::nullopt;
  return t;
}

// The median of `runs` child runs in seconds, one after the other. The first failure ends the
// series, and `why` is written only then.
std::optional<double> median_process(const std::vector<std::string>& argv, int runs, std::string& why) {
  std::vector<double> t;
  for (int i = 0; i < runs; ++i) {
    auto r = time_process(argv);
    if (!r) {
      why = argv[0] + " " + (argv.size() > 1 ? argv[1] : "") + " did not exit with status 0";
      return std::nullopt;
    }
    t.push_back(*r);
  }
  return median(t);
}

// One in-process run of a bench guest in the model, console discarded;
// the wall time of Machine::run alone (the engine is pooled, so only the
// first Machine of the process pays its set-up, and that one is a warm-up).
std::optional<double> time_model(const std::vector<uint8_t>& elf, const std::vector<std::string>& argv,
                                 std::string& why) {
  Options o;
  o.argv = argv;
  o.quiet = true;
  o.console.output_fd = -1;
  o.console.capture = false;
  // Built anew for each run, so no guest state carries over. Building it and loading the image
  // stay outside the timed stretch.
  Machine m(o);
  // load reports a problem as text; an empty string means success.
  if (std::string e = m.load(elf); !e.empty()) {
    why = "model refused the guest: " + e;
    return std::nullopt;
  }
  const double t0 = now_s();
  const RunResult r = m.run();
  const double t = now_s() - t0;
  // A guest that stopped early or failed did not do the work being timed, so its time is thrown
  // away.
  if (r.stop != Stop::kExit || r.status != 0) {
    why = "guest " + argv[0] + " did not exit with status 0 in the model: " + r.message;
    return std::nullopt;
  }
  return t;
}

// The in-process counterpart of median_process; time_model supplies the reason when a run fails.
std::optional<double> median_model(const std::vector<uint8_t>& elf, const std::vector<std::string>& argv, int runs,
                                   std::string& why) {
  std::vector<double> t;
  for (int i = 0; i < runs; ++i) {
    auto r = time_model(elf, argv, why);
    if (!r) return std::nullopt;
    t.push_back(*r);
  }
  return median(t);
}

// ---------------------------------------------------------------- shell runs

struct ShellRun {
  // What one scripted run leaves behind. When the image does not load, the stop is kError and both
  // the output and the trace are empty.
  RunResult result;
  std::string out;
  std::vector<TraceRecord> trace;
};

// Runs the shell in the model with `lines` as its whole input. Each string must carry its own
// newline and becomes a chunk of its own, because line_span recognises a command by the length of
// the read that delivered it. The captured output and the trace are what the figures are computed
// from.
ShellRun run_shell(const std::vector<uint8_t>& elf, const std::vector<std::string>& lines, DetOptions det = {}) {
  Options o;
  o.quiet = true;
  o.keep_trace = true;
  // A bound on the run, so that a shell caught in a loop still comes back.
  o.max_insns = 4'000'000'000;
  o.console.capture = true;
  o.console.output_fd = -1;
  o.console.input_fd = -1;
  for (const std::string& l : lines) o.console.script.push_back(InputChunk::data(l));
  o.det = std::move(det);
  ShellRun r;
  Machine m(o);
  if (std::string e = m.load(elf); !e.empty()) {
    r.result = {Stop::kError, 0, "load: " + e};
    return r;
  }
  r.result = m.run();
  r.out = m.console().output();
  r.trace = m.trace();
  return r;
}

// An unknown name gives the largest 64-bit value instead of following a null pointer.
uint64_t call_num(const char* name) {
  const CallInfo* c = call_by_name(name);
  return c ? c->num : ~uint64_t{0};
}

// x[0] holds the first argument, the descriptor, so reads of opened files do not count as waiting
// for a command.
bool is_console_read(const TraceRecord& r) { return r.num == call_num("read") && r.x[0] == 0; }

// Index of the first read of descriptor 0 at or after `from`, or npos.
size_t next_console_read(const std::vector<TraceRecord>& t, size_t from) {
  // A start past the end is allowed and gives npos.
  for (size_t i = from; i < t.size(); ++i)
    if (is_console_read(t[i])) return i;
  return std::string::npos;
}

// The span of one command line: from the read that delivered it (the
// first console read returning `len` bytes) to the next console read.
struct LineSpan {
  // Both are indexes into the trace, npos when not found. insns is meaningful only when both are
  // set, so callers test `next` before using it.
  size_t first = std::string::npos, next = std::string::npos;
  uint64_t insns = 0;
};

// Finds the line by its byte count alone, newline included: 5 for "help\n", 9 for "detbench\n".
// That is unambiguous because these runs send a single line. Counts are taken before each trap, so
// with 180 at the first read and 900 at the next, the line cost 720.
LineSpan line_span(const std::vector<TraceRecord>& t, int64_t len) {
  LineSpan s;
  for (size_t i = 0; i < t.size(); ++i) {
    if (is_console_read(t[i]) && t[i].ret == len) {
      s.first = i;
      break;
    }
  }
  if (s.first == std::string::npos) return s;
  s.next = next_console_read(t, s.first + 1);
  if (s.next != std::string::npos) s.insns = t[s.next].insns - t[s.first].insns;
  return s;
}

// Returns an empty string when the run can be used, otherwise a text for the figure's note. A null
// `expect` skips the output test. The stop reason is checked first, since output from a run that
// broke off proves little.
std::string run_problem(const ShellRun& r, const char* expect) {
  if (r.result.stop != Stop::kInputEnded)
    return "the shell did not end at the end of its input (stop " + std::to_string(static_cast<int>(r.result.stop)) +
           ": " + r.result.message + ")";
  if (expect && r.out.find(expect) == std::string::npos) return std::string("output lacks \"") + expect + "\"";
  return {};
}

// ---------------------------------------------------------------- figures

void fig_size(const std::string& path, std::vector<Figure>& figs) {
  Figure file{"1", "sh_elf_file_bytes", "size of build/sh.elf", "bytes"};
  file.op = GoalOp::kAtMost;
  file.goal = 16384;
  Figure load{"1b", "sh_elf_loaded_bytes", "loaded bytes of sh.elf (code, constants)", "bytes"};
  const auto img = read_file(path);
  if (!img) {
    file.note = load.note = "cannot read " + path;
  } else {
    // The file size counts even when the ELF check below refuses the image; only the second row
    // depends on that check.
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
  // Both rows are added whatever happened, so an unreadable file shows as NOT MEASURED instead of
  // vanishing.
  figs.push_back(file);
  figs.push_back(load);
}

void fig_startup_insns(const std::vector<uint8_t>& elf, std::vector<Figure>& figs) {
  Figure f{"2", "shell_start_insns", "insns _start to first read of fd 0", "insns"};
  f.op = GoalOp::kAtMost;
  f.goal = 200;
  // No input is given: the shell runs up to its first read, and the rest of the run does not
  // matter here.
  const ShellRun r = run_shell(elf, {});
  const size_t i = next_console_read(r.trace, 0);
  if (i == std::string::npos) {
    f.note = "no read of descriptor 0 in the trace: " + r.result.message;
  } else {
    // The record's count starts at the guest's first instruction, so no subtraction is needed, and
    // the read itself is not included.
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
  const ShellRun r = run_shell(elf, {"help\n"});
  const LineSpan s = line_span(r.trace, 5);
  // The expected text shows that the command really ran; a rejected line would also reach the next
  // read, with a count that means nothing.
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

// The script that makes every det_read deliver a full 64 records: all
// 4096 events ready at once.
DetOptions scripted(uint64_t (*latency)(uint32_t)) {
  // Takes a plain function pointer, so a lambda passed here must not capture anything. It is
  // called with the event's index, from 0 to kMaxBurst - 1.
  DetOptions d;
  for (uint32_t i = 0; i < DetPipeline::kMaxBurst; ++i) d.script.push_back({latency(i), 2});
  return d;
}

void fig_record_insns(const std::vector<uint8_t>& elf, std::vector<Figure>& figs) {
  Figure f{"4", "detbench_insns_per_record", "detbench read loop insns per record", "insns"};
  f.op = GoalOp::kAtMost;
  f.goal = 14;
  // Equal latencies make the events ready together; 4096 events then give 64 reads of 64 records.
  const ShellRun r = run_shell(elf, {"detbench\n"}, scripted([](uint32_t) -> uint64_t { return 1000; }));
  std::vector<const TraceRecord*> reads;
  for (const TraceRecord& t : r.trace)
    if (t.num == call_num("det_read")) reads.push_back(&t);
  if (std::string p = run_problem(r, "VEXO_DET_BENCH mode=det samples=4096 "); !p.empty()) {
    f.note = p;
  } else if (reads.size() < 3) {
    f.note = "fewer than 3 det_read calls";
  } else {
    // The loop between det_read k and k+1 walks the 64 records of read k;
    // after the last read the loop ends, so that span is not a loop span.
    uint64_t lo = ~uint64_t{0}, hi = 0;
    bool full = true;
    // Written as k + 1 < size so that nothing is subtracted from an unsigned size.
    for (size_t k = 0; k + 1 < reads.size(); ++k) {
      const uint64_t d = reads[k + 1]->insns - reads[k]->insns;
      lo = std::min(lo, d);
      hi = std::max(hi, d);
      // Looks at read k, not k + 1: the records it returned are the ones processed before the next
      // trap.
      full = full && reads[k]->ret == 64;
    }
    // The slowest span decides, not the average. A span of 832 instructions gives 13 per record,
    // and the goal of 14 allows 896. The divisor is fixed, so the note says so when some read
    // returned fewer than 64.
    f.value = static_cast<double>(hi) / 64.0;
    f.note = std::to_string(reads.size()) + " det_read calls" + (full ? " of 64 records each" : " (NOT all 64)") +
             "; " + std::to_string(lo) + (lo == hi ? "" : " to " + std::to_string(hi)) +
             " insns between two det_read traps, /64 (the trap's own share included)";
  }
  figs.push_back(f);
}

// Measures the whole command line, from the read that delivers it to the next console read, and
// splits the count into phases for the note. No goal is set, so the row is only reported.
void fig_detbench_insns(const std::vector<uint8_t>& elf, const char* id, const char* name, const char* title,
                        DetOptions det, const char* how, std::vector<Figure>& figs) {
  Figure f{id, name, title, "insns"};
  const ShellRun r = run_shell(elf, {"detbench\n"}, std::move(det));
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
    // Without any det_read the search starts at its own end, so `write` stays npos and the
    // breakdown below is left out.
    for (size_t i = last == std::string::npos ? s.next : last + 1; i < s.next; ++i) {
      if (r.trace[i].num == call_num("write")) {
        write = i;
        break;
      }
    }
    const size_t marker = r.out.find("VEXO_DET_BENCH");
    // Cuts out the marker line without its newline. Should the newline be missing, the length
    // becomes huge and substr stops at the end of the text.
    const std::string line = marker == std::string::npos ? "" : r.out.substr(marker, r.out.find('\n', marker) - marker);
    f.note = std::string(how) + ": " + line;
    if (first != std::string::npos && write != std::string::npos) {
      const auto& t = r.trace;
      // The four parts share their end points, so they add up to the value. Counts of 100, 300,
      // 1300, 5300 and 6100 give 200, 1000, 4000 and 800, together 6000.
      f.note += "; set-up " + std::to_string(t[first].insns - t[s.first].insns) + ", read loop " +
                std::to_string(t[last].insns - t[first].insns) + " (" + std::to_string(reads) + " det_read, " +
                std::to_string(empty) + " empty), last records+sort+percentiles " +
                std::to_string(t[write].insns - t[last].insns) + ", output " +
                std::to_string(t[s.next].insns - t[write].insns) + " (" + std::to_string(s.next - write) + " writes)";
    }
  }
  figs.push_back(f);
}

// Times the real tool as a separate process, because its start-up is the thing measured. The clock
// stops when the prompt has arrived through the pipe; the shutdown after it is not counted.
void fig_model_startup(const std::string& sim, const std::string& shell, const std::string& qemu,
                       const std::string& hello, int runs, std::vector<Figure>& figs) {
  Figure f{"6", "model_start_to_prompt_ms", "model: process start to first prompt", "ms"};
  f.op = GoalOp::kAtMost;
  f.goal = 250;
  f.anchor_what = "qemu-aarch64 running a static hello, fork to exit";
  std::vector<double> t;
  const std::string banner = "SHELL_SPAWN_OK\nVEXO_ABI_SHELL_OK\n# ";
  for (int i = 0; i < runs; ++i) {
    const double t0 = now_s();
    // Standard input is a pipe held open, so the shell waits at its prompt instead of meeting the
    // end of its input.
    Child c = spawn({sim, shell}, true, true);
    if (c.pid < 0) {
      f.note = "cannot start " + sim;
      break;
    }
    std::string out;
    char buf[256];
    // A pipe may deliver the text in pieces, so reading goes on until it is long enough and ends
    // in the prompt. The length test comes first and also keeps size() - 2 from wrapping below
    // zero.
    while (out.size() < banner.size() || out.compare(out.size() - 2, 2, "# ") != 0) {
      const ssize_t n = read(c.out, buf, sizeof buf);
      if (n < 0 && errno == EINTR) continue;
      // End of file or an error before the prompt; the comparison with the banner below then
      // reports what did arrive.
      if (n <= 0) break;
      out.append(buf, static_cast<size_t>(n));
    }
    const double dt = now_s() - t0;
    close(c.in);  // end of input: the model powers off
    // Reads off whatever is still written, so the child cannot block on a full pipe and keep
    // wait_child from returning.
    while (read(c.out, buf, sizeof buf) > 0) {
    }
    close(c.out);
    wait_child(c.pid);
    // The whole text must match, so a model that prints something else first is not timed. One
    // mismatch also discards the samples taken before it.
    if (out != banner) {
      f.note = "the model's output before the first prompt was not the banner: " + out;
      t.clear();
      break;
    }
    t.push_back(dt * 1e3);
  }
  if (!t.empty()) {
    f.value = median(t);
    f.note =
        "median of " + std::to_string(runs) + " runs of `vexo-sim sh.elf` (its demo tree included), fork to \"# \"";
  }
  if (qemu.empty()) {
    f.note += "; anchor not measured: qemu-aarch64 not found";
  } else {
    std::string why;
    if (auto a = median_process({qemu, hello}, runs, why)) {
      f.anchor = *a * 1e3;
      if (f.value) f.ratio = *f.value / *f.anchor;
    } else {
      f.note += "; anchor not measured: " + why;
    }
  }
  figs.push_back(f);
}

// One timed measurement, run again and again.
using Timer = std::function<std::optional<double>(std::string& why)>;

// Runs the timers in turn, `runs` rounds of each, so that a change in the
// machine's load falls on all of them alike; the median of each, or
// nullopt (with `why`) when any run failed.
std::optional<std::vector<double>> interleaved(const std::vector<Timer>& timers, int runs, std::string& why) {
  std::vector<std::vector<double>> t(timers.size());
  for (int r = 0; r < runs; ++r) {
    // With four timers the order is 1 2 3 4, 1 2 3 4 and so on, not all runs of one timer in a
    // row. Result i belongs to timer i, which time_pair relies on.
    for (size_t i = 0; i < timers.size(); ++i) {
      auto v = timers[i](why);
      if (!v) return std::nullopt;
      t[i].push_back(*v);
    }
  }
  std::vector<double> out;
  for (const auto& v : t) out.push_back(median(v));
  return out;
}

// Holds the image by reference to save a copy, so the vector must outlive the timer; the arguments
// are copied.
Timer model_timer(const std::vector<uint8_t>& elf, std::vector<std::string> argv) {
  return [&elf, argv](std::string& why) { return time_model(elf, argv, why); };
}

// argv needs at least two entries, since the failure text reads argv[1]. The list is copied into
// the timer.
Timer process_timer(std::vector<std::string> argv) {
  return [argv](std::string& why) -> std::optional<double> {
    auto t = time_process(argv);
    if (!t) why = argv[0] + " " + argv[1] + " did not exit with status 0";
    return t;
  };
}

// The model's timers and, when qemu-aarch64 is there, the anchor's, run
// interleaved; fills `model` and `anchor` with their medians.
void time_pair(const Timer& model_n, const Timer& model_0, const std::string& qemu, const std::string& linux_elf,
               const std::string& n, const std::string& zero, int runs, Figure& f,
               std::optional<std::vector<double>>& model, std::optional<std::vector<double>>& anchor) {
  // The order is fixed, as the results are picked by position below: the model's long and short
  // run, then the same pair for qemu.
  std::vector<Timer> timers{model_n, model_0};
  if (!qemu.empty()) {
    timers.push_back(process_timer({qemu, linux_elf, n}));
    timers.push_back(process_timer({qemu, linux_elf, zero}));
  }
  std::string why;
  auto t = interleaved(timers, runs, why);
  // One failing run on either side leaves both results empty, and the note gives the reason.
  // Callers therefore test `model` before using it.
  if (!t) {
    f.note = "not measured: " + why;
    return;
  }
  model = std::vector<double>{(*t)[0], (*t)[1]};
  if (!qemu.empty()) anchor = std::vector<double>{(*t)[2], (*t)[3]};
}

void fig_trap(const std::vector<uint8_t>& writes_vexo, const std::string& writes_linux, const std::string& qemu,
              int runs, std::vector<Figure>& figs) {
  Figure f{"7", "model_trap_ns", "model: one trap (1-byte write, discarded)", "ns"};
  f.op = GoalOp::kAtMost;
  f.goal = 1.0;
  f.goal_on_ratio = true;
  f.anchor_what = "qemu-aarch64, the same loop, write(2) to /dev/null";
  constexpr uint64_t kWrites = 1'000'000;
  const std::string n = std::to_string(kWrites);
  // The difference between N writes and none leaves the loop alone: the
  // start-up and the translation are in both runs.
  std::optional<std::vector<double>> m, q;
  time_pair(model_timer(writes_vexo, {"writes", n}), model_timer(writes_vexo, {"writes", "0"}), qemu, writes_linux, n,
            "0", runs, f, m, q);
  if (!m) {
    figs.push_back(f);
    return;
  }
  // Seconds turned into nanoseconds per write: 0.25 s with the writes and 0.05 s without leave 0.2
  // s for a million, or 200 ns each.
  f.value = ((*m)[0] - (*m)[1]) / kWrites * 1e9;
  f.note = "median of " + std::to_string(runs) + " interleaved runs, (t(" + n + " writes) - t(0)) / " + n +
           "; model in-process, console discarded";
  if (q) {
    f.anchor = ((*q)[0] - (*q)[1]) / kWrites * 1e9;
    // Model time over qemu time, so smaller is better and 1.0 means equal speed.
    f.ratio = *f.value / *f.anchor;
  } else {
    f.note += "; anchor not measured: qemu-aarch64 not found";
  }
  figs.push_back(f);
}

void fig_sort(const std::vector<uint8_t>& sort_vexo, const std::string& sort_linux, const std::string& qemu, int runs,
              std::vector<Figure>& figs) {
  Figure f{"8", "model_sort_round_ms", "model: store-heavy guest (sort 4096)", "ms/round"};
  f.op = GoalOp::kAtLeast;
  f.goal = 0.8;
  f.goal_on_ratio = true;
  f.anchor_what = "qemu-aarch64, the same sort guest; ratio is speed, anchor time / model time";
  std::string why;
  // A short trial of single-round runs, used only to choose the number of rounds.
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
  if (!m) {
    figs.push_back(f);
    return;
  }
  // The one-round run is subtracted, so rounds - 1 rounds remain; the 1e3 turns seconds into
  // milliseconds.
  const double per = 1e3 / static_cast<double>(rounds - 1);
  f.value = ((*m)[0] - (*m)[1]) * per;
  f.note = "median of " + std::to_string(runs) + " interleaved runs, (t(" + k + " rounds) - t(1)) / " +
           std::to_string(rounds - 1) + "; model in-process " + number((*m)[0] * 1e3) + " ms for " + k + " rounds";
  if (q) {
    f.anchor = ((*q)[0] - (*q)[1]) * per;
    // The other way round than in fig_trap: a speed, where larger is better. With qemu at 4 ms and
    // the model at 5 ms per round it is 0.8, which just meets the goal.
    f.ratio = *f.anchor / *f.value;
    f.note += ", qemu " + number((*q)[0] * 1e3) + " ms";
  } else {
    f.note += "; anchor not measured: qemu-aarch64 not found";
  }
  figs.push_back(f);
}

void fig_tests(const std::string& root, const std::string& log, std::vector<Figure>& figs) {
  Figure f{"9", "make_test_2cores_s", "whole `make test` (JOBS=2) on 2 CPUs", "s"};
  f.op = GoalOp::kAtMost;
  f.goal = 30;
  const std::string make = find_in_path("make");
  if (make.empty()) {
    f.note = "make not found";
    figs.push_back(f);
    return;
  }
  // Everything is built by the warm-up run of the bench target, so this is
  // the time a developer waits for the suites, the sanitizer suites and the
  // fuzz smoke runs.
  const long ncpu = sysconf(_SC_NPROCESSORS_ONLN);
  // With one or two CPUs there is nothing to restrict. An unknown CPU count, -1, leaves the run
  // unpinned too.
  const int pin = ncpu > 2 ? 2 : 0;
  const double t0 = now_s();
  const Child c = spawn({make, "-s", "--no-print-directory", "test", "JOBS=2"}, false, false, root, log, pin);
  // When no process could be started, -1 stands in for the wait status; it does not decode as a
  // normal exit, so the run counts as failed.
  const int status = c.pid < 0 ? -1 : wait_child(c.pid);
  const double t = now_s() - t0;
  f.value = t;
  f.note = "one run of make test JOBS=2 in " + root + (pin ? ", pinned to CPUs 0-1" : "") +
           ": the suites, the suites under ASan/UBSan, the fuzz smoke runs (log: " + log + ")";
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    // A failing suite is no measure of the passing one.
    f.note = "TESTS FAILED, so the time does not count: " + f.note;
    // Without a value the row shows NOT MEASURED; the elapsed time is kept in the note alone.
    f.value.reset();
    f.note += "; took " + number(t) + " s";
  }
  figs.push_back(f);
}

}  // namespace

// Checks the inputs, warms up the engine, measures the chosen groups and prints the table before
// writing the JSON file. A missed goal does not change the exit status, which is 0 once the
// figures are written; missing files, a failed warm-up or an unwritable JSON file give 1.
int main(int argc, char** argv) {
  CLI::App app{"vexo-bench: the shell's and the kernel model's performance figures", "vexo-bench"};
  std::string src = VEXO_SOURCE_DIR;
  // These defaults are formed before the options are read, so --root moves the place where make
  // test runs but not these paths.
  std::string shell = src + "/build/sh.elf", sim = src + "/build/vexo-sim", guests = src + "/build/bench",
              json = src + "/build/bench.json", qemu;
  int runs = 9;
  std::vector<std::string> only;
  app.add_option("--shell", shell, "the shell's ELF")->capture_default_str();
  app.add_option("--sim", sim, "the vexo-sim tool")->capture_default_str();
  app.add_option("--guests", guests, "directory of the built bench guests")->capture_default_str();
  app.add_option("--json", json, "where the figures go")->capture_default_str();
  app.add_option("--root", src, "the source tree, where `make test` runs")->capture_default_str();
  app.add_option("--qemu", qemu, "qemu-aarch64 (default: found in PATH)");
  app.add_option("--runs", runs, "timed runs per median (at least 5)")
      ->check(CLI::Range(5, 101))
      ->capture_default_str();
  app.add_option("--only", only, "measure only these groups: shell, start, trap, sort, tests")
      ->check(CLI::IsMember({"shell", "start", "trap", "sort", "tests"}));
  CLI11_PARSE(app, argc, argv);

  // A path given with --qemu takes precedence over the search.
  if (qemu.empty()) qemu = find_in_path("qemu-aarch64");
  if (qemu.empty())
    std::fprintf(stderr, "vexo-bench: qemu-aarch64 not found (Debian's qemu-user): anchors not measured\n");

  const auto shell_img = read_file(shell);
  const auto writes_vexo = read_file(guests + "/writes.vexo.elf");
  const auto sort_vexo = read_file(guests + "/sort.vexo.elf");
  const auto hello_vexo = read_file(guests + "/hello.vexo.elf");
  // The four images are required even when --only leaves their group out. The guests for qemu are
  // not checked here; if one is missing, its run fails and the note says so.
  if (!shell_img || !writes_vexo || !sort_vexo || !hello_vexo) {
    std::fprintf(stderr, "vexo-bench: missing %s or the guests in %s; run make bench\n", shell.c_str(), guests.c_str());
    return 1;
  }

  // The first engine of a process pays a one-time set-up; pay it here.
  {
    std::string why;
    if (!time_model(*hello_vexo, {"hello"}, why)) {
      std::fprintf(stderr, "vexo-bench: %s\n", why.c_str());
      return 1;
    }
  }

  // Groups of figures, for a quicker look at one of them; all by default.
  auto want = [&only](const char* group) {
    // An empty list means that no choice was made and selects every group.
    return only.empty() || std::find(only.begin(), only.end(), group) != only.end();
  };
  std::vector<Figure> figs;
  if (want("shell")) {
    fig_size(shell, figs);
    fig_startup_insns(*shell_img, figs);
    fig_help_insns(*shell_img, figs);
    fig_record_insns(*shell_img, figs);
    fig_detbench_insns(*shell_img, "5a", "detbench_default_insns", "insns of `detbench`, default latencies", {},
                       "default det pipeline", figs);
    // Event i gets latency 100000 - i, so the samples arrive in strictly falling order.
    fig_detbench_insns(*shell_img, "5b", "detbench_descending_insns", "insns of `detbench`, descending latencies",
                       scripted([](uint32_t i) -> uint64_t { return 100000 - i; }),
                       "scripted latencies 100000 down to 95905 (the sort's worst case)", figs);
  }
  // Progress goes to standard error, which keeps standard output to the table and the closing
  // line.
  if (want("start") || want("trap") || want("sort"))
    std::fprintf(stderr, "vexo-bench: timing the model (median of %d runs)\n", runs);
  if (want("start")) fig_model_startup(sim, shell, qemu, guests + "/hello.linux.elf", runs, figs);
  if (want("trap")) fig_trap(*writes_vexo, guests + "/writes.linux.elf", qemu, runs, figs);
  if (want("sort")) fig_sort(*sort_vexo, guests + "/sort.linux.elf", qemu, runs, figs);
  if (want("tests")) {
    std::fprintf(stderr, "vexo-bench: timing the test suite\n");
    fig_tests(src, guests + "/make-test.log", figs);
  }

  print_table(figs);
  // The table is out by now, so a failure here does not lose the figures.
  if (!write_json(json, figs)) {
    std::fprintf(stderr, "vexo-bench: cannot write %s\n", json.c_str());
    return 1;
  }
  std::printf("figures written to %s\n", json.c_str());
  return 0;
}
