// Runs build/vexo-sim as a process, with no shell in between (so that
// arguments of any size reach it as they are), input from a file, and
// standard output and error captured apart.
#pragma once
#include <fstream>
#include <string>
#include <vector>

#include "tests/child_process.h"
#include "tests/harness.h"

namespace vexo::test {

struct ToolResult {
  int status = -1;  // exit status, -1 when the tool did not exit
  std::string out, err;
};

// `env` entries ("NAME=VALUE") replace or add to the tool's environment.
inline ToolResult run_tool(const std::vector<std::string>& args, const std::string& input = "",
                           const std::vector<std::string>& env = {}) {
  TempTree io;
  const std::string in = io.path() + "/in", out = io.path() + "/out", err = io.path() + "/err";
  std::ofstream(in) << input;
  ToolResult r;
  {
    Child c(args, {Stdio::file(in), Stdio::file(out), Stdio::file(err)}, env);
    const int status = c.wait(300);
    r.status = status >= 0 ? status : -1;
  }
  r.out = slurp(out);
  r.err = slurp(err);
  return r;
}

}  // namespace vexo::test
