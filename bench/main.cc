// vexo-bench: the performance figures of the shell, of the kernel model
// and of its build.
//
// Shell figures are counts of retired guest instructions, taken from the
// model's trace (each record carries the count before its trap), so they
// are exact and the same on every machine. Model figures are wall times,
// the median of several runs, each set against an outside anchor measured
// in the same run: qemu-aarch64 running a guest built from the same source
// with Linux's call numbers. Build figures time make test in a fresh clone.
// The debugger's figures attach the bench's own client to the tool; the
// fuzzing figures run the instrumented tree's fuzz targets on every core;
// the coverage figures run the corpora and make coverage; the scaling
// figures run sessions of 10 to 100,000 commands.
// The table goes to standard output and the figures to a JSON file (see
// bench/README.md for its fields). --quick computes each figure once with
// small counts and judges no goal; SIGINT stops the run, keeping the
// groups of figures finished.
#include <unistd.h>

#include <CLI/CLI.hpp>
#include <algorithm>
#include <cstdio>
#include <string>
#include <vector>

#include "bench/figure.h"
#include "bench/figures.h"
#include "bench/json.h"
#include "bench/process.h"
#include "testing/shell.h"

using namespace vexo;
using namespace vexo::bench;

int main(int argc, char** argv) {
  CLI::App app{"vexo-bench: the shell's and the kernel model's performance figures", "vexo-bench"};
  std::string src = VEXO_SOURCE_DIR;
  std::string shell = src + "/build/sh.elf", sim = src + "/build/vexo-sim", guests = src + "/build/bench",
              json = src + "/build/bench.json", inst = src + "/build/inst", qemu;
  int runs = 9;
  int workers = static_cast<int>(sysconf(_SC_NPROCESSORS_ONLN));
  bool quick_run = false;
  std::vector<std::string> only;
  app.add_option("--shell", shell, "the shell's ELF")->capture_default_str();
  app.add_option("--sim", sim, "the vexo-sim tool")->capture_default_str();
  app.add_option("--guests", guests, "directory of the built bench guests")->capture_default_str();
  app.add_option("--json", json, "where the figures go")->capture_default_str();
  app.add_option("--root", src, "the source tree, where `make test` runs")->capture_default_str();
  app.add_option("--qemu", qemu, "qemu-aarch64 (default: found in PATH)");
  app.add_option("--inst", inst, "the instrumented tree, with the fuzz targets")->capture_default_str();
  auto* workers_opt = app.add_option("--fuzz-workers", workers, "fuzz workers at once (default: every core)")
                          ->check(CLI::Range(1, 1024))
                          ->capture_default_str();
  app.add_option("--runs", runs, "timed runs per median (at least 5)")
      ->check(CLI::Range(5, 101))
      ->capture_default_str();
  app.add_flag("--quick", quick_run,
               "every figure once with small counts (one run each, two fuzz workers, make help in place of make "
               "test, one session in place of make coverage), no goal judged; exits 1 when a figure cannot be "
               "computed");
  app.add_option("--only", only,
                 "measure only these groups: shell, start, trap, sort, scaling, debug, fuzz, coverage, tests")
      ->check(CLI::IsMember({"shell", "start", "trap", "sort", "scaling", "debug", "fuzz", "coverage", "tests"}));
  CLI11_PARSE(app, argc, argv);
  install_interrupt_handler();
  set_quick(quick_run);
  if (quick_run) {
    runs = 1;
    if (workers_opt->count() == 0) workers = std::min(workers, 2);
  }

  if (qemu.empty()) qemu = find_in_path("qemu-aarch64");
  if (qemu.empty())
    std::fprintf(stderr, "vexo-bench: qemu-aarch64 not found (Debian's qemu-user): anchors not measured\n");

  const auto shell_img = test::read_bytes(shell);
  const auto sort_vexo = test::read_bytes(guests + "/sort.vexo.elf");
  const auto hello_vexo = test::read_bytes(guests + "/hello.vexo.elf");
  bool guests_there = shell_img && sort_vexo && hello_vexo;
  for (const char* g : {"writes", "calls", "prompt", "sort", "hello"})
    for (const char* form : {"vexo", "linux"})
      guests_there = guests_there && access((guests + "/" + g + "." + form + ".elf").c_str(), R_OK) == 0;
  if (!guests_there) {
    std::fprintf(stderr, "vexo-bench: missing %s or the guests in %s; run make bench\n", shell.c_str(), guests.c_str());
    return 1;
  }

  std::vector<Figure> figs;
  // The figures done so far, written when SIGINT stops the run: a group cut
  // short keeps none of its figures (they would be of a run stopped
  // half-way).
  auto stopped = [&](size_t keep) {
    if (figs.size() > keep) figs.erase(figs.begin() + static_cast<std::ptrdiff_t>(keep), figs.end());
    std::fprintf(stderr, "vexo-bench: stopped by SIGINT\n");
    // A run stopped before its first figure leaves the last run's file as
    // it was.
    if (figs.empty()) {
      std::printf("no figure done before SIGINT; %s left as it was\n", json.c_str());
      return 130;
    }
    print_table(figs);
    print_scaling_table(figs);
    if (!write_json(json, figs))
      std::fprintf(stderr, "vexo-bench: cannot write %s\n", json.c_str());
    else
      std::printf("%zu figures done before SIGINT written to %s\n", figs.size(), json.c_str());
    return 130;
  };
  size_t kept = 0;
  try {
    // The first engine of a process pays a one-time set-up; pay it here.
    {
      std::string why;
      if (!time_model(*hello_vexo, {"hello"}, why)) {
        std::fprintf(stderr, "vexo-bench: %s\n", why.c_str());
        return 1;
      }
    }

    // Groups of figures, for a quicker look at one of them; all by default.
    // Each group's figures count once it has ended with no SIGINT.
    auto want = [&only](const char* group) {
      return only.empty() || std::find(only.begin(), only.end(), group) != only.end();
    };
    auto group = [&](const char* name, auto&& measure) {
      if (!want(name)) return;
      check_interrupt();
      measure();
      check_interrupt();
      kept = figs.size();
    };
    if (quick_run) std::fprintf(stderr, "vexo-bench: quick: every figure once, small counts, goals not judged\n");
    group("shell", [&] {
      fig_size(shell, figs);
      fig_startup_insns(*shell_img, figs);
      fig_help_insns(*shell_img, figs);
      fig_record_insns(*shell_img, figs);
      fig_record_insns_default(*shell_img, figs);
      fig_detbench_insns(*shell_img, "5a", "detbench_default_insns", "insns of `detbench`, default latencies", {},
                         "default det pipeline", figs);
      fig_detbench_insns(*shell_img, "5b", "detbench_descending_insns", "insns of `detbench`, descending latencies",
                         scripted([](uint32_t i) -> uint64_t { return 100000 - i; }),
                         "scripted latencies 100000 down to 95905 (the sort's worst case)", figs);
      fig_restore(*shell_img, figs);
    });
    if (want("start") || want("trap") || want("sort"))
      std::fprintf(stderr, "vexo-bench: timing the model (median of %d runs)\n", runs);
    group("start", [&] {
      fig_model_startup(sim, shell, qemu, guests + "/prompt.linux.elf", runs, figs);
      fig_session_engines(sim, shell, runs, figs);
    });
    group("trap", [&] { fig_trap(sim, guests, qemu, runs, figs); });
    group("sort", [&] { fig_sort(*sort_vexo, guests + "/sort.linux.elf", qemu, runs, figs); });
    group("scaling", [&] {
      std::fprintf(stderr, "vexo-bench: sessions of %s commands, plain, --record, --trace, on CPU %d\n",
                   quick_run ? "10 and 100" : "10 to 100,000", bench_cpu());
      fig_scaling(sim, shell, figs);
    });
    group("debug", [&] {
      std::fprintf(stderr, "vexo-bench: the debugger and the record (median of %d runs)\n", runs);
      fig_debug_speed(sim, guests + "/sort.vexo.elf", *sort_vexo, runs, figs);
      fig_record_size(sim, shell, figs);
      fig_reverse(sim, guests + "/sort.vexo.elf", *sort_vexo, runs, figs);
    });
    const std::string debug_elf = shell.substr(0, shell.rfind('/') + 1) + "sh.debug.elf";
    group("fuzz", [&] {
      std::fprintf(stderr, "vexo-bench: the fuzz targets on %d workers at once\n", workers);
      fig_fuzz_rates(inst, src, guests + "/fuzz", workers, figs);
    });
    group("coverage", [&] {
      std::fprintf(stderr, "vexo-bench: guest coverage of the fuzz corpora, then %s\n",
                   quick_run ? "one session (quick)" : "make coverage");
      fig_corpus_coverage(inst, src, debug_elf, guests + "/corpus-coverage", figs);
      fig_suite_coverage(src, guests, sim, shell, debug_elf, figs);
    });
    group("tests", [&] {
      std::fprintf(stderr, "vexo-bench: timing make %s in a fresh clone, on two CPUs\n", quick_run ? "help" : "test");
      fig_make_test(src, guests, figs);
    });
  } catch (const Interrupted&) {
    return stopped(kept);
  }

  const int unmeasured = print_table(figs);
  print_scaling_table(figs);
  if (!write_json(json, figs)) {
    std::fprintf(stderr, "vexo-bench: cannot write %s\n", json.c_str());
    return 1;
  }
  std::printf("figures written to %s\n", json.c_str());
  if (interrupted()) return stopped(kept);
  if (quick_run && unmeasured > 0) {
    std::fprintf(stderr, "vexo-bench: quick: %d figures could not be computed\n", unmeasured);
    return 1;
  }
  return 0;
}
