// The suites' side of the test library (testing/): its runs of the shell,
// and what only GoogleTest can do with them.
#pragma once
#include <string>
#include <vector>

#include "testing/shell.h"
#include "testing/tree.h"

namespace vexo::test {

// `o` with injections added, each written as on the command line
// ("read#3=-4"); a malformed one fails the test.
Options with(Options o, const std::vector<const char*>& injections);

}  // namespace vexo::test
