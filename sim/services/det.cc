/*
 * Models an event queue that is brought up to date only when the guest calls in: read, stats and
 * ctl each start with advance, which replays the arrivals due since the last call and then readies
 * what the worker would have finished. Three cursors in the shared state carry an event along:
 * admission moves tail, readiness moves ready, and delivery by read moves head. A burst only
 * schedules arrivals for a later advance, while a scripted burst queues its events and readies
 * them at once.
 */
#include "sim/services/det.h"

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstring>

#include "abi/constants.h"
#include "abi/records.h"
#include "sim/base/errno.h"
#include "sim/base/rng.h"

namespace vexo {

namespace {

constexpr uint32_t kModeBaseline = abi::det_mode_baseline;
constexpr uint32_t kModeDet = abi::det_mode_det;

// Shape of the baseline worker's delay tail: a Pareto law with this index
// has a finite mean and an infinite variance, the heavy tail of a kernel
// worker that is sometimes preempted for long.
constexpr double kTailIndex = 1.5;

}  // namespace

DetPipeline::DetPipeline(GuestMemory& mem, const Clock& clock, const DetOptions& o, uint64_t seed)
    : mem_(mem), clock_(clock), o_(o), seed_(seed) {
  o_.queue = std::clamp<uint32_t>(o_.queue, 1, kMaxBurst);
  o_.interval = std::max<uint64_t>(o_.interval, 1);
  o_.irq_interval = std::max<uint64_t>(o_.irq_interval, 1);
  if (o_.script.size() > kMaxBurst) o_.script.resize(kMaxBurst);
  // Also puts the seed into the generator, whose state is 0 until then.
  reset_queues();
}

DetPipeline::~DetPipeline() = default;

std::optional<uint64_t> DetPipeline::counter_override() const {
  if (o_.script.empty()) return std::nullopt;
  return o_.script_now;
}

uint64_t DetPipeline::counter() const {
  if (auto v = counter_override()) return *v;
  return clock_.now();
}

// Looked up at each admission, so a mode change evicts nothing: with 3000 events queued and a
// baseline depth of 1024, arrivals are dropped until reads bring the queue below 1024.
uint32_t DetPipeline::depth() const { return state_.mode == kModeDet ? kMaxBurst : o_.queue; }

// Leaves next_arrival and pending_interval alone, because burst sets both whenever pending is 0.
// Mode and statistics survive.
void DetPipeline::reset_queues() {
  state_.head = state_.ready = state_.tail = 0;
  state_.live.clear();
  state_.seq = 0;
  state_.pending = 0;
  state_.wake_pending = false;
  state_.wake_at = state_.last_ready = 0;
  // Reseeded here so that every run from a reset draws the same delays.
  state_.rng = seed_;
}

// Inverse-transform sampling from 53 random bits. Adding 1 keeps u above 0, where the power would
// be infinite. With wake and jitter both 64, u = 1 gives a delay of 64, and u = 1/8 gives a tail
// of about 64 * (4 - 1) = 192, so about 256 in total.
uint64_t DetPipeline::draw_wake() {
  const uint64_t bits = splitmix64(state_.rng) >> 11;
  const double u = (static_cast<double>(bits) + 1.0) * 0x1p-53;  // (0, 1]
  const double tail = static_cast<double>(o_.jitter) * (std::pow(u, -1.0 / kTailIndex) - 1.0);
  // The limit is compared as a double before the cast, since converting a double too large for the
  // integer type is undefined.
  const uint64_t t = tail >= static_cast<double>(o_.stall_max) ? o_.stall_max : static_cast<uint64_t>(tail);
  return o_.wake + t;
}

// Stops at the first entry not yet due, which is enough only because admit keeps ready times from
// decreasing along the queue.
void DetPipeline::make_ready_until(uint64_t t) {
  while (state_.ready < state_.tail && at(state_.ready).ready <= t) {
    const Entry& e = at(state_.ready);
    ++state_.st.deq;
    // The difference stops at 0: scripted entries have ready 0 and usually a far larger stamp, and
    // would otherwise wrap to a huge maximum.
    state_.st.irq_max = std::max(state_.st.irq_max, e.ready - std::min(e.ready, e.stamp));
    if (e.starts_batch) {
      ++state_.st.worker_batches;
      state_.st.wake_max = std::max(state_.st.wake_max, e.wake);
    }
    ++state_.ready;
  }
}

void DetPipeline::push(const Entry& e) {
  state_.live.push_back(e);
  ++state_.tail;
}

// Takes the scheduled arrival tick, not the current time. A dropped event still counts in irq_in
// but uses up no sequence number.
void DetPipeline::admit(uint64_t a) {
  ++state_.st.irq_in;
  // Earlier events due by this tick leave the worker's share first, so irq_hwm sees only those
  // still waiting. This frees no room, as ready events count towards the depth until read.
  make_ready_until(a);
  if (state_.tail - state_.head >= depth()) {
    ++state_.st.irq_drop;
    return;
  }
  Entry e{state_.seq++, a, 0, 0, abi::det_event_kind_sample, false};
  if (state_.mode == kModeDet) {
    e.ready = a + o_.latency;
    e.wake = o_.latency;
    e.starts_batch = true;
  } else if (state_.wake_pending && state_.wake_at >= a) {
    e.ready = state_.wake_at;  // joins the run the worker is already woken for
  } else {
    // Reached when no wake is outstanding or the last one has passed; wake_pending is not cleared
    // in between. If an arrival at 100 draws a delay of 70, those at 108 to 164 join the wake at
    // 170, and the one at 172 draws anew.
    e.wake = draw_wake();
    state_.wake_at = a + e.wake;
    state_.wake_pending = true;
    e.ready = state_.wake_at;
    e.starts_batch = true;
  }
  // Delivery stays in order across a change of mode.
  e.ready = std::max(e.ready, state_.last_ready);
  state_.last_ready = e.ready;
  push(e);
  state_.st.irq_hwm = std::max<uint32_t>(state_.st.irq_hwm, static_cast<uint32_t>(state_.tail - state_.ready));
}

void DetPipeline::advance() {
  // Read once, so arrivals and readiness are settled against the same instant. With the next
  // arrival at 1064, a spacing of 64 and now at 1200, events are admitted at 1064, 1128 and 1192.
  const uint64_t now = counter();
  const uint64_t in = state_.st.irq_in, deq = state_.st.deq;
  while (state_.pending > 0 && state_.next_arrival <= now) {
    admit(state_.next_arrival);
    --state_.pending;
    state_.next_arrival += state_.pending_interval;
  }
  make_ready_until(now);
  if (state_.st.irq_in != in || state_.st.deq != deq) ++state_.st.worker_runs;
  // One sample at the end catches the peak, because head does not move during an advance.
  state_.st.user_hwm = std::max<uint32_t>(state_.st.user_hwm, static_cast<uint32_t>(state_.ready - state_.head));
}

int64_t DetPipeline::burst(uint32_t n) {
  // Caps the events still to arrive at kMaxBurst: with 4000 pending, a burst of 200 takes 96 and
  // counts 104 as dropped.
  const uint64_t room = kMaxBurst - state_.pending;
  const uint64_t take = std::min<uint64_t>(n, room);
  state_.st.irq_drop += n - take;
  // A burst that finds events pending joins their schedule and keeps their spacing, even if the
  // mode has changed since.
  if (state_.pending == 0) {
    state_.pending_interval = state_.mode == kModeDet ? o_.interval : o_.irq_interval;
    state_.next_arrival = counter() + state_.pending_interval;
  }
  state_.pending += take;
  return static_cast<int64_t>(take);
}

int64_t DetPipeline::scripted_burst(uint32_t n) {
  const uint64_t take = std::min<uint64_t>(n, o_.script.size());
  state_.st.irq_drop += n - take;
  const uint64_t before = state_.st.irq_in, ready_before = state_.st.deq;
  uint64_t admitted = 0;
  for (uint64_t i = 0; i < take; ++i) {
    ++state_.st.irq_in;
    if (state_.tail - state_.head >= kMaxBurst) {
      ++state_.st.irq_drop;
      continue;
    }
    const DetScriptEvent& s = o_.script[i];
    // Ready at once: the counter stands still, so nothing could ever come
    // due later.
    push(Entry{state_.seq++, o_.script_now - s.latency, 0, 0, s.kind, admitted == 0});
    ++admitted;
  }
  // Must be sampled before the next line, which readies the new entries and leaves none waiting.
  state_.st.irq_hwm = std::max<uint32_t>(state_.st.irq_hwm, static_cast<uint32_t>(state_.tail - state_.ready));
  make_ready_until(0);
  if (state_.st.irq_in != before || state_.st.deq != ready_before) ++state_.st.worker_runs;
  state_.st.user_hwm = std::max<uint32_t>(state_.st.user_hwm, static_cast<uint32_t>(state_.ready - state_.head));
  return static_cast<int64_t>(admitted);
}

int64_t DetPipeline::read(GuestAddr buf, uint32_t cap, uint32_t arg) {
  advance();
  if (cap == 0) return err::kInval;
  // The whole room the guest offers must be prefaulted and pinned, not only
  // the records this call happens to store.
  const uint64_t room = uint64_t{cap} * kRecordSize;
  // Both buffer checks come before the queue is looked at, so an unsuitable buffer is refused even
  // when nothing is ready.
  if (int e = mem_.check_mapped(buf, room)) {
    ++state_.st.ring_fault;
    return e;
  }
  if (!mem_.has_flags(buf, room, GuestMemory::kPrefaulted | GuestMemory::kPinned)) {
    ++state_.st.ring_fault;
    return err::kAgain;
  }
  // A nonzero arg can only lower the limit; 0 means up to cap.
  const uint64_t limit = arg == 0 ? cap : std::min(cap, arg);
  const uint64_t n = std::min(limit, state_.ready - state_.head);  // at most kMaxBurst
  if (n == 0) return 0;
  const uint64_t now = counter();
  out_.assign(n * kRecordSize, 0);
  uint64_t e2e = 0;
  for (uint64_t i = 0; i < n; ++i) {
    const Entry& e = at(state_.head + i);
    const abi::det_event r{e.seq, e.stamp, 0, e.kind, 0, e.ready};
    std::memcpy(out_.data() + i * kRecordSize, &r, sizeof r);
    // Unsigned subtraction gives back a scripted latency exactly, even where the stamp wrapped
    // below 0.
    e2e = std::max(e2e, now - e.stamp);
  }
  // A buffer that turns out read-only keeps its records queued.
  if (int e = mem_.copy_out(buf, out_.data(), out_.size())) return e;
  // The erase and the move of head must match, since at() indexes live relative to head.
  state_.live.erase(state_.live.begin(), state_.live.begin() + static_cast<std::ptrdiff_t>(n));
  state_.head += n;
  state_.st.user_out += n;
  ++state_.st.read_assists;
  state_.st.e2e_max = std::max(state_.st.e2e_max, e2e);
  return static_cast<int64_t>(n);
}

int64_t DetPipeline::stats(GuestAddr addr) {
  advance();
  // Zeroed first, so fields that the counter branch does not assign read as 0.
  abi::det_stats_record r{};
  if (o_.stats_fill) {
    const uint64_t v = *o_.stats_fill;
    const uint32_t v32 = static_cast<uint32_t>(v);
    r.irq_in = r.irq_drop = r.deq = r.worker_drop = r.worker_runs = r.worker_batches = v;
    r.read_assists = r.user_out = r.irq_max = r.wake_max = r.e2e_max = v;
    r.mode = r.irq_hwm = r.user_hwm = v32;
    r.irq_iso_redir = r.irq_iso_violation = r.msg_sent = r.msg_recv = r.msg_drop = r.xcpu_msg = v;
    r.bp_irq = r.bp_user = r.recovery = r.recovery_drop = r.ring_fault = r.msg_fault = v;
  } else {
    r.irq_in = state_.st.irq_in;
    r.irq_drop = state_.st.irq_drop;
    r.deq = state_.st.deq;
    r.worker_drop = state_.st.worker_drop;
    r.worker_runs = state_.st.worker_runs;
    r.worker_batches = state_.st.worker_batches;
    r.read_assists = state_.st.read_assists;
    r.user_out = state_.st.user_out;
    r.irq_max = state_.st.irq_max;
    r.wake_max = state_.st.wake_max;
    r.e2e_max = state_.st.e2e_max;
    r.mode = state_.mode;
    r.irq_hwm = state_.st.irq_hwm;
    r.user_hwm = state_.st.user_hwm;
    r.ring_fault = state_.st.ring_fault;
  }
  return mem_.copy_out_value(addr, r);
}

int64_t DetPipeline::ctl(uint32_t op, uint32_t arg) {
  // Settles the past before the operation changes anything: arrivals already due are admitted
  // under the old mode, and counted before a reset of queues or statistics.
  advance();
  switch (op) {
    case abi::det_ctl_reset_queues:
      // Events dropped by a reset are not counted anywhere: the reset is
      // the guest's own doing, not a loss of the pipeline.
      reset_queues();
      return 0;
    case abi::det_ctl_reset_stats:
      // Queued events stay, so deq and user_out can afterwards exceed irq_in.
      state_.st = Stats{};  // the mode is not a statistic: it stays in force
      return 0;
    case abi::det_ctl_burst:
      if (arg == 0 || arg > kMaxBurst) return err::kInval;
      return o_.script.empty() ? burst(arg) : scripted_burst(arg);
    case abi::det_ctl_set_mode:
      if (arg != kModeBaseline && arg != kModeDet) return err::kInval;
      // Entries already admitted keep the ready times they were given.
      state_.mode = arg;
      return 0;
    default:
      return err::kInval;
  }
}

}  // namespace vexo
