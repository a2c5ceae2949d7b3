#include "sim/debug/history.h"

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

namespace {

size_t kept_besides_bytes(const Snapshot& s) {
  return sizeof s + s.memory.pages.size() * sizeof(GuestMemory::Image::Page) +
         s.dispatch.trace.size() * sizeof(TraceRecord);
}

// The bytes that go with `gone` when `next` is the oldest after it: a page's
// bytes are shared along a run of consecutive checkpoints (each is captured
// against the one before), so those `next` does not hold are held by none.
size_t freed_with(const Snapshot& gone, const Snapshot& next) {
  size_t n = kept_besides_bytes(gone), j = 0;
  const auto& a = gone.memory.pages;
  const auto& b = next.memory.pages;
  for (const GuestMemory::Image::Page& p : a) {
    if (!p.data) continue;
    while (j < b.size() && b[j].page < p.page) ++j;
    if (j == b.size() || b[j].page != p.page || b[j].data != p.data) n += GuestMemory::kPageSize;
  }
  return n;
}

}  // namespace

// The bytes the checkpoints hold are counted as they come and go: each
// page's bytes once however many checkpoints share them, and what each
// keeps besides.
void History::checkpoint() {
  Checkpoint c{m_.snapshot(cps_.empty() ? nullptr : &cps_.back().snap), rec_.calls.size()};
  bytes_ += kept_besides_bytes(c.snap) + c.snap.memory.own_bytes;
  cps_.push_back(std::move(c));
  // The oldest go while over budget; the newest stays whatever it costs.
  while (cps_.size() > 1 && bytes_ > budget_) {
    bytes_ -= freed_with(cps_[0].snap, cps_[1].snap);
    cps_.pop_front();
  }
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

std::vector<uint64_t> History::checkpoint_counts() const {
  std::vector<uint64_t> v;
  v.reserve(cps_.size());
  for (const Checkpoint& c : cps_) v.push_back(c.snap.retired);
  return v;
}

void History::set_trace(std::FILE* f) {
  trace_ = f;
  if (!replaying_) m_.dispatcher().set_trace(f);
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
