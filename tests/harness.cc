#include "tests/harness.h"

#include <gtest/gtest.h>

#include "sim/engine/engines.h"

namespace vexo::test {

namespace {

// The pooled engines go when the suite's cases are done, before main
// returns: a tiered engine's thread still building dynarmic then finishes
// while nothing has been torn down, rather than meet the exit handlers.
class DrainEngines final : public ::testing::Environment {
 public:
  void TearDown() override { drain_engine_pools(); }
};
::testing::Environment* const kDrainEngines = ::testing::AddGlobalTestEnvironment(new DrainEngines);

}  // namespace

Options with(Options o, const std::vector<const char*>& injections) {
  const std::string error = add_injections(o, injections);
  EXPECT_EQ(error, "");
  return o;
}

}  // namespace vexo::test
