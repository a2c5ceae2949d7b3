/*
 * Maps each reason a run can end to a fixed string literal, so the caller has nothing to free.
 */
#include "sim/base/run_control.h"

namespace vexo {

const char* stop_name(Stop s) {
  switch (s) {
    case Stop::kPowerOff:
      return "power-off";
    case Stop::kInputEnded:
      return "end of input";
    case Stop::kExit:
      return "exit";
    case Stop::kReturned:
      return "return";
    case Stop::kFault:
      return "fault";
    case Stop::kBudget:
      return "budget";
    case Stop::kError:
      return "model error";
    case Stop::kOutputFailed:
      return "failed output";
    case Stop::kInterrupted:
      return "signal";
    case Stop::kPaused:
      return "paused";
  }
  // With no default above, a compiler can warn of an unnamed enumerator; only values outside the
  // enum get here.
  return "?";
}

}  // namespace vexo
