// build/vexo-sim as a child process that a test talks to while it runs:
// each standard descriptor a pipe, a file, or closed; the child's output
// read until a given text; its state read from /proc (blocked in a wait,
// its count of write calls); guests of a few instructions from
// tests/elf_image.h.
#pragma once
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <initializer_list>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "sim/kernel/elf.h"
#include "testing/tree.h"
#include "tests/elf_image.h"

extern char** environ;

namespace vexo::test {

// How one of the child's descriptors 0, 1, 2 is set up.
struct Stdio {
  enum Kind { kPipe, kClosed, kPath, kBrokenPipe } kind = kPipe;
  std::string path;  // kPath: opened read-only for 0, else written (created, truncated)

  static Stdio pipe() { return {kPipe, {}}; }
  static Stdio closed() { return {kClosed, {}}; }
  // A pipe whose read end is closed before the child starts.
  static Stdio broken_pipe() { return {kBrokenPipe, {}}; }
  static Stdio file(std::string p) { return {kPath, std::move(p)}; }
};

// Waits for `fd` to be readable for at most `seconds` (a guard against a
// hung child, never a measure); false on time out.
inline bool wait_readable(int fd, int seconds = 30) {
  pollfd p{fd, POLLIN, 0};
  return ::poll(&p, 1, seconds * 1000) > 0;
}

class Child {
 public:
  // Starts vexo-sim with `args`; `env` entries ("NAME=VALUE") replace or add
  // to the test's environment.
  Child(const std::vector<std::string>& args, std::array<Stdio, 3> stdio, const std::vector<std::string>& env = {}) {
    std::vector<std::string> words{VEXO_SIM_TOOL};
    words.insert(words.end(), args.begin(), args.end());
    std::vector<char*> argv;
    for (std::string& w : words) argv.push_back(w.data());
    argv.push_back(nullptr);
    std::vector<std::string> env_words(env);
    for (char** e = environ; *e; ++e) {
      const std::string entry(*e);
      bool replaced = false;
      for (const std::string& mine : env)
        replaced |= entry.compare(0, mine.find('=') + 1, mine, 0, mine.find('=') + 1) == 0;
      if (!replaced) env_words.push_back(entry);
    }
    std::vector<char*> envp;
    for (std::string& w : env_words) envp.push_back(w.data());
    envp.push_back(nullptr);
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    int theirs[3] = {-1, -1, -1};
    for (int fd = 0; fd < 3; ++fd) {
      const Stdio& s = stdio[static_cast<size_t>(fd)];
      if (s.kind == Stdio::kClosed) {
        posix_spawn_file_actions_addclose(&fa, fd);
      } else if (s.kind == Stdio::kPath) {
        posix_spawn_file_actions_addopen(&fa, fd, s.path.c_str(), fd == 0 ? O_RDONLY : O_WRONLY | O_CREAT | O_TRUNC,
                                         0600);
      } else {
        int p[2];
        if (::pipe2(p, O_CLOEXEC) != 0) continue;
        ours_[fd] = fd == 0 ? p[1] : p[0];
        theirs[fd] = fd == 0 ? p[0] : p[1];
        if (s.kind == Stdio::kBrokenPipe) close_ours(ours_[fd]);
        posix_spawn_file_actions_adddup2(&fa, theirs[fd], fd);
      }
    }
    if (posix_spawn(&pid_, argv[0], &fa, nullptr, argv.data(), envp.data()) != 0) pid_ = -1;
    posix_spawn_file_actions_destroy(&fa);
    for (int fd : theirs)
      if (fd >= 0) ::close(fd);
  }
  ~Child() {
    for (int& fd : ours_) close_ours(fd);
    if (pid_ > 0 && status_ == kRunning) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
  }
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;

  pid_t pid() const { return pid_; }
  // Our end of the child's descriptor `fd` when it is a pipe.
  int fd(int which) const { return ours_[which]; }
  void close_fd(int which) { close_ours(ours_[which]); }
  void write_input(const std::string& s) { (void)!::write(ours_[0], s.data(), s.size()); }

  // Reads the child's descriptor `which` until what was read ends with
  // `text` (or the pipe ends); everything read since the last call.
  std::string read_until(int which, const std::string& text) {
    std::string& got = unread_[which];
    while (got.size() < text.size() || got.compare(got.size() - text.size(), text.size(), text) != 0) {
      if (!wait_readable(ours_[which])) break;
      char buf[4096];
      const ssize_t n = ::read(ours_[which], buf, sizeof buf);
      if (n <= 0) break;
      got.append(buf, static_cast<size_t>(n));
    }
    std::string out;
    out.swap(got);
    return out;
  }

  // Waits until the child sits in poll(2): the console waiting for input.
  bool wait_blocked_in_poll() { return wait_in_call({"7 ", "271 "}); }
  // Waits until the child sits in write(2): standard output full.
  bool wait_blocked_in_write() { return wait_in_call({"1 "}); }

  // How many write calls the child has made (the kernel's count).
  uint64_t write_calls() const {
    std::istringstream io(slurp("/proc/" + std::to_string(pid_) + "/io"));
    std::string key;
    uint64_t v = 0;
    while (io >> key >> v)
      if (key == "syscw:") return v;
    return 0;
  }

  // Waits for the child: its exit status, or -signal when a signal ended
  // it. A child still running after `seconds` (a guard against a hung
  // child, never a measure) is killed: kHung.
  static constexpr int kHung = -3000;
  // Whether the child has ended, without waiting; its status is then what
  // wait() returns.
  bool ended() {
    if (status_ != kRunning) return true;
    int st = 0;
    const pid_t r = pid_ > 0 ? ::waitpid(pid_, &st, WNOHANG) : -1;
    if (r == 0) return false;
    status_ = r == pid_ && WIFEXITED(st) ? WEXITSTATUS(st) : r == pid_ && WIFSIGNALED(st) ? -WTERMSIG(st) : -1000;
    return true;
  }
  int wait(int seconds = 120) {
    if (status_ != kRunning) return status_;
    if (pid_ <= 0) return status_ = -1000;
    int st = 0;
    for (int i = 0; i < seconds * 1000; ++i) {
      const pid_t r = ::waitpid(pid_, &st, WNOHANG);
      if (r == pid_) {
        status_ = WIFEXITED(st) ? WEXITSTATUS(st) : WIFSIGNALED(st) ? -WTERMSIG(st) : -1000;
        return status_;
      }
      if (r != 0) return status_ = -1000;
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
    return status_ = kHung;
  }

 private:
  static constexpr int kRunning = -2000;
  // /proc/PID/syscall starts with the number of the call the child waits in.
  bool wait_in_call(std::initializer_list<const char*> numbers) {
    const std::string at = "/proc/" + std::to_string(pid_) + "/syscall";
    for (int i = 0; i < 30000; ++i) {
      const std::string s = slurp(at);
      for (const char* n : numbers)
        if (s.rfind(n, 0) == 0) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return false;
  }
  static void close_ours(int& fd) {
    if (fd >= 0) ::close(fd);
    fd = -1;
  }
  pid_t pid_ = -1;
  int ours_[3] = {-1, -1, -1};
  std::string unread_[3];
  int status_ = kRunning;
};

inline void write_file(const std::string& path, const std::vector<uint8_t>& bytes) {
  std::ofstream(path, std::ios::binary)
      .write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

inline bool dir_is_empty(const std::string& dir) { return std::filesystem::is_empty(std::filesystem::path(dir)); }

}  // namespace vexo::test
