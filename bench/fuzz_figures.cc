// The fuzzing and coverage figures (12a to 12f): the console and kernel
// targets' inputs a second per worker with every core busy, read from
// libFuzzer's final statistics; the guest coverage that the committed
// corpora of those two targets reach on their own; and make coverage's
// totals for the suites. The targets are the instrumented tree's (clang,
// ASan, UBSan, libFuzzer), run as make fuzz runs them.
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>

#include "bench/figures.h"
#include "bench/process.h"

namespace vexo::bench {

namespace {

namespace fs = std::filesystem;

std::string slurp(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  std::ostringstream s;
  s << f.rdbuf();
  return s.str();
}

// The number after `key` in `text` ("stat::x: 12" or "\"x\": 12.5"), if
// there is one.
std::optional<double> number_after(const std::string& text, const std::string& key) {
  const size_t at = text.find(key);
  if (at == std::string::npos) return std::nullopt;
  const char* p = text.c_str() + at + key.size();
  char* end = nullptr;
  const double v = std::strtod(p, &end);
  if (end == p) return std::nullopt;
  return v;
}

// Where the targets' host trees go, as the Makefile's FUZZ_TMPDIR: memory
// where there is a tmpfs (each rmdir on this disk waits for the device).
std::string fuzz_tmpdir() { return fs::is_directory("/dev/shm") ? "/dev/shm" : "/tmp"; }

// A temporary directory, removed with its contents.
struct TempDir {
  explicit TempDir(const std::string& parent) {
    std::string templ = parent + "/vexo-bench-XXXXXX";
    std::vector<char> buf(templ.begin(), templ.end());
    buf.push_back('\0');
    if (mkdtemp(buf.data())) path = buf.data();
  }
  ~TempDir() {
    std::error_code ec;
    if (!path.empty()) fs::remove_all(path, ec);
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  std::string path;
};

struct Target {
  const char* name;
  const char* id;
  const char* title;
  double goal;
  int runs;     // inputs per worker, the seeds' first run included
  int max_len;  // as the Makefile's MAX_LEN_<target>
};

// Enough inputs for a worker to run about ten seconds at the rates of
// fuzz/README.md, so that its start-up (the machine built, the shell run to
// its first prompt, the seeds read) is a small part of it.
const Target kTargets[] = {
    {"console", "12a", "fuzz_console inputs/s per worker, all cores", 3000, 8000, 4096},
    {"kernel", "12b", "fuzz_kernel inputs/s per worker, all cores", 1500, 1500, 8192},
};

// One worker's figures: its executed inputs from libFuzzer's final
// statistics, libFuzzer's own rate (whole seconds since its start), and the
// driver's wall time of the process.
struct Worker {
  pid_t pid = -1;
  double start = 0, end = 0;
  std::string log;
  int status = 0;
};

void fig_fuzz_rate(const Target& t, const std::string& inst, const std::string& root, const std::string& logs,
                   int workers, std::vector<Figure>& figs) {
  Figure f{t.id, std::string("fuzz_") + t.name + "_inputs_per_s_per_worker", t.title, "inputs/s"};
  f.op = GoalOp::kAtLeast;
  f.goal = t.goal;
  const std::string target = inst + "/fuzz_" + t.name, corpus = root + "/fuzz/corpus/" + t.name;
  const std::string env = find_in_path("env");
  if (access(target.c_str(), X_OK) != 0 || env.empty()) {
    f.note = "not measured: no " + target + " (make fuzz-build builds it)";
    figs.push_back(f);
    return;
  }
  const TempDir tmp(fuzz_tmpdir());
  if (tmp.path.empty()) {
    f.note = "not measured: no temporary directory in " + fuzz_tmpdir();
    figs.push_back(f);
    return;
  }
  std::error_code ec;
  fs::create_directories(logs, ec);
  std::vector<Worker> w(static_cast<size_t>(workers));
  for (size_t i = 0; i < w.size(); ++i) {
    // Each worker its own corpus to add to (the committed seeds stay as
    // they are), its own seed, its own artifacts.
    const std::string dir = tmp.path + "/" + std::to_string(i);
    fs::create_directories(dir + "/corpus", ec);
    w[i].log = logs + "/fuzz_" + t.name + "-" + std::to_string(i) + ".log";
    w[i].start = now_s();
    w[i].pid = spawn({env, "TMPDIR=" + tmp.path, "ASAN_OPTIONS=quarantine_size_mb=16", target,
                      "-runs=" + std::to_string(t.runs), "-seed=" + std::to_string(i + 1),
                      "-max_len=" + std::to_string(t.max_len), "-print_final_stats=1", "-artifact_prefix=" + dir + "/",
                      dir + "/corpus", corpus},
                     false, false, {}, w[i].log)
                   .pid;
  }
  // The workers end in any order; each one's end is taken as it comes.
  for (size_t left = w.size(); left > 0;) {
    int status = 0;
    const pid_t pid = waitpid(-1, &status, 0);
    if (pid < 0 && errno == EINTR) continue;
    if (pid < 0) break;
    for (Worker& x : w)
      if (x.pid == pid) {
        x.end = now_s();
        x.status = status;
        x.pid = -1;
        --left;
      }
  }
  std::vector<double> rates, own;
  double units = 0;
  for (size_t i = 0; i < w.size(); ++i) {
    const std::string log = slurp(w[i].log);
    const std::optional<double> n = number_after(log, "stat::number_of_executed_units:");
    const std::optional<double> r = number_after(log, "stat::average_exec_per_sec:");
    if (!WIFEXITED(w[i].status) || WEXITSTATUS(w[i].status) != 0 || !n || !r) {
      f.note = "not measured: worker " + std::to_string(i) +
               " failed or printed no final statistics (log: " + w[i].log + ")";
      figs.push_back(f);
      return;
    }
    units += *n;
    rates.push_back(*n / (w[i].end - w[i].start));
    own.push_back(*r);
  }
  double sum = 0, own_sum = 0;
  for (double r : rates) sum += r;
  for (double r : own) own_sum += r;
  f.value = sum / static_cast<double>(rates.size());
  double load = 0;
  std::ifstream("/proc/loadavg") >> load;
  f.note = std::to_string(workers) + " workers at once (every core), " + number(units) + " inputs in all, each `fuzz_" +
           t.name + " -runs=" + std::to_string(t.runs) + " -seed=I -max_len=" + std::to_string(t.max_len) +
           "` on its own new corpus and the committed fuzz/corpus/" + t.name + ", host trees in " + fuzz_tmpdir() +
           "; per worker: libFuzzer's executed inputs / the process's wall time, start-up included, mean " +
           number(f.value.value()) + " (slowest " + number(*std::min_element(rates.begin(), rates.end())) +
           ", fastest " + number(*std::max_element(rates.begin(), rates.end())) +
           "); libFuzzer's own average_exec_per_sec (whole seconds) mean " +
           number(own_sum / static_cast<double>(own.size())) + "; load average " + number(load) + " after; logs in " +
           logs;
  figs.push_back(f);
}

// The four numbers of a coverage summary (tools/coverage/report.py's
// summary.json), as lines and functions figures.
void coverage_figures(const std::string& summary, Figure& lines, Figure& funcs, const std::string& how) {
  const std::string s = slurp(summary);
  const std::optional<double> lp = number_after(s, "\"lines_percent\":"), lh = number_after(s, "\"lines_reached\":"),
                              lt = number_after(s, "\"lines_total\":"), fp = number_after(s, "\"functions_percent\":"),
                              fh = number_after(s, "\"functions_reached\":"),
                              ft = number_after(s, "\"functions_total\":");
  if (!lp || !lh || !lt || !fp || !fh || !ft) {
    lines.note = funcs.note = "not measured: no coverage summary in " + summary;
    return;
  }
  lines.value = *lp;
  funcs.value = *fp;
  lines.note =
      number(*lh) + " of " + number(*lt) + " lines of shell/, runtime/ and start/ with code in the built shell; " + how;
  funcs.note = number(*fh) + " of " + number(*ft) + " functions (inlined ones included); " + how;
}

}  // namespace

void fig_fuzz_rates(const std::string& inst, const std::string& root, const std::string& logs, int workers,
                    std::vector<Figure>& figs) {
  for (const Target& t : kTargets) fig_fuzz_rate(t, inst, root, logs, workers, figs);
}

void fig_corpus_coverage(const std::string& inst, const std::string& root, const std::string& debug_elf,
                         const std::string& out, std::vector<Figure>& figs) {
  Figure lines{"12c", "fuzz_corpora_shell_lines_percent", "shell lines the two fuzz corpora reach", "%"};
  Figure funcs{"12d", "fuzz_corpora_shell_functions_percent", "shell functions the two fuzz corpora reach", "%"};
  lines.op = GoalOp::kAtLeast;
  lines.goal = 90;
  auto done = [&] {
    figs.push_back(lines);
    figs.push_back(funcs);
  };
  const std::string env = find_in_path("env"), python = find_in_path("python3");
  std::error_code ec;
  fs::remove_all(out, ec);
  fs::create_directories(out + "/raw", ec);
  const TempDir tmp(fuzz_tmpdir());
  if (tmp.path.empty()) {
    lines.note = funcs.note = "not measured: no temporary directory in " + fuzz_tmpdir();
    return done();
  }
  // Each input of the committed seeds once (-runs=0), with the guest's
  // blocks recorded (VEXO_COVERAGE_DIR), as make coverage-fuzz does.
  for (const char* t : {"console", "kernel"}) {
    const std::string target = inst + "/fuzz_" + t;
    if (access(target.c_str(), X_OK) != 0 || env.empty()) {
      lines.note = funcs.note = "not measured: no " + target + " (make fuzz-build builds it)";
      return done();
    }
    const Child c = spawn({env, "TMPDIR=" + tmp.path, "VEXO_COVERAGE_DIR=" + out + "/raw",
                           "ASAN_OPTIONS=quarantine_size_mb=16", target, "-runs=0", root + "/fuzz/corpus/" + t},
                          false, false, {}, out + "/" + t + ".log");
    const int status = c.pid < 0 ? -1 : wait_child(c.pid);
    if (c.pid < 0 || !WIFEXITED(status) || WEXITSTATUS(status) != 0) {
      lines.note = funcs.note =
          std::string("not measured: fuzz_") + t + " failed on its corpus (log: " + out + "/" + t + ".log)";
      return done();
    }
  }
  const Child c = spawn(
      {python, root + "/tools/coverage/report.py", "--elf", debug_elf, "--raw", out + "/raw", "--out", out, "--root",
       root, "--no-html", "--goal-lines", "90", "--unreachable", root + "/tools/coverage/unreachable.txt"},
      false, false, {}, out + "/report.log");
  const int status = c.pid < 0 ? -1 : wait_child(c.pid);
  if (python.empty() || c.pid < 0 || !WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    lines.note = funcs.note = "not measured: tools/coverage/report.py failed (log: " + out + "/report.log)";
    return done();
  }
  coverage_figures(out + "/summary.json", lines, funcs,
                   "every input of the committed fuzz/corpus/console and fuzz/corpus/kernel run once by its target "
                   "(-runs=0) with VEXO_COVERAGE_DIR, mapped through sh.debug.elf by tools/coverage/report.py (" +
                       out + ")");
  done();
}

void fig_suite_coverage(const std::string& root, const std::string& logs, std::vector<Figure>& figs) {
  Figure lines{"12e", "suites_shell_lines_percent", "shell lines the suites reach (make coverage)", "%"};
  Figure funcs{"12f", "suites_shell_functions_percent", "shell functions the suites reach", "%"};
  lines.op = funcs.op = GoalOp::kAtLeast;
  lines.goal = 98;
  funcs.goal = 100;
  const std::string env = find_in_path("env"), make = find_in_path("make");
  const std::string summary = root + "/build/coverage/summary.json", log = logs + "/coverage.log";
  std::error_code ec;
  fs::create_directories(logs, ec);
  fs::remove(summary, ec);
  const double t0 = now_s();
  const Child c =
      spawn({env, "-u", "MAKEFLAGS", "-u", "MFLAGS", "-u", "MAKELEVEL", make, "-s", "--no-print-directory", "coverage"},
            false, false, root, log);
  const int status = c.pid < 0 ? -1 : wait_child(c.pid);
  const double t = now_s() - t0;
  std::string how = "`make coverage` (every suite on Unicorn with the coverage recorder, " + number(t) + " s; log " +
                    log + ", report build/coverage/index.html)";
  if (c.pid < 0 || !WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    // The figures of a run whose suites did not all pass are still what
    // the suites that ran reached; the note says which failed.
    std::string failed;
    std::istringstream in(slurp(root + "/build/coverage/ctest.log"));
    for (std::string l; std::getline(in, l);)
      if (l.find("(Failed)") != std::string::npos || l.find("(SEGFAULT)") != std::string::npos ||
          l.find("(Timeout)") != std::string::npos)
        failed += (failed.empty() ? "" : ", ") + l.substr(l.find_first_not_of(" \t"));
    how += "; MAKE COVERAGE FAILED" + (failed.empty() ? std::string() : ", failing: " + failed);
  }
  coverage_figures(summary, lines, funcs, how);
  figs.push_back(lines);
  figs.push_back(funcs);
}

}  // namespace vexo::bench
