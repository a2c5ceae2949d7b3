// Loader fuzzing: any bytes as the executable. The loader must refuse them
// with one non-empty line or load them; a loaded image then runs for a
// short budget with no file tree, where anything the guest does must end
// as a stop of the machine, never as a crash of the model.
#include "fuzz/common.h"

namespace {

using namespace vexo;
using namespace vexo::fuzz;

constexpr uint64_t kRunBudget = 200'000;

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  Options o;
  o.quiet = true;
  o.console.capture = false;
  o.max_insns = kRunBudget;
  Machine m(o);
  const std::string e = m.load(std::vector<uint8_t>(data, data + size));
  if (!e.empty()) {
    if (e.find('\n') != std::string::npos) fail("refusal of more than one line: " + e);
    return 0;
  }
  // The kernel's executable form: the entry point is the segment's first byte.
  if (m.entry() != m.segment_base() || m.segment_end() <= m.segment_base())
    fail("loaded with the entry point elsewhere than the segment's first byte");
  (void)m.symbol("_start");  // the symbol table is read from untrusted bytes too
  const RunResult r = m.run();
  if (r.stop == Stop::kError || r.stop == Stop::kReturned)
    fail(std::string("run ended by ") + stop_name(r.stop) + ": " + r.message);
  return 0;
}
