// The command line of vexo-sim, one row per case: the words given, and the
// exit status, standard error and start of standard output they give.
// ctest: unicorn-when-sanitized
#include <gtest/gtest.h>

#include <unicorn/unicorn.h>

#include <cstdio>
#include <regex>
#include <set>
#include <sstream>

#include "sim/kernel/record.h"
#include "tests/elf_image.h"
#include "tests/tool_process.h"

namespace vexo::test {
namespace {

// The path is also the guest's first argument, so its length enters the byte sums of the stack
// test below.
const std::string kElf = VEXO_SHELL_ELF;
const std::string kU64Range = "must be from 0 to 18446744073709551615";
// The upper bound is 2^40. Options whose lowest value is 1 spell out their own text in the rows
// instead of using this one.
const std::string kTickRange = "must be from 0 to 1099511627776";

// A row the tool accepts has status 0, an empty err and the banner as out; a refused row has its
// one message line as err and an empty out.
struct CliRow {
  const char* name;
  std::vector<std::string> args;
  int status;
  std::string err;  // exactly
  std::string out;  // exactly
};

TEST(CommandLine, Faults) {
  TempTree t, io;
  // A record, for the options given beside its replay.
  const std::string rec = io.path() + "/run.rec";
  ASSERT_EQ(run_tool({"--root", t.path(), "--record", rec, kElf}, "pwd\n").status, 0);
  const std::vector<std::string> root{"--root", t.path()};
  auto with_root = [&](std::vector<std::string> a) {
    a.insert(a.begin(), root.begin(), root.end());
    return a;
  };
  const std::string refused_u64 = ": " + kU64Range + "\n";
  const CliRow rows[] = {
      {"an option takes one value: the ELF after it runs, the word after that is the guest's",
       with_root({"--inject", "getcwd=0", kElf, "extra"}), 0, "", kBanner},
      {"--inject may be given again", with_root({"--inject", "getcwd=0", "--inject", "reboot=-22", kElf}), 0, "",
       kBanner},
      {"an unknown option", with_root({"--bogus", kElf}), 1,
       "vexo-sim: The following argument was not expected: --bogus\n", ""},
      {"an option without its value", with_root({"--max-insns"}), 1, "vexo-sim: --max-insns: 1 required TEXT missing\n",
       ""},
      {"no ELF", with_root({"--seed", "7"}), 1, "vexo-sim: elf is required\n", ""},
      {"an option after the ELF is the guest's", with_root({kElf, "--max-insns", "10"}), 0, "", kBanner},
      {"--engine names no engine", with_root({"--engine", "qemu", kElf}), 1,
       "vexo-sim: --engine: must be dynarmic, unicorn or tiered\n", ""},
      {"--engine names no engine, on the demo tree",
       {"--engine", "qemu", kElf},
       1,
       "vexo-sim: --engine: must be dynarmic, unicorn or tiered\n",
       ""},
      {"--max-insns -1", with_root({"--max-insns", "-1", kElf}), 1, "vexo-sim: --max-insns" + refused_u64, ""},
      {"--max-insns -5", with_root({"--max-insns", "-5", kElf}), 1, "vexo-sim: --max-insns" + refused_u64, ""},
      {"--max-insns with a tail", with_root({"--max-insns", "5k", kElf}), 1, "vexo-sim: --max-insns" + refused_u64, ""},
      {"--seed -1", with_root({"--seed", "-1", kElf}), 1, "vexo-sim: --seed" + refused_u64, ""},
      {"--seed 2^64", with_root({"--seed", "18446744073709551616", kElf}), 1, "vexo-sim: --seed" + refused_u64, ""},
      {"--seed 2^64-1 is taken", with_root({"--seed", "18446744073709551615", kElf}), 0, "", kBanner},
      {"--seed in hexadecimal", with_root({"--seed", "0xffffffffffffffff", kElf}), 0, "", kBanner},
      {"--seed beyond 2^64 in hexadecimal", with_root({"--seed", "0x10000000000000000", kElf}), 1,
       "vexo-sim: --seed" + refused_u64, ""},
      {"--seed with a sign", with_root({"--seed", "+1", kElf}), 1, "vexo-sim: --seed" + refused_u64, ""},
      {"--det-interval 0", with_root({"--det-interval", "0", kElf}), 1,
       "vexo-sim: --det-interval: must be from 1 to 1099511627776\n", ""},
      {"--det-irq-interval 0", with_root({"--det-irq-interval", "0", kElf}), 1,
       "vexo-sim: --det-irq-interval: must be from 1 to 1099511627776\n", ""},
      {"--det-latency beyond 2^40", with_root({"--det-latency", "1099511627777", kElf}), 1,
       "vexo-sim: --det-latency: " + kTickRange + "\n", ""},
      {"--det-latency 2^64-1", with_root({"--det-latency", "18446744073709551615", kElf}), 1,
       "vexo-sim: --det-latency: " + kTickRange + "\n", ""},
      {"--det-interval 2^64-1", with_root({"--det-interval", "18446744073709551615", kElf}), 1,
       "vexo-sim: --det-interval: must be from 1 to 1099511627776\n", ""},
      {"--det-latency 2^40 is taken", with_root({"--det-latency", "1099511627776", kElf}), 0, "", kBanner},
      {"--det-wake beyond 2^40", with_root({"--det-wake", "18446744073709551615", kElf}), 1,
       "vexo-sim: --det-wake: " + kTickRange + "\n", ""},
      {"--det-jitter beyond 2^40", with_root({"--det-jitter", "1099511627777", kElf}), 1,
       "vexo-sim: --det-jitter: " + kTickRange + "\n", ""},
      {"--det-stall-max beyond 2^40", with_root({"--det-stall-max", "1099511627777", kElf}), 1,
       "vexo-sim: --det-stall-max: " + kTickRange + "\n", ""},
      {"--det-queue 0", with_root({"--det-queue", "0", kElf}), 1, "vexo-sim: --det-queue: must be from 1 to 4096\n",
       ""},
      {"--det-queue 4097", with_root({"--det-queue", "4097", kElf}), 1,
       "vexo-sim: --det-queue: must be from 1 to 4096\n", ""},
      {"--cpus with a bad role", with_root({"--cpus", "0,256", kElf}), 1,
       "vexo-sim: --cpus: CPU role '256': want a number from 0 to 255\n", ""},
      {"--inject of no call", with_root({"--inject", "nosuch=1", kElf}), 1,
       "vexo-sim: injection 'nosuch=1': no call named 'nosuch'\n", ""},
      {"a directory is not an executable", with_root({"/tmp"}), 2, "vexo-sim: /tmp: is a directory\n", ""},
      {"--tree-limit-entries -1", with_root({"--tree-limit-entries", "-1", kElf}), 1,
       "vexo-sim: --tree-limit-entries: must be from 0 to 4611686018427387904\n", ""},
      // What was given is shown escaped.
      {"an ELF name with a line feed", with_root({"no\nsuch.elf"}), 2,
       "vexo-sim: no\\x0asuch.elf: cannot open: No such file or directory\n", ""},
      {"an ELF name with an escape sequence", with_root({"x\x1b[2J\\"}), 2,
       "vexo-sim: x\\x1b[2J\\x5c: cannot open: No such file or directory\n", ""},
      {"a root with a line feed",
       {"--root", "no\nroot", kElf},
       1,
       "vexo-sim: --root: no\\x0aroot: not a directory\n",
       ""},
      {"a trace with a control byte", with_root({"--trace", "/nonexistent/t\x07", kElf}), 1,
       "vexo-sim: /nonexistent/t\\x07: No such file or directory\n", ""},
      // Where the debugger is to connect.
      {"--gdb x", {"--gdb", "x", kElf}, 1, "vexo-sim: --gdb: not a port or unix:PATH: x\n", ""},
      {"--gdb 70000", {"--gdb", "70000", kElf}, 1, "vexo-sim: --gdb: port out of range: 70000\n", ""},
      {"--gdb -1", {"--gdb", "-1", kElf}, 1, "vexo-sim: --gdb: not a port or unix:PATH: -1\n", ""},
      {"--gdb unix:", {"--gdb", "unix:", kElf}, 1, "vexo-sim: --gdb: unix: needs a socket path\n", ""},
      {"--gdb-allow-any-user without --gdb",
       {"--gdb-allow-any-user", kElf},
       1,
       "vexo-sim: --gdb-allow-any-user requires --gdb\n",
       ""},
      // A record and its replay: the record sets everything a replay runs with.
      {"--record with host time",
       {"--record", io.path() + "/r.rec", "--clock", "host", kElf},
       1,
       "vexo-sim: --record: needs --clock virtual (host time is not recorded)\n",
       ""},
      {"an option beside --replay",
       {"--replay", rec, "--seed", "3"},
       1,
       "vexo-sim: The following argument was not expected: --seed\n",
       ""},
      {"--record beside --replay",
       {"--replay", rec, "--record", io.path() + "/again.rec"},
       1,
       "vexo-sim: The following argument was not expected: --record\n",
       ""},
  };
  for (const CliRow& row : rows) {
    const ToolResult r = run_tool(row.args, "");
    EXPECT_EQ(r.status, row.status) << row.name;
    EXPECT_EQ(r.err, row.err) << row.name;
    EXPECT_EQ(r.out, row.out) << row.name;
  }
}

// A guest that writes each of its arguments after argv[0], with its NUL,
// to standard output, then exits with status 0.
const std::vector<uint32_t> kEchoArgs = {
    0xf94003f3,  // ldr x19, [sp]: argc
    0x910023f4,  // add x20, sp, #8: argv
    0xd2800035,  // mov x21, #1
    0xeb1302bf,  // loop: cmp x21, x19
    0x5400016a,  // b.ge done
    0xf8757a81,  // ldr x1, [x20, x21, lsl #3]
    0xd2800002,  // mov x2, #0
    0x38626823,  // len: ldrb w3, [x1, x2]
    0x91000442,  // add x2, x2, #1
    0x35ffffc3,  // cbnz w3, len
    0xd2800020,  // mov x0, #1
    0xd2800028,  // mov x8, #1: write(1, argv[i], its length and NUL)
    0xd4000001,  // svc #0
    0x910006b5,  // add x21, x21, #1
    0x17fffff5,  // b loop
    0xd2800000,  // done: mov x0, #0
    0xd2800168,  // mov x8, #11: _exit(0)
    0xd4000001,  // svc #0
};

// The first word that is neither an option nor an option's value is the
// ELF, and every word after it is the guest's, whatever it looks like; "--"
// ends the options too. Each row: the words before and after the ELF, and
// the guest's arguments as the guest reads them.
TEST(CommandLine, TheWordsAfterTheElfAreTheGuests) {
  TempTree t;
  const std::string elf = t.path() + "/args.elf";
  write_file(elf, tiny_elf(kEchoArgs));
  struct Row {
    const char* name;
    std::vector<std::string> before, after;
    std::string seen;  // each argument with its NUL
  };
  using namespace std::string_literals;
  const Row rows[] = {
      {"no arguments", {}, {}, ""},
      {"plain words", {}, {"foo", "bar"}, "foo\0bar\0"s},
      {"a long option of the tool's, with its value",
       {},
       {"foo", "--max-insns", "10"},
       "foo\0--max-insns\0"
       "10\0"s},
      {"a short option", {}, {"-l"}, "-l\0"s},
      {"--help", {}, {"--help"}, "--help\0"s},
      {"an option the tool does not know", {}, {"--bogus"}, "--bogus\0"s},
      {"-- after the ELF", {}, {"--", "-x"}, "--\0-x\0"s},
      {"-- before the ELF", {"--"}, {"-l"}, "-l\0"s},
      {"options before the ELF, the same after it",
       {"--seed", "7", "--max-insns=100000"},
       {"--seed", "8"},
       "--seed\0"
       "8\0"s},
      {"a value that looks like an option", {"--trace", "-"}, {"-x"}, "-x\0"s},
      {"an empty word", {}, {"", "x"}, "\0x\0"s},
  };
  for (const Row& row : rows) {
    std::vector<std::string> args{"--root", t.path()};
    args.insert(args.end(), row.before.begin(), row.before.end());
    args.push_back(elf);
    args.insert(args.end(), row.after.begin(), row.after.end());
    const ToolResult r = run_tool(args);
    EXPECT_EQ(r.status, 0) << row.name << ": " << r.err;
    EXPECT_EQ(r.out, row.seen) << row.name;
    if (row.before.size() < 2 || row.before[1] != "-") {
      EXPECT_EQ(r.err, "") << row.name;
    }
  }
}

// A record keeps the guest's words as given, options among them, and its
// replay hands them to the guest again; the tool's own options before the
// ELF shape the replay as they shaped the run.
TEST(CommandLine, ARecordKeepsTheGuestsWords) {
  TempTree t, io;
  const std::string elf = t.path() + "/args.elf", rec = io.path() + "/run.rec";
  write_file(elf, tiny_elf(kEchoArgs));
  using namespace std::string_literals;
  const ToolResult run =
      run_tool({"--root", t.path(), "--record", rec, "--max-insns", "1000", elf, "--max-insns", "10", "-l", "--"});
  ASSERT_EQ(run.status, 0) << run.err;
  const std::string seen =
      "--max-insns\0"
      "10\0-l\0--\0"s;
  EXPECT_EQ(run.out, seen);
  const ToolResult again = run_tool({"--replay", rec});
  EXPECT_EQ(again.status, 0) << again.err;
  EXPECT_EQ(again.out, seen);
  // The recorded budget holds in the replay: 20 instructions are too few.
  const ToolResult short_run = run_tool({"--root", t.path(), "--record", rec, "--max-insns", "20", elf, "x"});
  EXPECT_EQ(short_run.status, 4);
  const ToolResult short_again = run_tool({"--replay", rec});
  EXPECT_EQ(short_again.status, 4) << short_again.err;
  EXPECT_EQ(short_again.err, short_run.err);
}

// Every --inject given applies, whichever comes first: each row's calls
// are injected once each (the trace marks them).
TEST(CommandLine, EveryInjectApplies) {
  struct Row {
    const char* name;
    std::vector<std::string> injects;
    std::vector<std::string> want;  // the calls injected, in order
  };
  const Row rows[] = {
      {"getcwd, then read", {"getcwd#1=-13", "read#3=-4"}, {"getcwd -13", "read -4"}},
      {"read, then getcwd", {"read#3=-4", "getcwd#1=-13"}, {"getcwd -13", "read -4"}},
      {"three of them", {"read#3=-4", "getcwd#1=-13", "read#4=-4"}, {"getcwd -13", "read -4", "read -4"}},
      {"one", {"read#3=-4"}, {"read -4"}},
  };
  for (const Row& row : rows) {
    TempTree t, io;
    const std::string trace = io.path() + "/t.jsonl";
    std::vector<std::string> args{"--root", t.path(), "--trace", trace};
    for (const std::string& i : row.injects) {
      args.push_back("--inject");
      args.push_back(i);
    }
    args.push_back(kElf);
    const ToolResult r = run_tool(args, "pwd\ncat /etc/motd\nuname\nshutdown\n");
    EXPECT_EQ(r.status, 0) << row.name << ": " << r.err;
    std::vector<std::string> got;
    std::istringstream lines(slurp(trace));
    for (std::string line; std::getline(lines, line);) {
      if (line.find("\"injected\":true") == std::string::npos) continue;
      const size_t name = line.find("\"name\":\"") + 8, ret = line.find("\"ret\":") + 6;
      got.push_back(line.substr(name, line.find('"', name) - name) + " " + line.substr(ret, line.find(',', ret) - ret));
    }
    EXPECT_EQ(got, row.want) << row.name;
  }
}

// VEXO_ENGINE chooses the engine when --engine does not; a name that is no
// engine's is refused as --engine refuses one, even beside --engine. An
// empty one is one not set.
TEST(CommandLine, VexoEngine) {
  TempTree t;
  struct Row {
    const char* name;
    std::string value;
    std::vector<std::string> extra;
    int status;
    std::string err, out;
  };
  const std::string refused = "vexo-sim: VEXO_ENGINE: must be dynarmic, unicorn or tiered\n";
  const Row rows[] = {
      {"an engine's name", "unicorn", {}, 0, "", kBanner},
      {"empty", "", {}, 0, "", kBanner},
      {"no engine's name", "qemu", {}, 1, refused, ""},
      {"a name in capitals", "Unicorn", {}, 1, refused, ""},
      {"a name with a space", "unicorn ", {}, 1, refused, ""},
      {"beside --engine", "qemu", {"--engine", "unicorn"}, 1, refused, ""},
      {"beside a bad --engine: the option is named first",
       "qemu",
       {"--engine", "x"},
       1,
       "vexo-sim: --engine: must be dynarmic, unicorn or tiered\n",
       ""},
  };
  for (const Row& row : rows) {
    std::vector<std::string> args{"--root", t.path()};
    args.insert(args.end(), row.extra.begin(), row.extra.end());
    args.push_back(kElf);
    const ToolResult r = run_tool(args, "shutdown\n", {"VEXO_ENGINE=" + row.value});
    EXPECT_EQ(r.status, row.status) << row.name;
    EXPECT_EQ(r.err, row.err) << row.name;
    EXPECT_EQ(r.out, row.out) << row.name;
  }
}

// Ten arguments of 120 kB do not fit the 1 MiB initial stack's quarter
// that arguments may take: refused before the run, not a guest fault.
TEST(CommandLine, ArgumentsLargerThanTheStack) {
  TempTree t;
  std::vector<std::string> args{"--root", t.path(), kElf};
  // Each word stays under the host's own limit for one argument, so the host starts the tool and
  // the refusal is the tool's.
  for (int i = 0; i < 10; ++i) args.push_back(std::string(120000, 'a'));
  const ToolResult r = run_tool(args);
  EXPECT_EQ(r.status, 1);
  // The strings with their NULs, argc, 11 pointers, two nulls, and the
  // stack pointer's alignment.
  const size_t taken = 10 * 120001 + kElf.size() + 1 + 14 * 8 + 15;
  // The 14 words are 1 + 11 + 2, or 112 bytes, so the total is 1200138 plus the length of the
  // ELF's path. The bound is 1048576 / 4 = 262144.
  EXPECT_EQ(r.err, "vexo-sim: the guest's arguments take " + std::to_string(taken) +
                       " bytes of the initial stack; at most 262144 fit\n");
  // Not even the banner appears, since the guest never starts.
  EXPECT_EQ(r.out, "");

  // Exactly at the bound, the shell runs (two words: the host takes no
  // single argument of more than 128 KiB).
  args.resize(3);
  // The same sum solved for the strings: six words are argc, three pointers and two nulls, then 15
  // for alignment, the path with its NUL, and the NULs of the two new words. That leaves 262078
  // less the path's length.
  const size_t room = 262144 - 6 * 8 - 15 - (kElf.size() + 1) - 2;
  args.push_back(std::string(room / 2, 'b'));
  // Subtracting the half instead of halving again keeps the odd byte: a room of 262001 splits into
  // 131000 and 131001, and the total stays exactly at the bound.
  args.push_back(std::string(room - room / 2, 'c'));
  const ToolResult ok = run_tool(args, "shutdown\n");
  EXPECT_EQ(ok.status, 0) << ok.err;
  EXPECT_EQ(ok.out, kBanner);
}

// The long option names a help text lists, one an option line: "  --name"
// or "  -h,--name" at the start of the line.
std::set<std::string> help_options(const std::string& help) {
  std::set<std::string> names;
  const std::regex line(R"(^  (?:-[a-z],)?(--[a-z][a-z-]*))");
  std::istringstream in(help);
  for (std::string l; std::getline(in, l);) {
    std::smatch m;
    if (std::regex_search(l, m, line)) names.insert(m[1]);
  }
  return names;
}

// The option names of the README's option table: every --name in the
// first cell of a row of the table headed "| option | meaning |".
std::set<std::string> readme_options() {
  std::ifstream in(std::string(VEXO_SOURCE_DIR) + "/README.md");
  std::set<std::string> names;
  bool in_table = false;
  const std::regex name(R"(--[a-z][a-z-]*)");
  for (std::string l; std::getline(in, l);) {
    if (l == "| option | meaning |") {
      in_table = true;
      continue;
    }
    if (!in_table) continue;
    if (l.rfind("|", 0) != 0) break;
    const std::string cell = l.substr(1, l.find(" |", 1));
    for (std::sregex_iterator it(cell.begin(), cell.end(), name), end; it != end; ++it) names.insert(it->str());
  }
  return names;
}

// The README's option table and --help name the same options; a replay's
// help lists only options of that table.
TEST(CommandLine, HelpAndTheReadmeListTheSameOptions) {
  const std::set<std::string> readme = readme_options();
  ASSERT_FALSE(readme.empty()) << "no option table in README.md";
  const ToolResult help = run_tool({"--help"});
  ASSERT_EQ(help.status, 0) << help.err;
  EXPECT_EQ(help_options(help.out), readme);

  const ToolResult replay = run_tool({"--replay", "x", "--help"});
  ASSERT_EQ(replay.status, 0) << replay.err;
  const std::set<std::string> replay_names = help_options(replay.out);
  EXPECT_TRUE(replay_names.count("--replay"));
  for (const std::string& n : replay_names) EXPECT_TRUE(readme.count(n)) << n << ", in --replay's help";
}

// What the package manager says of a package: the numbers that open its
// version ("2.0.1" of "2.0.1.post1-1+b1").
std::string package_version(const std::string& package) {
  const std::string cmd = "timeout 30 dpkg-query -W -f '${Version}' " + package + " 2>/dev/null";
  std::FILE* p = ::popen(cmd.c_str(), "r");
  if (!p) return "";
  std::string v;
  char buf[256];
  for (size_t n; (n = std::fread(buf, 1, sizeof buf, p)) > 0;) v.append(buf, n);
  ::pclose(p);
  std::smatch m;
  return std::regex_search(v, m, std::regex("^[0-9]+(\\.[0-9]+)*")) ? m.str() : "";
}

// --version: the tool's version and record format, dynarmic's version as
// its package has it, and Unicorn's, the library's own report beside the
// package's; a replay's command line answers the same.
TEST(CommandLine, Version) {
  const std::string dynarmic = package_version("libdynarmic-dev");
  const std::string unicorn = package_version("libunicorn-dev");
  ASSERT_FALSE(dynarmic.empty()) << "dpkg-query: no version of libdynarmic-dev";
  ASSERT_FALSE(unicorn.empty()) << "dpkg-query: no version of libunicorn-dev";
  unsigned major = 0, minor = 0;
  uc_version(&major, &minor);
  const std::regex want(
      "vexo-sim [0-9]+\\.[0-9]+\\.[0-9]+ \\(record format " + std::to_string(record_format::kVersion) + "\\)\n" +
      "dynarmic " + std::regex_replace(dynarmic, std::regex("\\."), "\\.") + " \\(built with\\)\n" + "Unicorn " +
      std::to_string(major) + "\\." + std::to_string(minor) + " \\(as the library reports it; built with " +
      std::regex_replace(unicorn, std::regex("\\."), "\\.") + "\\)\n");
  for (const std::vector<std::string>& args :
       {std::vector<std::string>{"--version"}, std::vector<std::string>{"--replay", "x", "--version"}}) {
    const ToolResult r = run_tool(args);
    EXPECT_EQ(r.status, 0) << args.size();
    EXPECT_EQ(r.err, "") << args.size();
    EXPECT_TRUE(std::regex_match(r.out, want)) << r.out;
  }
}

}  // namespace
}  // namespace vexo::test
