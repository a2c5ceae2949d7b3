/*
 * Starts child programs, waits for them and times them. A run is timed from before the fork until
 * the child is reaped, and counts only if it exits with status 0; the median is taken over such
 * runs.
 */
#include "bench/process.h"

#include <fcntl.h>
#include <sched.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdlib>

namespace vexo::bench {

double now_s() {
  timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
}

// Sorts its own copy; an even count averages the middle two, so {4, 1, 3, 2} gives 2.5.
double median(std::vector<double> v) {
  if (v.empty()) return NAN;
  std::sort(v.begin(), v.end());
  const size_t n = v.size();
  return n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

std::string find_in_path(const std::string& name) {
  const char* path = std::getenv("PATH");
  if (!path) return {};
  std::string p = path;
  size_t start = 0;
  while (start <= p.size()) {
    size_t end = p.find(':', start);
    if (end == std::string::npos) end = p.size();
    std::string cand = p.substr(start, end - start) + "/" + name;
    if (access(cand.c_str(), X_OK) == 0) return cand;
    start = end + 1;
  }
  return {};
}

Child spawn(const std::vector<std::string>& argv, bool pipe_in, bool pipe_out, const std::string& dir,
            const std::string& log, int cpus) {
  int pin[2] = {-1, -1}, pout[2] = {-1, -1};
  // Close-on-exec keeps the pipe's original descriptors out of exec'd programs; the copies dup2
  // makes on 0 and 1 lack the flag and survive.
  if (pipe_in && pipe2(pin, O_CLOEXEC) != 0) return {};
  if (pipe_out && pipe2(pout, O_CLOEXEC) != 0) return {};
  std::vector<char*> args;
  for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  const pid_t pid = fork();
  if (pid == 0) {
    const int null = open("/dev/null", O_RDWR);
    dup2(pipe_in ? pin[0] : null, 0);
    // Opened before the chdir below, so a relative log path is resolved in the parent's directory.
    const int sink = log.empty() ? null : open(log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    dup2(pipe_out ? pout[1] : sink, 1);
    dup2(log.empty() ? null : sink, 2);
    if (!dir.empty() && chdir(dir.c_str()) != 0) _exit(127);
    if (cpus > 0) {
      cpu_set_t set;
      CPU_ZERO(&set);
      // A count of 2 allows CPUs 0 and 1.
      for (int c = 0; c < cpus; ++c) CPU_SET(c, &set);
      sched_setaffinity(0, sizeof set, &set);
    }
    execv(args[0], args.data());
    // Reached only if execv fails; _exit leaves the stdio buffers copied from the parent
    // unflushed, so nothing is printed twice.
    _exit(127);
  }
  Child c;
  c.pid = pid;
  if (pipe_in) {
    close(pin[0]);
    c.in = pin[1];
  }
  if (pipe_out) {
    // While the parent held this write end, reading c.out would never reach end of file.
    close(pout[1]);
    c.out = pout[0];
  }
  return c;
}

int wait_child(pid_t pid) {
  int status = 0;
  while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  return status;
}

std::optional<double> time_process(const std::vector<std::string>& argv) {
  const double t0 = now_s();
  const Child c = spawn(argv, false, false);
  if (c.pid < 0) return std::nullopt;
  const int status = wait_child(c.pid);
  const double t = now_s() - t0;
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return std::nullopt;
  return t;
}

// One failed run discards the whole median and sets why.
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

}  // namespace vexo::bench
