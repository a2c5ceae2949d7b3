// The one place every call goes through, and the only one that runs a
// handler of the dispatch table. It tells the console of the call first
// (ConsoleHook), waiting for input where the run asks it to; then, live, it
// counts the call and applies an injected result or the test's answer,
// else runs the handler; in replay it makes the call as the replayer plans
// it (the recorded answer, the handler run live, or run for its output).
// It records the call in the trace; and it is the boundary that no
// exception of the model crosses (it would cross the engine's callback):
// any exception ends the run with Stop::kError and one line naming the call
// and what failed.
#pragma once
#include <array>
#include <cstdint>
#include <cstdio>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "sim/base/run_control.h"
#include "sim/kernel/call_table.h"

namespace vexo {

class Recorder;
class Replayer;

// The K-th call of a name (every call when nth is 0) returns `value` and has
// no other effect.
struct Injection {
  uint64_t num = 0;
  uint64_t nth = 0;
  int64_t value = 0;
};
// Parses NAME[#K]=VALUE; nullopt with `error` set when malformed.
std::optional<Injection> parse_injection(std::string_view text, std::string& error);

struct TraceRecord {
  uint64_t num;
  std::array<uint64_t, 6> x;
  int64_t ret;
  uint64_t pc;
  uint64_t insns;  // guest instructions retired before the trap
  bool injected;
};

// A call number that names no call: where the run first met it and how
// often it came. Each number is reported once when first met, however
// often a guest calls it (a program for another system may call one in a
// loop); the count is for the end of the run.
struct UnknownCall {
  uint64_t first_pc = 0;
  uint64_t count = 0;
};

struct DispatchOptions {
  std::vector<Injection> injections;
  bool keep_trace = false;  // keep TraceRecords in memory
  bool quiet = false;       // no diagnostics on standard error
  // JSON lines, one per trap, when set. A failed write of it ends the run
  // with Stop::kOutputFailed.
  std::FILE* trace = nullptr;
  // For tests of the boundary: the handler of this call throws.
  std::optional<uint64_t> throw_in;
  // Recording a run: every call is told to the recorder. Replaying one:
  // the replayer plans every call (sim/kernel/record.h).
  Recorder* record = nullptr;
  Replayer* replay = nullptr;
};

class Dispatcher {
 public:
  // Called before each call is answered; when it returns true it has
  // answered the call itself with `ret`.
  using Answer = std::function<bool(const Call&, int64_t& ret)>;

  // `console` is services.console seen through its hook; `wait`, when
  // given, is asked before a console read that would wait for host input.
  Dispatcher(Services services, ConsoleHook& console, Stopper& stopper, InputWait* wait, DispatchOptions o,
             Answer answer);

  // Answers one call into `ret`; `insns` is what the trace records for it.
  // False when the call was not made: `wait` was interrupted before a
  // console read, which is to be made again when the run resumes.
  bool dispatch(const Call& c, uint64_t insns, int64_t& ret);
  const std::vector<TraceRecord>& trace() const { return trace_; }
  void clear_trace() { trace_.clear(); }
  // Between calls: make the next calls as `r` plans them (null: live),
  // as a debugger does going back and forth over a run's history.
  void set_replay(Replayer* r) { o_.replay = r; }
  // Each unknown number met, up to kMaxUnknown of them; the calls of
  // numbers past those are counted together (other_unknown_calls), so a
  // guest that calls a new number each time cannot grow the model's memory
  // or its diagnostics without bound.
  static constexpr size_t kMaxUnknown = 64;
  const std::map<uint64_t, UnknownCall>& unknown_calls() const { return unknown_; }
  uint64_t other_unknown_calls() const { return other_unknown_; }
  // The recorder and the trace file can be switched off likewise, for a
  // stretch of the run made again from a record.
  void set_record(Recorder* r) { o_.record = r; }
  void set_trace(std::FILE* f) { o_.trace = f; }
  std::FILE* trace_file() const { return o_.trace; }
  // One more injection, for the calls made from now on (a debugger's
  // `monitor inject`); #K counts the run's calls from its start, as
  // --inject does.
  void add_injection(const Injection& inj) { o_.injections.push_back(inj); }
  // The calls made so far, by number (numbers from kMaxCall share the last
  // slot), live and in replay alike.
  const std::array<uint64_t, kMaxCall + 1>& counts() const { return counts_; }

  // Snapshots (sim/kernel/snapshot.h): the per-call counts that #K
  // injections count against, and the kept trace. Lines already written
  // to a trace file stay written.
  struct State {
    std::array<uint64_t, kMaxCall + 1> counts{};
    std::vector<TraceRecord> trace;
  };
  State save() const { return {counts_, trace_}; }
  void restore(const State& s) {
    counts_ = s.counts;
    trace_ = s.trace;
  }

 private:
  int64_t answer(const Call& c, const CallInfo* info, bool& injected);
  int64_t replayed(const Call& c, uint64_t insns, const CallInfo* info, bool& injected);
  // The one call of a handler.
  int64_t run_handler(const Call& c, const CallInfo& info) { return info.handler(services_, c); }
  void write_trace(const Call& c, const CallInfo* info, int64_t ret, uint64_t insns, bool injected);

  Services services_;
  ConsoleHook& console_;
  Stopper& stopper_;
  InputWait* wait_;
  DispatchOptions o_;
  Answer answer_;
  std::array<uint64_t, kMaxCall + 1> counts_{};
  std::vector<TraceRecord> trace_;
  std::map<uint64_t, UnknownCall> unknown_;
  uint64_t other_unknown_ = 0;
  bool trace_failed_ = false;
};

}  // namespace vexo
