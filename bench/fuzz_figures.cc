// The fuzzing and coverage figures (12a to 12f): the console and kernel
// targets' inputs a second per worker with every core busy, read from
// libFuzzer's final statistics; the guest coverage that the committed
// corpora of those two targets reach on their own; and make coverage's
// totals for the suites. The targets are the instrumented tree's (clang,
// ASan, UBSan, libFuzzer), run as make fuzz runs them.
#include <poll.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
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
// fuzz/README.md; quick mode's few are only to show the rate computed.
const Target kTargets[] = {
    {"console", "12a", "fuzz_console inputs/s per worker, steady state", 3000, 8000, 4096},
    {"kernel", "12b", "fuzz_kernel inputs/s per worker, steady state", 1500, 1500, 8192},
};

// One worker: its libFuzzer output read from a pipe as it comes, each
// "#N ..." line stamped on arrival. Start-up is fork to the INITED line
// (the machine built, the shell run to its first prompt, the seeds read
// and run); the steady state is from INITED to DONE, libFuzzer's input
// counts at the two lines over the time between them.
struct Worker {
  pid_t pid = -1;
  int err = -1;
  std::FILE* log = nullptr;
  std::string log_path, partial;
  double start = 0;
  std::optional<double> inited_at, done_at;
  double inited_n = 0, done_n = 0, units = 0;
  int status = -1;
};

// A libFuzzer status line: "#N\tKIND ..."; N, and KIND in `kind`.
std::optional<double> status_line(const std::string& line, std::string& kind) {
  if (line.size() < 2 || line[0] != '#') return std::nullopt;
  char* end = nullptr;
  const double n = std::strtod(line.c_str() + 1, &end);
  if (end == line.c_str() + 1) return std::nullopt;
  const char* k = end;
  while (*k == '\t' || *k == ' ') ++k;
  const char* e = k;
  while (*e && *e != ' ' && *e != '\t') ++e;
  kind.assign(k, e);
  return n;
}

