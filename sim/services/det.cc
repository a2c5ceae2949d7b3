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
    : mem_(mem), clock_(clock), o_(o), seed_(seed), ring_(kMaxBurst) {
  o_.queue = std::clamp<uint32_t>(o_.queue, 1, kMaxBurst);
  o_.interval = std::max<uint64_t>(o_.interval, 1);
  o_.irq_interval = std::max<uint64_t>(o_.irq_interval, 1);
  if (o_.script.size() > kMaxBurst) o_.script.resize(kMaxBurst);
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

uint32_t DetPipeline::depth() const { return mode_ == kModeDet ? kMaxBurst : o_.queue; }

void DetPipeline::reset_queues() {
  head_ = ready_ = tail_ = 0;
  seq_ = 0;
  pending_ = 0;
  wake_pending_ = false;
  wake_at_ = last_ready_ = 0;
  // Reseeded here so that every run from a reset draws the same delays.
  rng_ = seed_;
}

uint64_t DetPipeline::draw_wake() {
  const uint64_t bits = splitmix64(rng_) >> 11;
  const double u = (static_cast<double>(bits) + 1.0) * 0x1p-53;  // (0, 1]
  const double tail = static_cast<double>(o_.jitter) * (std::pow(u, -1.0 / kTailIndex) - 1.0);
  const uint64_t t = tail >= static_cast<double>(o_.stall_max) ? o_.stall_max : static_cast<uint64_t>(tail);
  return o_.wake + t;
}

void DetPipeline::make_ready_until(uint64_t t) {
  while (ready_ < tail_ && at(ready_).ready <= t) {
    const Entry& e = at(ready_);
    ++st_.deq;
    st_.irq_max = std::max(st_.irq_max, e.ready - std::min(e.ready, e.stamp));
    if (e.starts_batch) {
      ++st_.worker_batches;
      st_.wake_max = std::max(st_.wake_max, e.wake);
    }
    ++ready_;
  }
}

void DetPipeline::admit(uint64_t a) {
  ++st_.irq_in;
  make_ready_until(a);
  if (tail_ - head_ >= depth()) {
    ++st_.irq_drop;
    return;
  }
  Entry e{seq_++, a, 0, 0, abi::det_event_kind_sample, false};
  if (mode_ == kModeDet) {
    e.ready = a + o_.latency;
    e.wake = o_.latency;
    e.starts_batch = true;
  } else if (wake_pending_ && wake_at_ >= a) {
    e.ready = wake_at_;  // joins the run the worker is already woken for
  } else {
    e.wake = draw_wake();
    wake_at_ = a + e.wake;
    wake_pending_ = true;
    e.ready = wake_at_;
    e.starts_batch = true;
  }
  // Delivery stays in order across a change of mode.
  e.ready = std::max(e.ready, last_ready_);
  last_ready_ = e.ready;
  at(tail_++) = e;
  st_.irq_hwm = std::max<uint32_t>(st_.irq_hwm, static_cast<uint32_t>(tail_ - ready_));
}

void DetPipeline::advance() {
  const uint64_t now = counter();
  const uint64_t in = st_.irq_in, deq = st_.deq;
  while (pending_ > 0 && next_arrival_ <= now) {
    admit(next_arrival_);
    --pending_;
    next_arrival_ += pending_interval_;
  }
  make_ready_until(now);
  if (st_.irq_in != in || st_.deq != deq) ++st_.worker_runs;
  st_.user_hwm = std::max<uint32_t>(st_.user_hwm, static_cast<uint32_t>(ready_ - head_));
}

int64_t DetPipeline::burst(uint32_t n) {
  const uint64_t room = kMaxBurst - pending_;
  const uint64_t take = std::min<uint64_t>(n, room);
  st_.irq_drop += n - take;
  if (pending_ == 0) {
    pending_interval_ = mode_ == kModeDet ? o_.interval : o_.irq_interval;
    next_arrival_ = counter() + pending_interval_;
  }
  pending_ += take;
  return static_cast<int64_t>(take);
}

int64_t DetPipeline::scripted_burst(uint32_t n) {
  const uint64_t take = std::min<uint64_t>(n, o_.script.size());
  st_.irq_drop += n - take;
  const uint64_t before = st_.irq_in, ready_before = st_.deq;
  uint64_t admitted = 0;
  for (uint64_t i = 0; i < take; ++i) {
    ++st_.irq_in;
    if (tail_ - head_ >= kMaxBurst) {
      ++st_.irq_drop;
      continue;
    }
    const DetScriptEvent& s = o_.script[i];
    // Ready at once: the counter stands still, so nothing could ever come
    // due later.
    at(tail_++) = Entry{seq_++, o_.script_now - s.latency, 0, 0, s.kind, admitted == 0};
    ++admitted;
  }
  st_.irq_hwm = std::max<uint32_t>(st_.irq_hwm, static_cast<uint32_t>(tail_ - ready_));
  make_ready_until(0);
  if (st_.irq_in != before || st_.deq != ready_before) ++st_.worker_runs;
  st_.user_hwm = std::max<uint32_t>(st_.user_hwm, static_cast<uint32_t>(ready_ - head_));
  return static_cast<int64_t>(admitted);
}

int64_t DetPipeline::read(GuestAddr buf, uint32_t cap, uint32_t arg) {
  advance();
  if (cap == 0) return err::kInval;
  // The whole room the guest offers must be prefaulted and pinned, not only
  // the records this call happens to store.
  const uint64_t room = uint64_t{cap} * kRecordSize;
  if (!mem_.mapped(buf.v, room)) {
    ++st_.ring_fault;
    return err::kFault;
  }
  if (!mem_.has_flags(buf.v, room, GuestMemory::kPrefaulted | GuestMemory::kPinned)) {
    ++st_.ring_fault;
    return err::kAgain;
  }
  const uint64_t limit = arg == 0 ? cap : std::min(cap, arg);
  const uint64_t n = std::min(limit, ready_ - head_);  // at most kMaxBurst
  if (n == 0) return 0;
  const uint64_t now = counter();
  out_.assign(n * kRecordSize, 0);
  uint64_t e2e = 0;
  for (uint64_t i = 0; i < n; ++i) {
    const Entry& e = at(head_ + i);
    const abi::det_event r{e.seq, e.stamp, 0, e.kind, 0, e.ready};
    std::memcpy(out_.data() + i * kRecordSize, &r, sizeof r);
    e2e = std::max(e2e, now - e.stamp);
  }
  // A buffer that turns out read-only keeps its records queued.
  if (!mem_.write(buf.v, out_.data(), out_.size())) return err::kFault;
  head_ += n;
  st_.user_out += n;
  ++st_.read_assists;
  st_.e2e_max = std::max(st_.e2e_max, e2e);
  return static_cast<int64_t>(n);
}

int64_t DetPipeline::stats(GuestAddr addr) {
  advance();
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
    r.irq_in = st_.irq_in;
    r.irq_drop = st_.irq_drop;
    r.deq = st_.deq;
    r.worker_drop = st_.worker_drop;
    r.worker_runs = st_.worker_runs;
    r.worker_batches = st_.worker_batches;
    r.read_assists = st_.read_assists;
    r.user_out = st_.user_out;
    r.irq_max = st_.irq_max;
    r.wake_max = st_.wake_max;
    r.e2e_max = st_.e2e_max;
    r.mode = mode_;
    r.irq_hwm = st_.irq_hwm;
    r.user_hwm = st_.user_hwm;
    r.ring_fault = st_.ring_fault;
  }
  return mem_.write(addr.v, &r, sizeof r) ? 0 : err::kFault;
}

