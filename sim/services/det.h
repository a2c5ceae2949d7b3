// The det event pipeline: bursts of events stamped in the virtual
// counter's time base, queued, and delivered to the guest by det_read.
//
// A burst (det_ctl 4) hands N events to the event source, which raises
// them one by one, `interval` counter ticks apart, from one interval after
// the call. Each arriving event is stamped with the counter, enters the
// pipeline (bounded by the mode's depth; a full pipeline drops it), waits
// for the worker to make it ready, and waits again, in order, until a
// det_read copies it out. The pipeline is advanced lazily to the counter
// whenever a det call is made, so its host work is proportional to the
// events that move, never to the time that passed.
//
//   deterministic (mode 1): events arrive every `interval` ticks and are
//     ready exactly `latency` ticks after their stamp; depth 4096, so a
//     whole burst fits.
//   baseline (mode 0): events arrive back to back, every `irq_interval`
//     ticks; a sleeping worker is woken by an arrival and runs after a
//     seeded, heavy-tailed delay (`wake` plus a Pareto tail of scale
//     `jitter`, at most `stall_max`), taking everything that arrived by
//     then; depth `queue`, so a large burst overflows.
//
// The jitter is drawn from a generator seeded with the machine's seed and
// reseeded by every queue reset, so a run repeats exactly.
#pragma once
#include <cstdint>
#include <deque>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "abi/constants.h"
#include "abi/records.h"
#include "sim/base/guest_addr.h"
#include "sim/base/guest_memory.h"
#include "sim/base/run_control.h"

namespace vexo {

// One event of a scripted burst: the latency the guest will compute for it
// and the kind its record carries.
struct DetScriptEvent {
  uint64_t latency = 0;
  uint16_t kind = 2;
};

struct DetOptions {
  uint32_t queue = 1024;       // baseline depth, 1 to 4096
  uint64_t latency = 256;      // deterministic stamp-to-ready ticks
  uint64_t interval = 64;      // deterministic ticks between arrivals, at least 1
  uint64_t irq_interval = 8;   // baseline ticks between arrivals, at least 1
  uint64_t wake = 64;          // baseline worker delay before the tail
  uint64_t jitter = 64;        // scale of the baseline delay's tail
  uint64_t stall_max = 32768;  // largest baseline tail
  // For tests: when set, a burst of N delivers the first min(N, size)
  // entries, all ready at once and in order, and the guest's counter reads
  // `script_now` throughout, with event i stamped script_now - latency_i
  // (wrapping), so that the guest computes exactly latency_i.
  std::vector<DetScriptEvent> script;
  uint64_t script_now = uint64_t{1} << 40;
  // For tests: when set, det_stats reports every printed field with this
  // value (the three 32-bit fields with its low 32 bits).
  std::optional<uint64_t> stats_fill;
};

class DetPipeline {
 public:
  static constexpr uint32_t kMaxBurst = abi::det_burst_max;  // also the deterministic depth
  static constexpr uint64_t kRecordSize = sizeof(abi::det_event);

  // Counters as det_stats reports them (the record's 240-byte layout is
  // written by det_stats itself).
  struct Stats {
    uint64_t irq_in = 0;          // events that arrived
    uint64_t irq_drop = 0;        // refused by a burst, or arrived at a full pipeline
    uint64_t deq = 0;             // made ready by the worker
    uint64_t worker_drop = 0;     // always 0: ready events share the pipeline's bound
    uint64_t worker_runs = 0;     // advances that admitted or readied an event
    uint64_t worker_batches = 0;  // worker activations that readied events
    uint64_t read_assists = 0;    // det_read calls that delivered records
    uint64_t user_out = 0;        // records delivered
    uint64_t irq_max = 0;         // largest stamp-to-ready time
    uint64_t wake_max = 0;        // largest worker delay
    uint64_t e2e_max = 0;         // largest counter-at-delivery minus stamp
    uint32_t irq_hwm = 0;         // most events waiting for the worker
    uint32_t user_hwm = 0;        // most ready events waiting for det_read
    uint64_t ring_fault = 0;      // det_read refused: room unmapped or not prefaulted and pinned
  };

  // Events are stamped with `clock`; `seed` seeds the baseline jitter.
  DetPipeline(GuestMemory& mem, const Clock& clock, const DetOptions& o, uint64_t seed);
  ~DetPipeline();

  // The value the guest's counter read returns instead of the machine's,
  // while a script is set.
  std::optional<uint64_t> counter_override() const;

  // The calls, after their arguments are taken from the registers.
  int64_t read(GuestAddr buf, uint32_t cap, uint32_t arg);
  int64_t stats(GuestAddr addr);
  int64_t ctl(uint32_t op, uint32_t arg);

  uint32_t mode() const { return state_.mode; }
  const Stats& counters() const { return state_.st; }
  // Events admitted and not yet delivered.
  uint64_t queued() const { return state_.tail - state_.head; }

 private:
  struct Entry {
    uint64_t seq;
    uint64_t stamp;
    uint64_t ready;
    uint64_t wake;  // worker delay of the activation this event starts
    uint16_t kind;
    bool starts_batch;
  };

 public:
  // Everything the calls change, and all that a snapshot
  // (sim/kernel/snapshot.h) keeps: mode, counters, the events in the
  // pipeline, the event source, the worker and the generator.
  struct State {
    uint32_t mode = 1;
    Stats st;
    // The events admitted and not yet delivered, oldest first: ring
    // positions [head, tail), counted from the last reset. [head, ready)
    // are ready for det_read, [ready, tail) wait for the worker.
    std::deque<Entry> live;
    uint64_t head = 0, ready = 0, tail = 0;
    uint64_t seq = 0;
    // The event source: events not yet arrived and when the next one comes.
    uint64_t pending = 0, next_arrival = 0, pending_interval = 1;
    // The baseline worker: woken for `wake_at` while `wake_pending`.
    bool wake_pending = false;
    uint64_t wake_at = 0, last_ready = 0;
    uint64_t rng = 0;  // the jitter's generator
  };
  State save() const { return state_; }
  void restore(const State& s) { state_ = s; }

 private:
  uint64_t counter() const;
  void advance();
  void admit(uint64_t at);
  void make_ready_until(uint64_t t);
  void reset_queues();
  int64_t burst(uint32_t n);
  int64_t scripted_burst(uint32_t n);
  uint64_t draw_wake();
  uint32_t depth() const;
  // The event at ring position i, head <= i < tail.
  Entry& at(uint64_t i) { return state_.live[i - state_.head]; }
  // Admits `e` at the tail.
  void push(const Entry& e);

  GuestMemory& mem_;
  const Clock& clock_;
  DetOptions o_;
  uint64_t seed_;
  State state_;
  std::vector<uint8_t> out_;  // records of one delivery, at most kMaxBurst; holds nothing between calls
};

}  // namespace vexo
