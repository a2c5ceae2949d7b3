// The past of a run under the debugger: every call's effects as it was
// made (an in-memory record), and checkpoints of the machine every so many
// instructions. Going back restores the latest checkpoint at or before the
// instruction count wanted and answers the calls from there on from the
// record (console output included), so that nothing outside the guest
// happens twice; once the run is back at the present, the machine is put
// back exactly as it was there and runs live again.
#pragma once
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <deque>
#include <memory>
#include <optional>
#include <vector>

#include "sim/kernel/machine.h"
#include "sim/kernel/record.h"
#include "sim/kernel/snapshot.h"

namespace vexo::debug {

class History {
 public:
  // Instructions between two checkpoints: going back replays at most this
  // many (a few milliseconds of guest code).
  static constexpr uint64_t kInterval = uint64_t{1} << 22;
  static constexpr size_t kDefaultBudget = size_t{256} << 20;

  // Keeps the history of `m` from where it stands, the first checkpoint
  // there; at most `budget` bytes of checkpoints (the oldest go first),
  // one every `interval` instructions.
  History(Machine& m, size_t budget, uint64_t interval = kInterval);
  ~History();
  History(const History&) = delete;
  History& operator=(const History&) = delete;

  bool replaying() const { return replaying_; }
  // The instruction count the run has reached live.
  uint64_t present() const { return present_; }
  // The earliest instruction count the history reaches back to.
  uint64_t oldest() const { return cps_.front().snap.retired; }
  // The latest checkpoint before `insns`, if any.
  std::optional<uint64_t> checkpoint_before(uint64_t insns) const;

  // Puts the machine on the latest checkpoint at or before `insns` and
  // answers calls from the record from there; false when the history does
  // not reach back so far.
  bool rewind_to(uint64_t insns);
  // The end of a run slice: no later than the present while replaying,
  // than the next checkpoint due while live.
  uint64_t cap(uint64_t until) const {
    const uint64_t limit = replaying_ ? present_ : cps_.back().snap.retired + interval_;
    if (!replaying_ && limit <= m_.insns()) return until;  // one was due inside a call
    return until > limit ? limit : until;
  }
  // After each run slice: at the present again, the machine becomes what it
  // was there and runs live; live, the present moves and a checkpoint is
  // taken when one is due.
  void after_run();

  size_t checkpoints() const { return cps_.size(); }
  size_t bytes() const { return bytes_; }
  size_t budget() const { return budget_; }
  // The instruction count of each checkpoint, oldest first.
  std::vector<uint64_t> checkpoint_counts() const;
  // What the in-memory record of the calls holds.
  size_t record_bytes() const { return rec_.held_bytes(); }
  // The call trace of the live run (null: none). While the past is made
  // again the trace is off, and `f` takes effect back at the present.
  void set_trace(std::FILE* f);
  std::FILE* trace() const { return trace_; }

 private:
  struct Checkpoint {
    Snapshot snap;
    size_t call;  // the index of the next call in the record
  };
  void checkpoint();
  void go_live();

  Machine& m_;
  size_t budget_;
  uint64_t interval_;
  Recording rec_;
  Replayer replayer_;
  std::unique_ptr<Recorder> own_;
  std::FILE* sink_ = nullptr;
  Recorder* recorder_;
  Replayer* live_replay_;  // a run replayed from a file answers from it
  std::FILE* trace_;
  std::deque<Checkpoint> cps_;
  std::optional<Snapshot> present_snap_;  // the machine at the present, while replaying
  uint64_t present_ = 0;
  bool replaying_ = false;
  size_t bytes_ = 0;
};

}  // namespace vexo::debug
