// vexo-sim on a terminal (a pseudo-terminal the test holds): Ctrl-D is one
// end of input, not a sticky one; at the pager it is one answer to go on,
// at an empty prompt it powers off and the host's prompt then starts on a
// line of its own. The terminal's output is not held back.
#include <gtest/gtest.h>
#include <poll.h>
#include <pty.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <sstream>
#include <string>

#include "tests/child_process.h"
#include "tests/harness.h"
#include "tests/tool_process.h"

namespace vexo::test {
namespace {

const std::string kElf = VEXO_SHELL_ELF;

// vexo-sim on the slave side of a new pseudo-terminal.
class OnTerminal {
 public:
  explicit OnTerminal(const std::vector<std::string>& args) {
    std::vector<std::string> words{VEXO_SIM_TOOL};
    words.insert(words.end(), args.begin(), args.end());
    std::vector<char*> argv;
    for (std::string& w : words) argv.push_back(w.data());
    argv.push_back(nullptr);
    pid_ = ::forkpty(&master_, nullptr, nullptr, nullptr);
    if (pid_ == 0) {
      ::execv(argv[0], argv.data());
      ::_exit(127);
    }
  }
  ~OnTerminal() {
    if (pid_ > 0 && !reaped_) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
    if (master_ >= 0) ::close(master_);
  }

  pid_t pid() const { return pid_; }
  int master() const { return master_; }
  void type(const std::string& s) { (void)!::write(master_, s.data(), s.size()); }

  // What the terminal shows until its output holds `text` (echo included);
  // everything up to and including it.
  std::string until(const std::string& text) {
    while (seen_.find(text) == std::string::npos && more()) {
    }
    const size_t at = seen_.find(text);
    const size_t end = at == std::string::npos ? seen_.size() : at + text.size();
    std::string out = seen_.substr(0, end);
    seen_.erase(0, end);
    return out;
  }
  // Everything until the child has closed the terminal.
  std::string rest() {
    while (more()) {
    }
    std::string out;
    out.swap(seen_);
    return out;
  }
  int wait() {
    int st = 0;
    if (::waitpid(pid_, &st, 0) != pid_) return -1000;
    reaped_ = true;
    return WIFEXITED(st) ? WEXITSTATUS(st) : -WTERMSIG(st);
  }

 private:
  bool more() {
    if (!wait_readable(master_)) return false;
    char buf[4096];
    const ssize_t n = ::read(master_, buf, sizeof buf);
    if (n <= 0) return false;  // EIO once the slave side is closed
    seen_.append(buf, static_cast<size_t>(n));
    return true;
  }