void take_lines(Worker& w, const char* data, size_t n, double at) {
  if (w.log) std::fwrite(data, 1, n, w.log);
  w.partial.append(data, n);
  for (size_t nl; (nl = w.partial.find('\n')) != std::string::npos; w.partial.erase(0, nl + 1)) {
    const std::string line = w.partial.substr(0, nl);
    std::string kind;
    if (const std::optional<double> v = status_line(line, kind)) {
      if (kind == "INITED" && !w.inited_at) {
        w.inited_at = at;
        w.inited_n = *v;
      } else if (kind == "DONE") {
        w.done_at = at;
        w.done_n = *v;
      }
    }
    if (const std::optional<double> u = number_after(line, "stat::number_of_executed_units:")) w.units = *u;
  }
}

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
  const int runs = quick() ? t.runs / 40 : t.runs;
  std::error_code ec;
  fs::create_directories(logs, ec);
  std::vector<Worker> w(static_cast<size_t>(workers));
  for (size_t i = 0; i < w.size(); ++i) {
    // Each worker its own corpus to add to (the committed seeds stay as
    // they are), its own seed, its own artifacts.
    const std::string dir = tmp.path + "/" + std::to_string(i);
    fs::create_directories(dir + "/corpus", ec);
    w[i].log_path = logs + "/fuzz_" + t.name + "-" + std::to_string(i) + ".log";
    w[i].log = std::fopen(w[i].log_path.c_str(), "w");
    w[i].start = now_s();
    const Child c =
        spawn({env, "TMPDIR=" + tmp.path, "ASAN_OPTIONS=quarantine_size_mb=16", target, "-runs=" + std::to_string(runs),
               "-seed=" + std::to_string(i + 1), "-max_len=" + std::to_string(t.max_len), "-print_final_stats=1",
               "-artifact_prefix=" + dir + "/", dir + "/corpus", corpus},
              false, false, {}, w[i].log_path + ".out", 0, true);
    w[i].pid = c.pid;
    w[i].err = c.err;
  }
  // Every worker's output as it comes, until each has closed it.
  char buf[65536];
  while (true) {
    std::vector<pollfd> p;
    std::vector<size_t> who;
    for (size_t i = 0; i < w.size(); ++i)
      if (w[i].err >= 0) {
        p.push_back({w[i].err, POLLIN, 0});
        who.push_back(i);
      }
    if (p.empty()) break;
    if (::poll(p.data(), p.size(), -1) < 0) {
      if (retry_call()) continue;
      break;
    }
    const double at = now_s();
    for (size_t k = 0; k < p.size(); ++k) {
      if (!p[k].revents) continue;
      Worker& x = w[who[k]];
      const ssize_t n = ::read(x.err, buf, sizeof buf);
      if (n < 0 && errno == EINTR) continue;
      if (n > 0) {
        take_lines(x, buf, static_cast<size_t>(n), at);
      } else {
        ::close(x.err);
        x.err = -1;
      }
    }
  }
  for (Worker& x : w) {
    if (x.pid > 0) x.status = wait_child(x.pid);
    if (x.log) std::fclose(x.log);
    x.log = nullptr;
  }
  std::vector<double> rates, starts;
  double units = 0;
  for (size_t i = 0; i < w.size(); ++i) {
    const Worker& x = w[i];
    if (!WIFEXITED(x.status) || WEXITSTATUS(x.status) != 0 || !x.inited_at || !x.done_at || x.units <= 0 ||
        *x.done_at <= *x.inited_at || x.done_n <= x.inited_n) {
      f.note = "not measured: worker " + std::to_string(i) +
               " failed or printed no INITED and DONE lines and final statistics (log: " + x.log_path + ")";
      figs.push_back(f);
      return;
    }
    units += x.units;
    rates.push_back((x.done_n - x.inited_n) / (*x.done_at - *x.inited_at));
    starts.push_back(*x.inited_at - x.start);
  }
  double sum = 0;
  for (double r : rates) sum += r;
  f.value = sum / static_cast<double>(rates.size());
  double load = 0;
  std::ifstream("/proc/loadavg") >> load;
  f.note = std::to_string(workers) + " workers at once, " + number(units) + " inputs in all, each `fuzz_" + t.name +
           " -runs=" + std::to_string(runs) + " -seed=I -max_len=" + std::to_string(t.max_len) +
           "` on its own new corpus and the committed fuzz/corpus/" + t.name + ", host trees in " + fuzz_tmpdir() +
           "; per worker at steady state: libFuzzer's input count at its DONE line less that at its INITED line, "
           "over the time between the two lines' arrival on the worker's standard error; mean " +
           number(f.value.value()) + " (slowest " + number(*std::min_element(rates.begin(), rates.end())) +
           ", fastest " + number(*std::max_element(rates.begin(), rates.end())) +
           "); start-up apart, fork to INITED (the machine built, the shell to its prompt, the seeds run): median " +
           number(median(starts) * 1e3) + " ms; load average " + number(load) + " after; logs in " + logs;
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

