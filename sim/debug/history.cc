#include "sim/debug/history.h"

#include <unordered_set>

namespace vexo::debug {

History::History(Machine& m, size_t budget, uint64_t interval)
    : m_(m),
      budget_(budget),
      interval_(interval),
      replayer_(rec_),
      recorder_(m.options().record),
      live_replay_(m.options().replay),
      trace_(m.options().trace) {
  if (!recorder_) {
    // The record of a run that is not kept in a file: its bytes go to the
    // null device, the history is what the debugger keeps.
    sink_ = std::fopen("/dev/null", "wb");
    own_ = std::make_unique<Recorder>(RecordHeader{}, sink_);
    own_->attach(m.mem());
    recorder_ = own_.get();
    m.dispatcher().set_record(recorder_);
  }
  recorder_->keep_in(&rec_);
  // The calls recorded so far are not in the history; its record starts
  // with the next call.
  rec_.end.stop = Stop::kPaused;  // no call of the record ends the run
  replayer_.attach(m.mem());
  replayer_.set_live_output(false);
  present_ = m.insns();
  checkpoint();
}

History::~History() {
  if (replaying_) go_live();
  recorder_->keep_in(nullptr);
  if (own_) {
    m_.dispatcher().set_record(nullptr);
    own_.reset();
  }
  if (sink_) std::fclose(sink_);
}

std::optional<uint64_t> History::checkpoint_before(uint64_t insns) const {
  for (auto it = cps_.rbegin(); it != cps_.rend(); ++it)
    if (it->snap.retired < insns) return it->snap.retired;
  return std::nullopt;
}

void History::checkpoint() {
  Checkpoint c{m_.snapshot(cps_.empty() ? nullptr : &cps_.back().snap), rec_.calls.size()};
  cps_.push_back(std::move(c));
  account();
  // The oldest go while over budget; the newest stays whatever it costs.
  while (cps_.size() > 1 && bytes_ > budget_) {
    cps_.pop_front();
    account();
  }
}

// The bytes the checkpoints hold: each page's bytes once however many
// checkpoints share them, and what each keeps besides.
void History::account() {
  std::unordered_set<const void*> seen;
  size_t n = 0;
  for (const Checkpoint& c : cps_) {
    n += sizeof c + c.snap.memory.pages.size() * sizeof(GuestMemory::Image::Page) +
         c.snap.dispatch.trace.size() * sizeof(TraceRecord);
    for (const GuestMemory::Image::Page& p : c.snap.memory.pages)
      if (p.data && seen.insert(p.data.get()).second) n += GuestMemory::kPageSize;
  }
  bytes_ = n;
}

bool History::rewind_to(uint64_t insns) {
  const Checkpoint* at = nullptr;
  for (auto it = cps_.rbegin(); it != cps_.rend(); ++it)
    if (it->snap.retired <= insns) {
      at = &*it;
      break;
    }
  if (!at) return false;
  if (!replaying_) {
    present_snap_ = m_.snapshot(&cps_.back().snap);
    replaying_ = true;
    Dispatcher& d = m_.dispatcher();
    d.set_record(nullptr);
    d.set_trace(nullptr);
    d.set_replay(&replayer_);
  }
  m_.restore(at->snap);
  replayer_.seek(at->call);
  return true;
}

void History::go_live() {
  m_.restore(*present_snap_);
  present_snap_.reset();
  replaying_ = false;
  Dispatcher& d = m_.dispatcher();
  d.set_replay(live_replay_);
  d.set_trace(trace_);
  d.set_record(recorder_);
}

void History::after_run() {
  if (replaying_) {
    if (m_.insns() >= present_) go_live();
    return;
  }
  present_ = m_.insns();
  if (present_ - cps_.back().snap.retired >= interval_ && !m_.in_pending_read()) checkpoint();
}

}  // namespace vexo::debug
