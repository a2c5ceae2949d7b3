// What a service may ask of the run that hosts it: to end the run, the
// guest's clock, and to forget code translated from a changed range; and
// what the dispatcher may ask of the console and of the run before a call.
// Each is a narrow interface, so that a room given one reaches nothing else
// of the machine or of the service behind it.
#pragma once
#include <cstdint>
#include <string>

#include "sim/base/call.h"
#include "sim/base/guest_addr.h"

namespace vexo {

enum class Stop {
  kPowerOff,      // reboot with the power-off request
  kInputEnded,    // the guest waited for a line after its input had ended
  kExit,          // the guest called _exit
  kReturned,      // a function entered by call() returned
  kFault,         // guest CPU fault: bad access, undefined instruction, ...
  kBudget,        // the instruction budget ran out
  kError,         // the model failed (a bug of ours, reported, never hidden)
  kOutputFailed,  // standard output or the trace could not be written
  kInterrupted,   // the host asked the run to end (a signal to the tool)
  kPaused,        // stopped before a call that Machine::pause_before named
};

// What ended a run, in a word or two, for diagnostics.
const char* stop_name(Stop s);

class Stopper {
 public:
  virtual ~Stopper() = default;
  // Ends the run after the current call; the first request wins.
  virtual void stop(Stop why, int status = 0) = 0;
  // The same, with the one line that says what happened (kFault, kError,
  // kOutputFailed).
  virtual void stop_with(Stop why, std::string message) = 0;
};

class Clock {
 public:
  virtual ~Clock() = default;
  // The virtual counter CNTVCT_EL0 as the guest reads it.
  virtual uint64_t now() const = 0;
};

class CodeCache {
 public:
  virtual ~CodeCache() = default;
  // Drops translated code of a range whose pages were unmapped or changed
  // protection, so that the next fetch there is checked again.
  virtual void invalidate_code(GuestAddr addr, uint64_t len) = 0;
};

// The console as the dispatcher sees it (sim/services/console.h).
class ConsoleHook {
 public:
  virtual ~ConsoleHook() = default;
  // Told of each call before it is made: the console's rules that hang on
  // what the guest calls next live behind this one hook. True when `c` is
  // a read of the console that would wait for host input.
  virtual bool before_call(const Call& c) = 0;
  // Writes the output held back, so that a line the model prints on the
  // host's standard error comes after it; false when standard output
  // failed.
  virtual bool flush() = 0;
};

// Before a console read that would wait for host input (ConsoleHook):
// true once the call may be made, false when the wait was interrupted; the
// call is then not made, and is made again when the run resumes.
class InputWait {
 public:
  virtual ~InputWait() = default;
  virtual bool wait_input() = 0;
};

}  // namespace vexo
