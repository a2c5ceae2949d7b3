// The instruction budget holds on every engine, whatever closes a loop:
// a loop that branches through a register (adr x9, .; br x9) once ran on
// dynarmic without ever returning to the model.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "sim/engine/cpu.h"
#include "sim/kernel/machine.h"
#include "tests/elf_image.h"

namespace vexo {
namespace {

TEST(Budget, EndsEveryKindOfLoopOnEveryEngine) {
  struct Case {
    const char* name;
    std::vector<uint32_t> code;
  };
  const Case cases[] = {
      {"b .", {0x14000000}},
      {"adr x9, .; br x9", {0x10000009, 0xd61f0120}},
      {"adr x30, .; ret", {0x1000001e, 0xd65f03c0}},
      {"adr x9, .; blr x9", {0x10000009, 0xd63f0120}},
  };
  const Engine before = Cpu::default_engine();
  for (Engine e : {Engine::kDynarmic, Engine::kUnicorn, Engine::kTiered}) {
    Cpu::set_default_engine(e);
    for (const Case& c : cases) {
      test::ElfImage elf;
      elf.code = c.code;
      Options o;
      o.max_insns = 100000;
      o.quiet = true;
      Machine m(o);
      ASSERT_EQ(m.load(elf.build()), "") << c.name;
      const RunResult r = m.run();
      EXPECT_EQ(r.stop, Stop::kBudget) << engine_name(e) << ": " << c.name;
      EXPECT_EQ(m.insns(), 100000u) << engine_name(e) << ": " << c.name;
    }
  }
  Cpu::set_default_engine(before);
}

}  // namespace
}  // namespace vexo
