// The bench's child processes and clocks: runs of the tool, of
// qemu-aarch64 and of make, timed from fork to exit.
#pragma once
#include <sys/types.h>

#include <optional>
#include <string>
#include <vector>

namespace vexo::bench {

// Seconds on the monotonic clock.
double now_s();
// The median; NaN for none.
double median(std::vector<double> v);
// The first executable `name` in PATH, or "".
std::string find_in_path(const std::string& name);

// Ctrl-C. The bench takes SIGINT itself (each child is in a process group
// of its own, so a terminal's Ctrl-C reaches the driver alone): the
// handler only sets a flag; waits see EINTR, stop every child and go on
// with the child's end, and check_interrupt() then unwinds the figure
// that was running, its temporary files removed on the way.
struct Interrupted {};
void install_interrupt_handler();
bool interrupted();
// Throws Interrupted once SIGINT came (the children already stopped).
void check_interrupt();
// For a call that failed with `errno`: true when it is to be retried
// (EINTR); after SIGINT every child is stopped first, so a wait on one of
// them ends.
bool retry_call();
// Each child's process group: SIGTERM, up to two seconds for it to end,
// then SIGKILL; every child reaped.
void stop_children();
// Whether `pid` is a child of the bench not yet reaped.
bool child_alive(pid_t pid);

// One child process: standard input from /dev/null (or a pipe held open by
// the caller), standard output to /dev/null or a pipe, standard error to
// /dev/null, optionally pinned to the first `cpus` CPUs or to the one CPU
// `one_cpu`.
struct Child {
  pid_t pid = -1;
  int in = -1;   // write end of the child's standard input, when piped
  int out = -1;  // read end of the child's standard output, when piped
  int err = -1;  // read end of the child's standard error, when piped
};

// `dir` is the child's working directory; with a `log`, its standard
// output (unless piped) and error (unless piped) go there. After SIGINT no
// child is started (pid -1).
Child spawn(const std::vector<std::string>& argv, bool pipe_in, bool pipe_out, const std::string& dir = {},
            const std::string& log = {}, int cpus = 0, bool pipe_err = false, int one_cpu = -1);
// The CPU the figures that run on one core pin their children to: the
// highest the driver itself may run on (so `taskset -c 14 vexo-bench`
// measures on CPU 14), or -1 when the affinity cannot be read.
int bench_cpu();

// A temporary directory for sockets, records and traces, removed with
// them; under /tmp, since a socket's path holds at most 107 bytes whatever
// TMPDIR is. `path` is empty when it could not be made.
struct WorkDir {
  WorkDir();
  ~WorkDir();
  WorkDir(const WorkDir&) = delete;
  WorkDir& operator=(const WorkDir&) = delete;
  std::string path;
};
// The child's wait status; -1 when it is not a child of the bench.
int wait_child(pid_t pid);
// Wall time of a whole child run, fork to exit; nullopt when it did not
// exit with status 0.
std::optional<double> time_process(const std::vector<std::string>& argv);
// The median of `runs` such runs; nullopt (with `why`) when one failed.
std::optional<double> median_process(const std::vector<std::string>& argv, int runs, std::string& why);

}  // namespace vexo::bench
