#include "tests/harness.h"

#include <gtest/gtest.h>

namespace vexo::test {

Options with(Options o, const std::vector<const char*>& injections) {
  const std::string error = add_injections(o, injections);
  EXPECT_EQ(error, "");
  return o;
}

}  // namespace vexo::test
