// The figures of bench/README.md, each appended to `figs` as a row: the
// shell's instruction counts, the model's wall times against their
// anchors, and the build's own times.
#pragma once
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "bench/figure.h"
#include "sim/kernel/machine.h"

namespace vexo::bench {

// One in-process run of a bench guest in the model to its exit with 0,
// console discarded: the wall time of Machine::run alone (the engine is
// pooled, so only the first Machine of the process pays its set-up, and
// that one is a warm-up) and the instructions it retired; nullopt with
// `why` when it does not exit with 0.
struct GuestRun {
  double seconds = 0;
  uint64_t insns = 0;
};
std::optional<GuestRun> run_guest(const std::vector<uint8_t>& elf, const std::vector<std::string>& argv,
                                  std::string& why);
// The wall time of run_guest.
std::optional<double> time_model(const std::vector<uint8_t>& elf, const std::vector<std::string>& argv,
                                 std::string& why);

// One timed measurement, run again and again: seconds, or nullopt with
// the reason in `why`.
using Timer = std::function<std::optional<double>(std::string& why)>;
// Runs the timers in turn, `runs` rounds of each, so that a change in the
// machine's load falls on all of them alike; the median of each, or
// nullopt (with `why`) when any run failed.
std::optional<std::vector<double>> interleaved(const std::vector<Timer>& timers, int runs, std::string& why);
// A whole child process, fork to exit; it must exit with status 0.
Timer process_timer(std::vector<std::string> argv);

// The script that makes every det_read deliver a full 64 records: all
// 4096 events ready at once, with the latencies latency(i).
DetOptions scripted(uint64_t (*latency)(uint32_t));

// vexo-bench-rss beside the driver (bench/peak_rss.cc): the parent whose
// wait4 gives a child's peak resident set; "" with `why` when missing.
std::string rss_helper(std::string& why);

// The command session of figures 6e, 11c and 13: `lines` command lines,
// a cycle of kSessionCycleLines on the demo tree (help, uname, ls in four
// forms, cd, pwd, cat of three files, less of the README for two pages,
// mkdir, detstat, detmode, detburst, detreset, abimem, abiiso, a mistyped
// echo), the pager's answers after each `less`, then `shutdown`. Each
// cycle's mkdir makes /tmp/dI (line I), so a long session's `ls /tmp`
// grows; `nested` makes them in /tmp/s instead (the first cycle makes it),
// so that every cycle's work is the same however long the session.
constexpr size_t kSessionCycleLines = 25;
std::string session_input(size_t lines, bool nested = false);

// One whole session of `argv` as a child process, fork to exit: `input`
// written into its standard input as it reads it, its output drained and
// its prompts ("# ") counted; pinned to `cpu` unless it is -1; with
// `peak`, run under vexo-bench-rss for its peak resident set (KiB). It
// must exit with status 0; nullopt with `why` otherwise.
struct SessionRun {
  double seconds = 0;
  size_t prompts = 0;
  long peak_kib = 0;
};
std::optional<SessionRun> run_session(const std::vector<std::string>& argv, const std::string& input, int cpu,
                                      bool peak, std::string& why);

// Figure 6e: a 100-command session on the default engine against the same
// on `--engine unicorn`, one CPU, alternated pairs. Figures 13a to 13g and
// the scaling table: sessions of 10 to 100,000 commands, plain, with
// --record and with --trace; and the table, from the detail rows.
void fig_session_engines(const std::string& sim, const std::string& shell, int runs, std::vector<Figure>& figs);
void fig_scaling(const std::string& sim, const std::string& shell, std::vector<Figure>& figs);
void print_scaling_table(const std::vector<Figure>& figs);

// Shell figures (1 to 5).
void fig_size(const std::string& path, std::vector<Figure>& figs);
void fig_startup_insns(const std::vector<uint8_t>& elf, std::vector<Figure>& figs);
void fig_help_insns(const std::vector<uint8_t>& elf, std::vector<Figure>& figs);
void fig_record_insns(const std::vector<uint8_t>& elf, std::vector<Figure>& figs);
void fig_record_insns_default(const std::vector<uint8_t>& elf, std::vector<Figure>& figs);
void fig_detbench_insns(const std::vector<uint8_t>& elf, const char* id, const char* name, const char* title,
                        DetOptions det, const char* how, std::vector<Figure>& figs);

// Model figures (6 to 8). `prompt` is the qemu guest of figure 6,
// `guests` the directory of the bench guests.
void fig_model_startup(const std::string& sim, const std::string& shell, const std::string& qemu,
                       const std::string& prompt, int runs, std::vector<Figure>& figs);
void fig_trap(const std::string& sim, const std::string& guests, const std::string& qemu, int runs,
              std::vector<Figure>& figs);
void fig_sort(const std::vector<uint8_t>& sort_vexo, const std::string& sort_linux, const std::string& qemu, int runs,
              std::vector<Figure>& figs);

// Figure 10: one fuzz input (a line at the first prompt) on a machine
// restored from its snapshot there, against a fresh machine that loads
// the shell and starts it; the model alone, without libFuzzer or the
// sanitizers (their rates are in fuzz/README.md).
void fig_restore(const std::vector<uint8_t>& shell, std::vector<Figure>& figs);

// Debugger and record figures (11a to 11e), bench/debug_figures.cc: the
// sort guest's speed under `vexo-sim --gdb` with the bench's client
// attached and under --record, each against the same run without, side by
// side; the record of a 1,000-command session; reverse-stepi with 100
// million instructions of history and reverse-continue across 10 million.
void fig_debug_speed(const std::string& sim, const std::string& sort_path, const std::vector<uint8_t>& sort_img,
                     int runs, std::vector<Figure>& figs);
void fig_record_size(const std::string& sim, const std::string& shell, std::vector<Figure>& figs);
void fig_reverse(const std::string& sim, const std::string& sort_path, const std::vector<uint8_t>& sort_img, int runs,
                 std::vector<Figure>& figs);

// Fuzzing and coverage figures (12a to 12f), bench/fuzz_figures.cc: the
// instrumented tree's (`inst`) console and kernel targets on `workers`
// workers at once, logs to `logs`; the guest coverage of their committed
// corpora, mapped through `debug_elf`, the work in `out`; make coverage's
// totals, run in `root`.
void fig_fuzz_rates(const std::string& inst, const std::string& root, const std::string& logs, int workers,
                    std::vector<Figure>& figs);
void fig_corpus_coverage(const std::string& inst, const std::string& root, const std::string& debug_elf,
                         const std::string& out, std::vector<Figure>& figs);
// Quick mode: one session of the tool (`sim`, `shell`) in place of the
// suites, mapped through `debug_elf`.
void fig_suite_coverage(const std::string& root, const std::string& logs, const std::string& sim,
                        const std::string& shell, const std::string& debug_elf, std::vector<Figure>& figs);

// Build figures (9a, 9b): make test in a fresh clone of `root` at HEAD, on
// two CPUs, then again with nothing changed; logs go to `logs`.
void fig_make_test(const std::string& root, const std::string& logs, std::vector<Figure>& figs);

}  // namespace vexo::bench
