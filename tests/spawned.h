// A process started with its standard streams on files, and its end waited
// for within a bound: how the debugger suites drive the tool beside a real
// client (gdb-multiarch, lldb).
#pragma once
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

namespace vexo::test {

// `words` with descriptor 0 read from `in_fd` (or /dev/null when it is
// negative), 1 written to `out` and 2 to `err` (sharing 1 when `err` is
// `out`); the pid, or -1.
inline pid_t spawn(std::vector<std::string> words, int in_fd, const std::string& out, const std::string& err,
                   const std::string& in_path = "/dev/null") {
  std::vector<char*> argv;
  for (std::string& w : words) argv.push_back(w.data());
  argv.push_back(nullptr);
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  if (in_fd >= 0)
    posix_spawn_file_actions_adddup2(&fa, in_fd, 0);
  else
    posix_spawn_file_actions_addopen(&fa, 0, in_path.c_str(), O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&fa, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  if (err == out)
    posix_spawn_file_actions_adddup2(&fa, 1, 2);
  else
    posix_spawn_file_actions_addopen(&fa, 2, err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  pid_t pid = -1;
  if (posix_spawn(&pid, argv[0], &fa, nullptr, argv.data(), environ) != 0) pid = -1;
  posix_spawn_file_actions_destroy(&fa);
  return pid;
}

// The same with descriptor 0 read from the file `in`.
inline pid_t spawn(std::vector<std::string> words, const std::string& in, const std::string& out,
                   const std::string& err) {
  return spawn(std::move(words), -1, out, err, in);
}

// The exit status; -1 when the process did not exit within two minutes
// (only a hung one takes that long: it is then killed), or when it was no
// process.
inline int reap(pid_t pid) {
  if (pid <= 0) return -1;
  int st = 0;
  for (int i = 0; i < 12000; ++i) {
    if (waitpid(pid, &st, WNOHANG) == pid) return WIFEXITED(st) ? WEXITSTATUS(st) : -1;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  kill(pid, SIGKILL);
  waitpid(pid, &st, 0);
  return -1;
}

}  // namespace vexo::test
