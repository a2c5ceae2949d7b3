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

// One child process: standard input from /dev/null (or a pipe held open by
// the caller), standard output to /dev/null or a pipe, standard error to
// /dev/null, optionally pinned to the first `cpus` CPUs.
struct Child {
  pid_t pid = -1;
  int in = -1;   // write end of the child's standard input, when piped
  int out = -1;  // read end of the child's standard output, when piped
};

// `dir` is the child's working directory; with a `log`, its standard
// output (unless piped) and error go there.
Child spawn(const std::vector<std::string>& argv, bool pipe_in, bool pipe_out, const std::string& dir = {},
            const std::string& log = {}, int cpus = 0);
// The child's wait status.
int wait_child(pid_t pid);
// Wall time of a whole child run, fork to exit; nullopt when it did not
// exit with status 0.
std::optional<double> time_process(const std::vector<std::string>& argv);
// The median of `runs` such runs; nullopt (with `why`) when one failed.
std::optional<double> median_process(const std::vector<std::string>& argv, int runs, std::string& why);

}  // namespace vexo::bench
