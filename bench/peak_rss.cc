// vexo-bench-rss PROG ARGS...: runs PROG as its child and prints the
// child's peak resident set (wait4's ru_maxrss, KiB) on standard error,
// the child's standard error going to /dev/null; exits with the child's
// status (1 when it did not exit). Linux carries a process's high-water
// mark across exec, so a child forked straight from the bench would report
// the bench's own memory; forked from this small program instead, its
// figure starts from this program's few hundred KiB.
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: vexo-bench-rss PROG ARGS...\n");
    return 2;
  }
  const pid_t pid = fork();
  if (pid < 0) return 1;
  if (pid == 0) {
    const int null = open("/dev/null", O_WRONLY);
    if (null >= 0) dup2(null, 2);
    execv(argv[1], argv + 1);
    _exit(127);
  }
  int status = 0;
  rusage ru{};
  while (wait4(pid, &status, 0, &ru) < 0)
    if (errno != EINTR) return 1;
  std::fprintf(stderr, "%ld\n", ru.ru_maxrss);
  return WIFEXITED(status) ? WEXITSTATUS(status) : 1;
}
