// A program for another system: the calls vexo-sim does not know give
// -38, each number is shown once and counted, and the numbers shown are
// bounded. Each row runs the real tool on a guest of a few instructions.
#include <gtest/gtest.h>

#include "tests/child_process.h"
#include "tests/harness.h"
#include "tests/tool_process.h"

namespace vexo::test {
namespace {

// x19 = n; n times: call 93, then 200, each must give -38; then _exit(0)
// (or _exit(1) at the first other result).
std::vector<uint32_t> unknown_calls_loop(uint32_t n) {
  return {0xd2800013u | (n << 5),
          0xd2800ba8,
          0xd4000001,
          0xb100981f,
          0x54000141,  // x8 = 93; svc; cmn x0, #38; b.ne bad
          0xd2801908,
          0xd4000001,
          0xb100981f,
          0x540000c1,  // x8 = 200; ...
          0xf1000673,
          0x54fffee1,  // subs x19, x19, #1; b.ne loop
          0xd2800000,
          0xd2800168,
          0xd4000001,  // _exit(0)
          0xd2800020,
          0xd2800168,
          0xd4000001};  // bad: _exit(1)
}

struct UnknownRow {
  uint32_t times;
  std::string counted;  // how the count reads
};

TEST(UnknownCalls, ReportedOnceAndCounted) {
  const UnknownRow rows[] = {{1, "1 time"}, {1000, "1000 times"}, {65535, "65535 times"}};
  for (const UnknownRow& row : rows) {
    TempTree t;
    const std::string elf = t.path() + "/linux.elf";
    write_file(elf, tiny_elf(unknown_calls_loop(row.times)));
    const ToolResult r = run_tool({"--root", t.path(), elf});
    EXPECT_EQ(r.status, 0) << row.times << " (6: a call did not return -38)";
    EXPECT_EQ(r.err,
              "vexo-sim: unknown call 93 at pc 0x20000008 (it returns -38; later calls of it are counted, not shown)\n"
              "vexo-sim: unknown call 200 at pc 0x20000018 (it returns -38; later calls of it are counted, not shown)\n"
              "vexo-sim: unknown call 93 came " +
                  row.counted +
                  " (first at pc 0x20000008)\n"
                  "vexo-sim: unknown call 200 came " +
                  row.counted + " (first at pc 0x20000018)\n")
        << row.times;
    EXPECT_EQ(r.out, "");
  }
}

// A guest that calls a new number each time: the first 64 numbers are
// shown and counted one by one, the rest together, in one line each.
TEST(UnknownCalls, ManyUnknownNumbersAreBounded) {
  // x19 from 100 to 169: call x19, which must give -38; then _exit(0).
  const std::vector<uint32_t> code = {0xd2800c93, 0xaa1303e8, 0xd4000001, 0xb100981f, 0x540000e1,
                                      0x91000673, 0xf102aa7f, 0x54ffff41, 0xd2800000, 0xd2800168,
                                      0xd4000001, 0xd2800020, 0xd2800168, 0xd4000001};
  TempTree t;
  const std::string elf = t.path() + "/many.elf";
  write_file(elf, tiny_elf(code));
  const ToolResult r = run_tool({"--root", t.path(), elf});
  EXPECT_EQ(r.status, 0);
  std::string want;
  for (int n = 100; n < 164; ++n)
    want += "vexo-sim: unknown call " + std::to_string(n) +
            " at pc 0x20000008 (it returns -38; later calls of it are counted, not shown)\n";
  want +=
      "vexo-sim: unknown call 164 at pc 0x20000008 is the 65th unknown number; further new ones are counted "
      "together, not shown\n";
  for (int n = 100; n < 164; ++n)
    want += "vexo-sim: unknown call " + std::to_string(n) + " came 1 time (first at pc 0x20000008)\n";
  want += "vexo-sim: 6 more calls of further unknown numbers\n";
  EXPECT_EQ(r.err, want);
}

}  // namespace
}  // namespace vexo::test
