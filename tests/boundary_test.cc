// The exception boundary around every call's handler: an exception inside
// the model ends the run with Stop::kError and one line that names the
// call, in the library and through the tool (status 5).
// ctest: unicorn-when-sanitized
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <new>

#include "tests/harness.h"
#include "tests/tool_process.h"

namespace vexo::test {
namespace {

struct BoundaryRow {
  const char* call;
  const char* input;
  std::string out;  // the console up to the call that threw
};

const BoundaryRow kRows[] = {
    {"uname", "uname\n", kBanner},
    {"getcwd", "pwd\n", kBanner},
    {"newfstatat", "ls -l /\n", kBanner},
    {"det_stats", "detstat\n", kBanner},
    {"reboot", "shutdown\n", kBanner},
    // The first call of all: the banner itself is never written.
    {"write", "", ""},
};

TEST(ExceptionBoundary, HandlerThrows) {
  for (const BoundaryRow& row : kRows) {
    Options o = default_options();
    o.throw_in = call_by_name(row.call)->num;
    const test::Run r = run_lines(row.input, o);
    EXPECT_EQ(r.result.stop, Stop::kError) << row.call;
    EXPECT_EQ(r.result.message, std::string("call ") + row.call + " failed: the handler was made to throw (test hook)");
    EXPECT_EQ(r.out, row.out) << row.call;
    // The call that failed is not traced as answered.
    EXPECT_TRUE(r.trace.empty() || r.trace.back().num != call_by_name(row.call)->num) << row.call;
  }
}

// An exception from anywhere inside the call's answer, here the test's own
// answering hook running out of memory, is caught the same way.
TEST(ExceptionBoundary, AnswerThrows) {
  Options o = default_options();
  o.answer = [](Machine&, const Call& c, int64_t&) {
    if (c.num == call_by_name("getcwd")->num) throw std::bad_alloc();
    return false;
  };
  const test::Run r = run_lines("pwd\n", o);
  EXPECT_EQ(r.result.stop, Stop::kError);
  EXPECT_EQ(r.result.message, "call getcwd failed: std::bad_alloc");
  EXPECT_EQ(r.out, kBanner);
}

// Through the tool: one line, status 5, and the demo tree it laid out is
// removed all the same.
TEST(ExceptionBoundary, ToolStatus) {
  TempTree tmp;
  const ToolResult r = run_tool({VEXO_SHELL_ELF}, "uname\n", {"VEXO_SIM_THROW_IN=uname", "TMPDIR=" + tmp.path()});
  EXPECT_EQ(r.status, 5);
  EXPECT_EQ(r.err, "vexo-sim: call uname failed: the handler was made to throw (test hook)\n");
  EXPECT_EQ(r.out, kBanner);
  EXPECT_TRUE(std::filesystem::is_empty(tmp.path())) << "the demo tree was left behind";

  // The same tool without the hook lays the tree out in TMPDIR and runs.
  const ToolResult ok = run_tool({VEXO_SHELL_ELF}, "uname\n", {"TMPDIR=" + tmp.path()});
  EXPECT_EQ(ok.status, 0) << ok.err;
  EXPECT_EQ(ok.out, kBanner + "VEXO\n# ");
  EXPECT_TRUE(std::filesystem::is_empty(tmp.path()));
}

// An address space too small for the guest arena (as `ulimit -v 4000000`
// gives): one line and status 5 before anything runs, and no demo tree.
TEST(ExceptionBoundary, ArenaThatCannotBeReserved) {
#ifdef VEXO_SANITIZED
  GTEST_SKIP() << "the sanitizers' shadow memory needs more address space than the limit leaves";
#else
  TempTree tmp, io;
  const std::string out_path = io.path() + "/out", err_path = io.path() + "/err", env_tmp = "TMPDIR=" + tmp.path();
  std::string tool = VEXO_SIM_TOOL, elf = VEXO_SHELL_ELF;
  char* argv[] = {tool.data(), elf.data(), nullptr};
  char* envp[] = {const_cast<char*>(env_tmp.c_str()), nullptr};
  const int in = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
  const int out = ::open(out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  const int err = ::open(err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  ASSERT_TRUE(in >= 0 && out >= 0 && err >= 0);
  // Forked by hand: a spawned child cannot be given its limit before exec.
  const pid_t pid = ::fork();
  if (pid == 0) {
    const rlimit limit{4000000UL * 1024, 4000000UL * 1024};
    if (::setrlimit(RLIMIT_AS, &limit) != 0 || ::dup2(in, 0) < 0 || ::dup2(out, 1) < 0 || ::dup2(err, 2) < 0)
      ::_exit(126);
    ::execve(argv[0], argv, envp);
    ::_exit(127);
  }
  ::close(in);
  ::close(out);
  ::close(err);
  ASSERT_GT(pid, 0);
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status)) << status;
  EXPECT_EQ(WEXITSTATUS(status), 5);
  EXPECT_EQ(slurp(err_path), "vexo-sim: model error: cannot reserve the guest memory arena\n");
  EXPECT_EQ(slurp(out_path), "");
  EXPECT_TRUE(std::filesystem::is_empty(tmp.path())) << "the demo tree was left behind";
#endif
}

}  // namespace
}  // namespace vexo::test