int64_t DetPipeline::ctl(uint32_t op, uint32_t arg) {
  advance();
  switch (op) {
    case abi::det_ctl_reset_queues:
      // Events dropped by a reset are not counted anywhere: the reset is
      // the guest's own doing, not a loss of the pipeline.
      reset_queues();
      return 0;
    case abi::det_ctl_reset_stats:
      st_ = Stats{};  // the mode is not a statistic: it stays in force
      return 0;
    case abi::det_ctl_burst:
      if (arg == 0 || arg > kMaxBurst) return err::kInval;
      return o_.script.empty() ? burst(arg) : scripted_burst(arg);
    case abi::det_ctl_set_mode:
      if (arg != kModeBaseline && arg != kModeDet) return err::kInval;
      mode_ = arg;
      return 0;
    default:
      return err::kInval;
  }
}

// Snapshots.

DetPipeline::State DetPipeline::save() const {
  State s;
  s.mode = mode_;
  s.st = st_;
  for (uint64_t i = head_; i < tail_; ++i) s.live.push_back(ring_[i % kMaxBurst]);
  s.head = head_;
  s.ready = ready_;
  s.tail = tail_;
  s.seq = seq_;
  s.pending = pending_;
  s.next_arrival = next_arrival_;
  s.pending_interval = pending_interval_;
  s.wake_pending = wake_pending_;
  s.wake_at = wake_at_;
  s.last_ready = last_ready_;
  s.rng = rng_;
  return s;
}

void DetPipeline::restore(const State& s) {
  mode_ = s.mode;
  st_ = s.st;
  head_ = s.head;
  ready_ = s.ready;
  tail_ = s.tail;
  for (uint64_t i = head_; i < tail_; ++i) at(i) = s.live[i - head_];
  seq_ = s.seq;
  pending_ = s.pending;
  next_arrival_ = s.next_arrival;
  pending_interval_ = s.pending_interval;
  wake_pending_ = s.wake_pending;
  wake_at_ = s.wake_at;
  last_ready_ = s.last_ready;
  rng_ = s.rng;
}

}  // namespace vexo
