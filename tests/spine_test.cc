// The shell's spine in the model: start-up, line input, word splitting,
// dispatch and help, as exact console transcripts.
// ctest: per-engine
#include <gtest/gtest.h>

#include "tests/harness.h"

namespace vexo::test {
namespace {

// Two lines, each closed by its own newline. HelpIsTwoWrites takes the length of the first write
// from the position of the first newline, so a break added inside the command list would change
// what that test expects.
const std::string kHelp =
    "commands: uname ls cd clear mkdir cat less shutdown pwd detstat detreset detmode detburst detbench abimem "
    "abiiso help\nls flags: -a -A -l -h\n";
const std::string kUnknown = "unknown command\n";

// With an empty script the run ends at the shell's first read, so the output is the banner alone,
// which already includes the first prompt.
TEST(Spine, StartupBeforeAnyInput) {
  auto r = run_shell({});
  EXPECT_EQ(r.result.stop, Stop::kInputEnded) << r.result.message;
  EXPECT_EQ(r.out, kBanner);
  // Three writes, then the loop waits on descriptor 0 for 127 bytes.
  ASSERT_GE(r.trace.size(), 4u);
  // The size check above must stay fatal, since records 0 to 3 are indexed from here on. In these
  // records x[0] is the descriptor and x[2] the byte count.
  for (int i = 0; i < 3; ++i) EXPECT_EQ(r.trace[i].num, 1u);
  EXPECT_EQ(r.trace[3].num, 0u);
  EXPECT_EQ(r.trace[3].x[0], 0u);
  EXPECT_EQ(r.trace[3].x[2], 127u);
}

// Because the banner ends with the first prompt, expected starts with what the first line prints
// and ends with the prompt that follows the last one. An empty line therefore gives just "# ".
struct Transcript {
  const char* name;
  std::vector<InputChunk> input;
  std::string expected;  // after the banner
};

// The explicit length keeps an embedded NUL: "help\0zz\n" is 8 bytes, where a plain C string would
// stop after 4.
std::string bytes(const char* p, size_t n) { return std::string(p, n); }

TEST(Spine, Transcripts) {
  const std::string a127(127, 'a');
  const Transcript cases[] = {
      {"help", {InputChunk::data("help\n")}, kHelp + "# "},
      {"capitalised", {InputChunk::data("Help\n")}, kUnknown + "# "},
      {"upper case", {InputChunk::data("HELP\n")}, kUnknown + "# "},
      {"longer word", {InputChunk::data("helpme\n")}, kUnknown + "# "},
      {"prefix word", {InputChunk::data("hel\n")}, kUnknown + "# "},
      {"empty line", {InputChunk::data("\n")}, "# "},
      {"blanks only", {InputChunk::data(" \t  \t\n")}, "# "},
      {"leading blanks", {InputChunk::data("   help\n")}, kHelp + "# "},
      {"trailing blanks", {InputChunk::data("help   \n")}, kHelp + "# "},
      {"tabs separate", {InputChunk::data("\thelp\tx\n")}, kHelp + "# "},
      {"other control byte is part of the word", {InputChunk::data("help\x0b\n")}, kUnknown + "# "},
      {"crlf", {InputChunk::data("help\r\n")}, kHelp + "# "},
      {"carriage return alone ends the line", {InputChunk::data("help\rxyz\n")}, kHelp + "# "},
      {"second line of one read is lost", {InputChunk::data("help\nHelp\n")}, kHelp + "# "},
      {"nul ends the line", {InputChunk::data(bytes("help\0zz\n", 8))}, kHelp + "# "},
      {"read of 0 is silent", {InputChunk::ret(0), InputChunk::data("help\n")}, kHelp + "# "},
      {"failed read is silent", {InputChunk::ret(-4), InputChunk::ret(-5), InputChunk::data("help\n")}, kHelp + "# "},
      {"127 bytes without a line end, then the rest",
       {InputChunk::data(a127 + "help\n")},
       kUnknown + "# " + kHelp + "# "},
      {"line in pieces", {InputChunk::data(a127), InputChunk::data("x\n")}, kUnknown + "# " + kUnknown + "# "},
      // A kernel that claims more than the 127 bytes asked for: the line is
      // the buffer's 127 bytes, still those of the read before.
      {"read claims more than asked for",
       {InputChunk::data("help" + std::string(123, ' ')), InputChunk::ret(1000)},
       kHelp + "# " + kHelp + "# "},
      {"several lines",
       {InputChunk::data("help\n"), InputChunk::data("\n"), InputChunk::data("  help  \n")},
       kHelp + "# # " + kHelp + "# "},
  };
  for (const Transcript& t : cases) {
    auto r = run_shell(t.input);
    EXPECT_EQ(r.result.stop, Stop::kInputEnded) << t.name << ": " << r.result.message;
    EXPECT_EQ(r.out, kBanner + t.expected) << t.name;
  }
}

// Every text is one write and the help lines are two.
TEST(Spine, HelpIsTwoWrites) {
  auto r = run_lines("help\n");
  auto writes = r.calls("write");
  // Three writes at start-up, two for help, one for the next prompt; so indexes 3 and 4 are the
  // help lines.
  ASSERT_EQ(writes.size(), 3u + 2u + 1u);
  EXPECT_EQ(writes[3].x[2], kHelp.find('\n') + 1);
  EXPECT_EQ(writes[4].x[2], std::string("ls flags: -a -A -l -h\n").size());
  for (auto& w : writes) EXPECT_EQ(w.x[0], 1u);
}

// Words after the 16th are ignored: ls with 19 operands examines 15.
TEST(Spine, AtMostSixteenWords) {
  // The line has 20 words but only 69 bytes, so it fits in one 127-byte read and the word limit
  // alone cuts it: ls and m0 to m14 remain.
  std::string line = "ls";
  for (int i = 0; i < 19; ++i) line += " m" + std::to_string(i);
  auto r = run_lines(line + "\n");
  EXPECT_EQ(r.calls("newfstatat").size(), 15u);
  std::string expected = kBanner;
  for (int i = 0; i < 15; ++i) expected += "ls stat failed: -2\n";
  EXPECT_EQ(r.out, expected + "# ");
}

// No prompt follows the banner because the run ends inside the reboot call. The extra word in
// "poweroff now" changes nothing.
TEST(Spine, PoweroffIsShutdown) {
  for (const char* line : {"shutdown\n", "poweroff\n", "poweroff now\n"}) {
    auto r = run_lines(line);
    EXPECT_EQ(r.result.stop, Stop::kPowerOff) << line;
    EXPECT_EQ(r.out, kBanner) << line;
    auto reboot = r.calls("reboot");
    ASSERT_EQ(reboot.size(), 1u) << line;
    EXPECT_EQ(reboot[0].x[0], 0xfee1deadu);
    EXPECT_EQ(reboot[0].x[1], 0x28121969u);
    EXPECT_EQ(reboot[0].x[2], 0x4321fedcu);
    EXPECT_EQ(reboot[0].x[3], 0u);
  }
}

// cd with no operand goes to "/"; only word 1 counts.
TEST(Spine, CdOperands) {
  TempTree t;
  t.dir("a/b");
  t.dir("c");
  Options o = default_options();
  o.files.root = t.path();
  // A successful cd prints nothing, so each one shows only as a bare prompt. The last cd starts
  // from "/", and ending in /c shows that the second operand was ignored.
  auto r = run_lines("cd a\npwd\ncd\npwd\ncd c a\npwd\n", o);
  EXPECT_EQ(r.out, kBanner + "# /a\n# # /\n# # /c\n# ");
}

// Commands that take word 1 get a null pointer when it is missing: each
// prints its own usage line and calls nothing.
TEST(Spine, MissingWordOne) {
  const std::pair<const char*, const char*> cases[] = {
      {"mkdir\n", "mkdir: usage: mkdir <path>\n"},
      {"cat\n", "cat: usage: cat <path>\n"},
      {"less\n", "less: usage: less <path>\n"},
      {"detmode\n", "detmode: usage detmode <baseline|det>\n"},
  };
  for (auto [line, usage] : cases) {
    auto r = run_lines(line);
    EXPECT_EQ(r.out, kBanner + usage + "# ") << line;
    // Only reads and writes may appear, so a missing word must be caught before any file call is
    // made with it.
    for (const TraceRecord& c : r.trace) EXPECT_TRUE(c.num == 0 || c.num == 1) << line << " made call " << c.num;
  }
}

}  // namespace
}  // namespace vexo::test
