// The build's own figures: what a developer waits for in make test, from a
// fresh clone and again with nothing changed, on two CPUs.
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>

#include "bench/figures.h"
#include "bench/process.h"

namespace vexo::bench {

namespace {

// The wall time of one `make test JOBS=2` in `dir`, pinned to the first
// `cpus` CPUs (0: not pinned), with none of the calling make's flags; nullopt
// with the reason in `why` when it failed, since a failing run is no
// measure of a passing one.
std::optional<double> time_make_test(const std::string& dir, const std::string& log, int cpus, std::string& why,
                                     const std::vector<std::string>& extra = {}) {
  const std::string env = find_in_path("env"), make = find_in_path("make");
  if (env.empty() || make.empty()) {
    why = "make not found";
    return std::nullopt;
  }
  // Quick mode times `make help` in the clone: the figures' path, cloning
  // and timing and the reruns, without the builds (and never a make test
  // inside the make test that runs the quick bench).
  std::vector<std::string> words{env,
                                 "-u",
                                 "MAKEFLAGS",
                                 "-u",
                                 "MFLAGS",
                                 "-u",
                                 "MAKELEVEL",
                                 make,
                                 "-s",
                                 "--no-print-directory",
                                 quick() ? "help" : "test",
                                 "JOBS=2"};
  words.insert(words.end(), extra.begin(), extra.end());
  const double t0 = now_s();
  const Child c = spawn(words, false, false, dir, log, cpus);
  const int status = c.pid < 0 ? -1 : wait_child(c.pid);
  const double t = now_s() - t0;
  if (c.pid < 0 || !WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    why = "TESTS FAILED after " + number(t) + " s, so the time does not count (log: " + log + ")";
    return std::nullopt;
  }
  return t;
}

}  // namespace

void fig_make_test(const std::string& root, const std::string& logs, std::vector<Figure>& figs) {
  Figure fresh{"9a", "make_test_fresh_clone_2cpus_s", "fresh clone: `make test` (JOBS=2) on 2 CPUs", "s"};
  fresh.op = GoalOp::kAtMost;
  fresh.goal = 90;
  Figure again{"9b", "make_test_unchanged_2cpus_s", "`make test` again, nothing changed, 2 CPUs", "s"};
  again.op = GoalOp::kAtMost;
  again.goal = 12;
  Figure forced{"9c", "make_test_unchanged_forced_2cpus_s", "`make test FORCE=1`, nothing changed, 2 CPUs", "s"};

  const long ncpu = sysconf(_SC_NPROCESSORS_ONLN);
  const int pin = ncpu > 2 ? 2 : 0;
  const std::string where = pin ? ", pinned to CPUs 0-1 (as taskset -c 0,1)" : "";
  std::string tmp = (std::filesystem::temp_directory_path() / "vexo-bench-clone-XXXXXX").string();
  const std::string git = find_in_path("git");
  if (git.empty() || !mkdtemp(tmp.data())) {
    fresh.note = again.note = forced.note = git.empty() ? "git not found" : "cannot make a temporary directory";
    figs.push_back(fresh);
    figs.push_back(again);
    figs.push_back(forced);
    return;
  }
  // The committed tree at HEAD, with nothing built: what a developer or the
  // CI starts from (packages are installed already).
  const std::string clone = tmp + "/vexo";
  const Child c =
      spawn({git, "clone", "--quiet", "--no-hardlinks", root, clone}, false, false, {}, logs + "/clone.log");
  const int status = c.pid < 0 ? -1 : wait_child(c.pid);
  std::string why;
  if (c.pid < 0 || !WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    fresh.note = again.note = forced.note = "git clone " + root + " failed (log: " + logs + "/clone.log)";
  } else if (auto t = time_make_test(clone, logs + "/make-test-fresh.log", pin, why)) {
    fresh.value = *t;
    fresh.note = std::string(quick() ? "quick: make help in place of make test; " : "") + "git clone of " + root +
                 " at HEAD into " + clone + ", then make test JOBS=2" + where +
                 ": both builds, every suite, the fuzz smoke runs, the format check (log: " + logs +
                 "/make-test-fresh.log)";
    // Then again in the same clone, as it is and with FORCE=1.
    const struct {
      Figure* fig;
      const char* log;
      std::vector<std::string> extra;
      const char* what;
      const char* why;
    } reruns[] = {
        {&again,
         "make-test-again.log",
         {},
         "once more in the same clone",
         ": the builds find nothing to do, and the checks passed on these same inputs, so none runs again"},
        {&forced,
         "make-test-forced.log",
         {"FORCE=1"},
         "FORCE=1 in the same clone",
         ": the builds find nothing to do; every suite, the smoke runs, the format check and the marker tests run in "
         "full"},
    };
    for (const auto& r : reruns) {
      const std::string log = logs + "/" + r.log;
      if (auto u = time_make_test(clone, log, pin, why, r.extra)) {
        r.fig->value = *u;
        r.fig->note = std::string(quick() ? "quick: make help in place of make test; " : "") + "make test JOBS=2 " +
                      r.what + where + r.why + " (log: " + log + ")";
      } else {
        r.fig->note = why;
      }
    }
  } else {
    fresh.note = why;
    again.note = forced.note = "not measured: the fresh run failed";
  }
  std::error_code ec;
  std::filesystem::remove_all(tmp, ec);
  figs.push_back(fresh);
  figs.push_back(again);
  figs.push_back(forced);
}

}  // namespace vexo::bench
