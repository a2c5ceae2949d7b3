#include "bench/process.h"

#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <csignal>
#include <cstdlib>
#include <filesystem>

namespace vexo::bench {

namespace {

volatile std::sig_atomic_t g_interrupted = 0;
// The children started and not yet reaped (their pids are their groups).
std::vector<pid_t> g_children;

void forget(pid_t pid) { g_children.erase(std::remove(g_children.begin(), g_children.end(), pid), g_children.end()); }

}  // namespace

void install_interrupt_handler() {
  struct sigaction sa {};
  sa.sa_handler = [](int) { g_interrupted = 1; };
  sigemptyset(&sa.sa_mask);
  sa.sa_flags = 0;  // no SA_RESTART: a blocked wait sees EINTR
  sigaction(SIGINT, &sa, nullptr);
  // A child that ends before it has read all its input makes the write
  // fail with EPIPE, a failed run, rather than end the driver.
  signal(SIGPIPE, SIG_IGN);
}

bool interrupted() { return g_interrupted != 0; }

void check_interrupt() {
  if (!interrupted()) return;
  stop_children();
  throw Interrupted{};
}

bool retry_call() {
  if (errno != EINTR) return false;
  if (interrupted()) stop_children();
  return true;
}

bool child_alive(pid_t pid) { return std::find(g_children.begin(), g_children.end(), pid) != g_children.end(); }

void stop_children() {
  const std::vector<pid_t> all = g_children;
  for (pid_t p : all) ::kill(-p, SIGTERM);
  // A leader that has ended is left unreaped (WNOWAIT) until its group has
  // been swept with SIGKILL (a make's children outlive it for a moment):
  // while it is a zombie its pid, the group's id, cannot be taken by
  // anyone else.
  auto sweep = [](pid_t p) {
    ::kill(-p, SIGKILL);
    int status = 0;
    while (waitpid(p, &status, 0) < 0 && errno == EINTR) {
    }
  };
  std::vector<pid_t> left = all;
  const double end = now_s() + 2;
  while (!left.empty()) {
    for (size_t i = 0; i < left.size();) {
      siginfo_t info{};
      const int r = waitid(P_PID, static_cast<id_t>(left[i]), &info, WEXITED | WNOHANG | WNOWAIT);
      if (r == 0 && info.si_pid == left[i]) {
        sweep(left[i]);
        left.erase(left.begin() + static_cast<std::ptrdiff_t>(i));
      } else if (r < 0 && errno == ECHILD) {
        left.erase(left.begin() + static_cast<std::ptrdiff_t>(i));
      } else {
        ++i;
      }
    }
    if (left.empty()) break;
    if (now_s() >= end) {
      for (pid_t p : left) sweep(p);
      break;
    }
    const timespec ms{0, 10'000'000};
    nanosleep(&ms, nullptr);
  }
  g_children.clear();
}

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
            const std::string& log, int cpus, bool pipe_err, int one_cpu) {
  if (interrupted()) return {};
  int pin[2] = {-1, -1}, pout[2] = {-1, -1}, perr[2] = {-1, -1};
  auto close_all = [&] {
    for (int fd : {pin[0], pin[1], pout[0], pout[1], perr[0], perr[1]})
      if (fd >= 0) close(fd);
  };
  if ((pipe_in && pipe2(pin, O_CLOEXEC) != 0) || (pipe_out && pipe2(pout, O_CLOEXEC) != 0) ||
      (pipe_err && pipe2(perr, O_CLOEXEC) != 0)) {
    close_all();
    return {};
  }
  std::vector<char*> args;
  for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  const pid_t pid = fork();
  if (pid == 0) {
    setpgid(0, 0);
    signal(SIGINT, SIG_DFL);
    signal(SIGPIPE, SIG_DFL);
    const int null = open("/dev/null", O_RDWR);
    dup2(pipe_in ? pin[0] : null, 0);
    const int sink = log.empty() ? null : open(log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    dup2(pipe_out ? pout[1] : sink, 1);
    dup2(pipe_err ? perr[1] : log.empty() ? null : sink, 2);
    if (!dir.empty() && chdir(dir.c_str()) != 0) _exit(127);
    if (cpus > 0 || one_cpu >= 0) {
      cpu_set_t set;
      CPU_ZERO(&set);
      for (int c = 0; c < cpus; ++c) CPU_SET(c, &set);
      if (one_cpu >= 0) CPU_SET(one_cpu, &set);
      // A child that would not run on the one CPU its figure names is no
      // measure of it.
      if (sched_setaffinity(0, sizeof set, &set) != 0 && one_cpu >= 0) _exit(126);
    }
    execv(args[0], args.data());
    _exit(127);
  }
  if (pid < 0) {
    close_all();
    return {};
  }
  // Both sides set the group, so that it exists before either goes on.
  setpgid(pid, pid);
  g_children.push_back(pid);
  Child c;
  c.pid = pid;
  if (pipe_in) {
    close(pin[0]);
    c.in = pin[1];
  }
  if (pipe_out) {
    close(pout[1]);
    c.out = pout[0];
  }
  if (pipe_err) {
    close(perr[1]);
    c.err = perr[0];
  }
  return c;
}

int bench_cpu() {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (sched_getaffinity(0, sizeof set, &set) != 0) return -1;
  for (int c = CPU_SETSIZE - 1; c >= 0; --c)
    if (CPU_ISSET(c, &set)) return c;
  return -1;
}

WorkDir::WorkDir() {
  std::string templ = "/tmp/vexo-bench-XXXXXX";
  if (mkdtemp(templ.data())) path = templ;
}

WorkDir::~WorkDir() {
  std::error_code ec;
  if (!path.empty()) std::filesystem::remove_all(path, ec);
}

int wait_child(pid_t pid) {
  if (!child_alive(pid)) return -1;
  int status = 0;
  while (waitpid(pid, &status, 0) < 0) {
    if (!retry_call()) return -1;
    if (!child_alive(pid)) return -1;  // stopped and reaped after SIGINT
  }
  forget(pid);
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
