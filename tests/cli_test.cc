// The command line of vexo-sim, one row per case: the words given, and the
// exit status, standard error and start of standard output they give.
#include <gtest/gtest.h>

#include "tests/tool_process.h"

namespace vexo::test {
namespace {

const std::string kElf = VEXO_SHELL_ELF;
const std::string kU64Range = "must be from 0 to 18446744073709551615";
const std::string kTickRange = "must be from 0 to 1099511627776";

struct CliRow {
  const char* name;
  std::vector<std::string> args;
  int status;
  std::string err;  // exactly
  std::string out;  // exactly
};

TEST(CommandLine, Faults) {
  TempTree t;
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
  };
  for (const CliRow& row : rows) {
    const ToolResult r = run_tool(row.args, "");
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
  for (int i = 0; i < 10; ++i) args.push_back(std::string(120000, 'a'));
  const ToolResult r = run_tool(args);
  EXPECT_EQ(r.status, 1);
  // The strings with their NULs, argc, 11 pointers, two nulls, and the
  // stack pointer's alignment.
  const size_t taken = 10 * 120001 + kElf.size() + 1 + 14 * 8 + 15;
  EXPECT_EQ(r.err, "vexo-sim: the guest's arguments take " + std::to_string(taken) +
                       " bytes of the initial stack; at most 262144 fit\n");
  EXPECT_EQ(r.out, "");

  // Exactly at the bound, the shell runs (two words: the host takes no
  // single argument of more than 128 KiB).
  args.resize(3);
  const size_t room = 262144 - 6 * 8 - 15 - (kElf.size() + 1) - 2;
  args.push_back(std::string(room / 2, 'b'));
  args.push_back(std::string(room - room / 2, 'c'));
  const ToolResult ok = run_tool(args, "shutdown\n");
  EXPECT_EQ(ok.status, 0) << ok.err;
  EXPECT_EQ(ok.out, kBanner);
}

}  // namespace
}  // namespace vexo::test