  int master_ = -1;
  pid_t pid_ = -1;
  bool reaped_ = false;
  std::string seen_;
};

// A file of 45 numbered lines: the pager's pages are lines 1-20, 21-40
// and 41-45.
std::string numbered_lines() {
  std::string s;
  for (int i = 1; i <= 45; ++i) s += "line " + std::to_string(i) + "\n";
  return s;
}

TEST(Terminal, CtrlDAtThePagerIsOneAnswerAndTheSessionGoesOn) {
  TempTree t;
  t.file("f", numbered_lines());
  OnTerminal term({"--root", t.path(), kElf});
  ASSERT_GT(term.pid(), 0);
  EXPECT_NE(term.until("# ").find("VEXO_ABI_SHELL_OK"), std::string::npos);
  term.type("less /f\n");
  std::string page = term.until("--More-- (Enter/q) ");
  EXPECT_NE(page.find("line 20\r\n"), std::string::npos);
  EXPECT_EQ(page.find("line 21"), std::string::npos);
  // Ctrl-D goes on to the next page, which waits again.
  term.type("\x04");
  page = term.until("--More-- (Enter/q) ");
  EXPECT_NE(page.find("line 21\r\n"), std::string::npos) << page;
  EXPECT_NE(page.find("line 40\r\n"), std::string::npos) << page;
  EXPECT_EQ(page.find("line 41"), std::string::npos) << page;
  term.type("\x04");
  page = term.until("line 45\r\n# ");
  EXPECT_NE(page.find("line 41\r\n"), std::string::npos) << page;
  // The session goes on: the next line is read, not an end of input.
  term.type("pwd\n");
  EXPECT_NE(term.until("/\r\n# ").find("pwd\r\n"), std::string::npos);
  // Ctrl-D at an empty prompt powers off; the host's prompt then starts on
  // a line of its own.
  term.type("\x04");
  EXPECT_EQ(term.rest(), "\r\n");
  EXPECT_EQ(term.wait(), 0);
}

// A line typed and then Ctrl-D before the line feed is delivered as typed;
// a Ctrl-D after it powers off at the empty prompt.
TEST(Terminal, CtrlDAfterTypedBytesDeliversThem) {
  TempTree t;
  OnTerminal term({"--root", t.path(), kElf});
  ASSERT_GT(term.pid(), 0);
  term.until("# ");
  term.type("pwd\x04");
  EXPECT_NE(term.until("/\r\n").find("pwd"), std::string::npos);
  term.until("# ");
  term.type("\x04");
  EXPECT_EQ(term.rest(), "\r\n");
  EXPECT_EQ(term.wait(), 0);
}

// Piped input keeps its rule: an end of input is for good, so the pager
// pages through and the session powers off.
TEST(Terminal, PipedInputEndsForGood) {
  TempTree t;
  t.file("f", numbered_lines());
  const ToolResult r = [&] {
    ToolResult out;
    TempTree io;
    std::ofstream(io.path() + "/in") << "less /f\n";
    Child c({"--root", t.path(), kElf},
            {Stdio::file(io.path() + "/in"), Stdio::file(io.path() + "/out"), Stdio::file(io.path() + "/err")});
    out.status = c.wait();
    out.out = slurp(io.path() + "/out");
    out.err = slurp(io.path() + "/err");
    return out;
  }();
  const std::string clear = "\r                    \r";
  std::string body;
  const std::string lines = numbered_lines();
  size_t at = 0;
  for (int page = 0; page < 2; ++page) {
    for (int i = 0; i < 20; ++i) {
      const size_t nl = lines.find('\n', at);
      body += lines.substr(at, nl + 1 - at);
      at = nl + 1;
    }
    body += "--More-- (Enter/q) " + clear;
  }
  body += lines.substr(at);
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, kBanner + body + "# ");
  EXPECT_EQ(r.err, "");
}

struct EndRow {
  const char* name;
  std::string keys;   // typed at the first prompt
  std::string shown;  // everything the terminal shows after the prompt
  int status;
};

// How a session on a terminal ends: what the terminal shows last, the
// status, and the terminal's modes as they were.
TEST(Terminal, EndingsLeaveTheTerminalAsItWas) {
  const EndRow rows[] = {
      {"shutdown: the echo ended the line", "shutdown\n", "shutdown\r\n", 0},
      {"Ctrl-D at the empty prompt", "\x04", "\r\n", 0},
      {"Ctrl-C", "\x03", "^C\r\nvexo-sim: stopped by SIGINT\r\n", 130},
      {"Ctrl-\\", "\x1c", "^\\\r\nvexo-sim: stopped by SIGQUIT\r\n", 131},
  };
  for (const EndRow& row : rows) {
    TempTree t;
    OnTerminal term({"--root", t.path(), kElf});
    ASSERT_GT(term.pid(), 0);
    term.until("# ");
    termios before{}, after{};
    ASSERT_EQ(::tcgetattr(term.master(), &before), 0);
    term.type(row.keys);
    EXPECT_EQ(term.rest(), row.shown) << row.name;
    EXPECT_EQ(term.wait(), row.status) << row.name;
    ASSERT_EQ(::tcgetattr(term.master(), &after), 0);
    EXPECT_EQ(before.c_lflag, after.c_lflag) << row.name;
    EXPECT_EQ(before.c_iflag, after.c_iflag) << row.name;
    EXPECT_EQ(before.c_oflag, after.c_oflag) << row.name;
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(before.c_cc), NCCS),
              std::string(reinterpret_cast<const char*>(after.c_cc), NCCS))
        << row.name;
  }
}

// On a terminal every guest write is its own host write: nothing is held
// back from the screen.
TEST(Terminal, OutputIsNotHeldBack) {
  TempTree t;
  Options o = default_options();
  o.files.root = t.path();
  // The shell's writes for the command: those after its first read.
  const vexo::test::Run model = run_lines("help\n", o);
  size_t guest_writes = 0;
  bool reading = false;
  for (const TraceRecord& c : model.trace) {
    reading |= c.num == 0;
    guest_writes += reading && c.num == 1;
  }
  ASSERT_GE(guest_writes, 3u);
  OnTerminal term({"--root", t.path(), kElf});
  ASSERT_GT(term.pid(), 0);
  term.until("# ");
  const std::string io = "/proc/" + std::to_string(term.pid()) + "/io";
  auto writes = [&] {
    std::istringstream s(slurp(io));
    std::string key;
    uint64_t v = 0;
    while (s >> key >> v)
      if (key == "syscw:") return v;
    return uint64_t{0};
  };
  const uint64_t before = writes();
  term.type("help\n");
  term.until("-h\r\n# ");
  // The last write (the prompt) has been read; its count may trail by that
  // one call.
  const uint64_t after = writes();
  EXPECT_GE(after - before + 1, guest_writes);
  term.type("\x04");
  term.rest();
  EXPECT_EQ(term.wait(), 0);
}

}  // namespace
}  // namespace vexo::test
