// What vexo-sim writes, when its output is not what a terminal would be:
// started without its standard descriptors (the trace stays clean), writing
// to a broken pipe or a full disk (one line, status 7), and the console's
// output gathered into one write per wait for input. Each row runs the real
// tool as a process, or the real shell in the model.
#include <gtest/gtest.h>

#include "tests/child_process.h"
#include "tests/harness.h"
#include "tests/tool_process.h"

namespace vexo::test {
namespace {

const std::string kElf = VEXO_SHELL_ELF;

// ---- Standard descriptors.

struct ClosedRow {
  const char* name;
  std::array<bool, 3> closed;
  std::string input;
};

// Started with standard output (or all three) closed, the trace file must
// not become descriptor 1: it holds one JSON object a line and nothing else.
TEST(ToolOutput, ClosedStandardDescriptorsKeepTheTraceClean) {
  const ClosedRow rows[] = {
      {"standard output closed", {false, true, false}, "help\nls /\n"},
      {"all three closed", {true, true, true}, ""},
      {"standard error closed", {false, false, true}, "help\n"},
  };
  for (const ClosedRow& row : rows) {
    TempTree t, io;
    const std::string trace = io.path() + "/t.jsonl", in = io.path() + "/in";
    std::ofstream(in) << row.input;
    std::array<Stdio, 3> stdio{Stdio::file(in), Stdio::file(io.path() + "/out"), Stdio::file(io.path() + "/err")};
    for (int fd = 0; fd < 3; ++fd)
      if (row.closed[static_cast<size_t>(fd)]) stdio[static_cast<size_t>(fd)] = Stdio::closed();
    Child c({"--root", t.path(), "--trace", trace, kElf}, stdio);
    EXPECT_EQ(c.wait(), 0) << row.name;
    const std::string text = slurp(trace);
    std::istringstream lines(text);
    std::string line;
    size_t n = 0;
    while (std::getline(lines, line)) {
      ++n;
      EXPECT_EQ(line.rfind("{\"num\":", 0), 0u) << row.name << ": " << line;
      EXPECT_EQ(line.back(), '}') << row.name << ": " << line;
    }
    EXPECT_GE(n, 4u) << row.name;
    EXPECT_EQ(text.find("SHELL_SPAWN_OK"), std::string::npos) << row.name;
    EXPECT_EQ(text.back(), '\n') << row.name;
  }
}

// ---- Failed output.

struct OutputRow {
  const char* name;
  std::vector<std::string> extra;  // options before the ELF
  bool out_closed_pipe;            // standard output a pipe nobody reads
  std::string out_path;            // else standard output this file ("" for a file of the test's)
  std::string err;                 // exactly
};

// A console or trace write that fails ends the run with one line and
// status 7, the demo tree removed; SIGPIPE does not kill the tool.
TEST(ToolOutput, FailedOutputStopsTheRun) {
  const OutputRow rows[] = {
      {"standard output a full disk", {}, false, "/dev/full", "vexo-sim: standard output: No space left on device\n"},
      {"standard output a pipe whose reader is gone", {}, true, "", "vexo-sim: standard output: Broken pipe\n"},
      {"the trace on a full disk", {"--trace", "/dev/full"}, false, "", "vexo-sim: trace: No space left on device\n"},
      {"both on a full disk: the first failure is the one line",
       {"--trace", "/dev/full"},
       false,
       "/dev/full",
       "vexo-sim: standard output: No space left on device\n"},
  };
  for (const OutputRow& row : rows) {
    TempTree tmp, io;
    const std::string in = io.path() + "/in";
    std::ofstream(in) << "help\nls -la /\ncat /etc/motd\n";
    std::vector<std::string> args = row.extra;
    args.push_back(kElf);
    const Stdio out = row.out_closed_pipe ? Stdio::broken_pipe()
                                          : Stdio::file(row.out_path.empty() ? io.path() + "/out" : row.out_path);
    Child c(args, {Stdio::file(in), out, Stdio::file(io.path() + "/err")}, {"TMPDIR=" + tmp.path()});
    EXPECT_EQ(c.wait(), 7) << row.name;
    EXPECT_EQ(slurp(io.path() + "/err"), row.err) << row.name;
    EXPECT_TRUE(dir_is_empty(tmp.path())) << row.name << ": the demo tree was left behind";
  }
}

// ---- The console's cost.

struct GatherRow {
  const char* command;
};

// Under the sanitizers the tool's count of write calls is not its output's
// alone: their runtime checks that memory is readable by writing it to a
// pipe of its own, now and then during a run.
#ifdef VEXO_SANITIZED
constexpr bool kWriteCallsAreOutputs = false;
#else
constexpr bool kWriteCallsAreOutputs = true;
#endif

// Output that is not a terminal goes out in one write per wait for input,
// byte for byte what the shell wrote in many (the count of writes is
// checked where the sanitizers do not add their own).
TEST(ToolOutput, ConsoleOutputIsGatheredBeforeEachRead) {
  TempTree t;
  t.file("etc/motd", "Welcome to VEXO.\n");
  t.dir("bin");
  Options o = default_options();
  o.files.root = t.path();
  const GatherRow rows[] = {{"help\n"}, {"ls -la /\n"}, {"cat /etc/motd\n"}, {"pwd\n"}};
  for (const GatherRow& row : rows) {
    const vexo::test::Run model = run_lines(row.command, o);
    const size_t writes = model.calls("write").size();
    ASSERT_GE(writes, 3u) << row.command;
    ASSERT_EQ(model.out.rfind(kBanner, 0), 0u);
    const std::string expected = model.out.substr(kBanner.size());

    TempTree io;
    Child c({"--root", t.path(), kElf}, {Stdio::pipe(), Stdio::pipe(), Stdio::file(io.path() + "/err")});
    EXPECT_EQ(c.read_until(1, "# "), kBanner);
    ASSERT_TRUE(c.wait_blocked_in_poll());
    const uint64_t before = c.write_calls();
    c.write_input(row.command);
    const std::string got = c.read_until(1, "# ");
    ASSERT_TRUE(c.wait_blocked_in_poll());
    const uint64_t host_writes = c.write_calls() - before;
    EXPECT_EQ(got, expected) << row.command;
    if (kWriteCallsAreOutputs) {
      EXPECT_EQ(host_writes, 1u) << row.command << ": " << writes << " guest writes";
    }
    c.close_fd(0);
    EXPECT_EQ(c.wait(), 0);
    EXPECT_EQ(slurp(io.path() + "/err"), "");
  }
}

// More than the buffer holds goes out in pieces of its size, in order.
TEST(ToolOutput, ConsoleOutputLargerThanTheBuffer) {
  TempTree t;
  std::string big;
  for (int i = 0; big.size() < 3 * Console::kBufferSize; ++i) big += "line " + std::to_string(i) + "\n";
  t.file("big", big);
  const ToolResult r = run_tool({"--root", t.path(), kElf}, "cat /big\n");
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, kBanner + big + "# ");
}

}  // namespace
}  // namespace vexo::test