// The corpora run the shell built for coverage (sh.cov.elf beside
// sh.debug.elf, unoptimised), whose line table has every line with code,
// as make coverage does.
void fig_corpus_coverage(const std::string& inst, const std::string& root, const std::string& debug_elf,
                         const std::string& out, std::vector<Figure>& figs) {
  const std::string dir = debug_elf.substr(0, debug_elf.rfind('/') + 1);
  const std::string cov_elf = dir + "sh.cov.elf", cov_debug_elf = dir + "sh.cov.debug.elf";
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
    const Child c = spawn({env, "TMPDIR=" + tmp.path, "VEXO_COVERAGE_DIR=" + out + "/raw", "VEXO_SHELL_ELF=" + cov_elf,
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
      {python, root + "/tools/coverage/report.py", "--elf", cov_debug_elf, "--raw", out + "/raw", "--out", out,
       "--root", root, "--no-html", "--goal-lines", "90", "--unreachable", root + "/tools/coverage/unreachable.txt"},
      false, false, {}, out + "/report.log");
  const int status = c.pid < 0 ? -1 : wait_child(c.pid);
  if (python.empty() || c.pid < 0 || !WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    lines.note = funcs.note = "not measured: tools/coverage/report.py failed (log: " + out + "/report.log)";
    return done();
  }
  coverage_figures(out + "/summary.json", lines, funcs,
                   "every input of the committed fuzz/corpus/console and fuzz/corpus/kernel run once by its target "
                   "(-runs=0) with VEXO_COVERAGE_DIR on the unoptimised sh.cov.elf, mapped through sh.cov.debug.elf by "
                   "tools/coverage/report.py (" +
                       out + ")");
  done();
}

void fig_suite_coverage(const std::string& root, const std::string& logs, const std::string& sim,
                        const std::string& shell, const std::string& debug_elf, std::vector<Figure>& figs) {
  Figure lines{"12e", "suites_shell_lines_percent", "shell lines the suites reach (make coverage)", "%"};
  Figure funcs{"12f", "suites_shell_functions_percent", "shell functions the suites reach", "%"};
  lines.op = funcs.op = GoalOp::kAtLeast;
  lines.goal = 98;
  funcs.goal = 100;
  auto done = [&] {
    figs.push_back(lines);
    figs.push_back(funcs);
  };
  const std::string env = find_in_path("env"), make = find_in_path("make"), python = find_in_path("python3");
  std::error_code ec;
  fs::create_directories(logs, ec);
  if (quick()) {
    // The figures' path on a tiny run: one session of `help` in the tool
    // with the coverage recorder, through report.py, in place of every
    // suite.
    const std::string out = logs + "/quick-coverage";
    fs::remove_all(out, ec);
    fs::create_directories(out + "/raw", ec);
    Child c = spawn({env, "VEXO_COVERAGE_DIR=" + out + "/raw", sim, shell}, true, false, {}, out + "/session.log");
    if (c.pid >= 0) {
      const std::string in = "help\nshutdown\n";
      if (::write(c.in, in.data(), in.size()) != static_cast<ssize_t>(in.size())) {
        // The session then ends at the end of its input, and fails below.
      }
      ::close(c.in);
    }
    const int status = c.pid < 0 ? -1 : wait_child(c.pid);
    if (c.pid < 0 || !WIFEXITED(status) || WEXITSTATUS(status) != 0) {
      lines.note = funcs.note = "not measured: the quick session failed (log: " + out + "/session.log)";
      return done();
    }
    const Child r =
        spawn({python, root + "/tools/coverage/report.py", "--elf", debug_elf, "--raw", out + "/raw", "--out", out,
               "--root", root, "--no-html", "--unreachable", root + "/tools/coverage/unreachable.txt"},
              false, false, {}, out + "/report.log");
    const int rs = r.pid < 0 ? -1 : wait_child(r.pid);
    if (python.empty() || r.pid < 0 || !WIFEXITED(rs) || WEXITSTATUS(rs) != 0) {
      lines.note = funcs.note = "not measured: tools/coverage/report.py failed (log: " + out + "/report.log)";
      return done();
    }
    coverage_figures(
        out + "/summary.json", lines, funcs,
        "quick: one `help` session in vexo-sim with VEXO_COVERAGE_DIR in place of make coverage (" + out + ")");
    return done();
  }
  const std::string summary = root + "/build/coverage/summary.json", log = logs + "/coverage.log";
  fs::remove(summary, ec);
  const double t0 = now_s();
  const Child c =
      spawn({env, "-u", "MAKEFLAGS", "-u", "MFLAGS", "-u", "MAKELEVEL", make, "-s", "--no-print-directory", "coverage"},
            false, false, root, log);
  const int status = c.pid < 0 ? -1 : wait_child(c.pid);
  const double t = now_s() - t0;
  if (c.pid < 0 || !WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    // A run whose suites did not all pass measures nothing: what the
    // passing ones reached is not what the suites reach. The note names
    // the failing suites.
    std::string failed;
    std::istringstream in(slurp(root + "/build/coverage/ctest.log"));
    for (std::string l; std::getline(in, l);)
      if (l.find("(Failed)") != std::string::npos || l.find("(SEGFAULT)") != std::string::npos ||
          l.find("(Timeout)") != std::string::npos)
        failed += (failed.empty() ? "" : ", ") + l.substr(l.find_first_not_of(" \t"));
    lines.note = funcs.note = "not measured: `make coverage` failed after " + number(t) + " s" +
                              (failed.empty() ? std::string() : ", failing: " + failed) + " (log " + log + ")";
    return done();
  }
  coverage_figures(summary, lines, funcs,
                   "`make coverage` (every suite on Unicorn with the coverage recorder, " + number(t) + " s; log " +
                       log + ", report build/coverage/index.html)");
  done();
}

}  // namespace vexo::bench
