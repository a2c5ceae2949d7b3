// The det pipeline's commands: statistics, reset, mode, burst, and the
// latency benchmark that reads delivered events back against the virtual
// counter the kernel stamps them with.
#include "shell/shell.h"

// The mode words of detmode and detbench, tried in this order.
static int det_mode_from_word(const char *word, u32 *mode) {
  if (streq(word, "baseline")) {
    *mode = det_mode_baseline;
    return 0;
  }
  if (streq(word, "det") || streq(word, "deterministic")) {
    *mode = det_mode_det;
    return 0;
  }
  return -1;
}

void cmd_detstat() {
  det_stats_record st;
  const int r = static_cast<int>(det_stats(&st));
  if (r < 0) {
    write_status("det_stats failed", r);
    return;
  }
  // The printed order is not the record's: mode first, the two high-water
  // marks before the three maxima.
  write_str("det mode=");
  write_ulong(st.mode);
  write_str(" irq_in=");
  write_u64(st.irq_in);
  write_str(" irq_drop=");
  write_u64(st.irq_drop);
  write_str(" deq=");
  write_u64(st.deq);
  write_str(" worker_drop=");
  write_u64(st.worker_drop);
  write_str(" worker_runs=");
  write_u64(st.worker_runs);
  write_str(" worker_batches=");
  write_u64(st.worker_batches);
  write_str(" read_assists=");
  write_u64(st.read_assists);
  write_str(" user_out=");
  write_u64(st.user_out);
  write_str(" irq_hwm=");
  write_ulong(st.irq_hwm);
  write_str(" user_hwm=");
  write_ulong(st.user_hwm);
  write_str(" irq_max=");
  write_u64(st.irq_max);
  write_str(" wake_max=");
  write_u64(st.wake_max);
  write_str(" e2e_max=");
  write_u64(st.e2e_max);
  write_str(" irq_iso_redir=");
  write_u64(st.irq_iso_redir);
  write_str(" irq_iso_violation=");
  write_u64(st.irq_iso_violation);
  write_str(" msg_sent=");
  write_u64(st.msg_sent);
  write_str(" msg_recv=");
  write_u64(st.msg_recv);
  write_str(" msg_drop=");
  write_u64(st.msg_drop);
  write_str(" xcpu_msg=");
  write_u64(st.xcpu_msg);
  write_str(" bp_irq=");
  write_u64(st.bp_irq);
  write_str(" bp_user=");
  write_u64(st.bp_user);
  write_str(" recovery=");
  write_u64(st.recovery);
  write_str(" recovery_drop=");
  write_u64(st.recovery_drop);
  write_str(" ring_fault=");
  write_u64(st.ring_fault);
  write_str(" msg_fault=");
  write_u64(st.msg_fault);
  write_str("\n");
}

// The kernel resets queues and statistics only as the pair 1 then 2; the
// line is written whatever it answered.
void cmd_detreset() {
  det_ctl(det_ctl_reset_queues, 0, 0);
  det_ctl(det_ctl_reset_stats, 0, 0);
  write_str("det queues+stats reset\n");
}

void cmd_detmode(const char *word) {
  if (word == nullptr) {
    write_str("detmode: usage detmode <baseline|det>\n");
    return;
  }
  u32 mode = 0;
  if (det_mode_from_word(word, &mode) < 0) {
    write_str("detmode: unknown mode\n");
    return;
  }
  const int r = static_cast<int>(det_ctl(det_ctl_set_mode, mode, 0));
  if (r < 0) {
    write_status("detmode failed", r);
    return;
  }
  write_str("det mode set\n");
}

void cmd_detburst() {
  const int r = static_cast<int>(det_ctl(det_ctl_burst, 1024, 0));
  if (r < 0) {
    write_status("detburst failed", r);
    return;
  }
  write_str("detburst enqueued=");
  write_long(r);
  write_str("\n");
}

static constexpr u32 events_capacity = 64;  // records per det_read
static constexpr u32 burst_max = det_burst_max;

// det_read delivers only into `events`, which is prefaulted and pinned
// before the burst because the kernel refuses to deliver into an unpinned
// range. Static, so every run pins the same range; 32 KiB of samples would
// not belong on the stack either.
alignas(64) static det_event events[events_capacity];
static u64 samples[burst_max];
static_assert(sizeof(events) == 2048);
static_assert(sizeof(samples) == 32768);

// Decimal digits only, at most 4294967295; nothing is stored on failure.
static int parse_u32_arg(const char *s, u32 *out) {
  if (s == nullptr || out == nullptr || s[0] == '\0') return -1;
  u64 value = 0;
  for (const char *p = s; *p != '\0'; ++p) {
    if (*p < '0' || *p > '9') return -1;
    value = value * 10 + static_cast<u64>(*p - '0');
    if (value > 4294967295ul) return -1;
  }
  *out = static_cast<u32>(value);
  return 0;
}

// A plain read of the virtual counter, the time base the kernel stamps
// events with; no barrier, so the read costs as little as possible.
static inline u64 read_tsc() {
  u64 v;
  asm volatile("mrs %0, cntvct_el0" : "=r"(v));
  return v;
}

// Insertion sort: stable, in place, at most 4096 values, after measuring.
static void sort_u64(u64 *v, u32 count) {
  for (u32 i = 1; i < count; ++i) {
    const u64 key = v[i];
    u32 j = i;
    while (j > 0 && v[j - 1] > key) {
      v[j] = v[j - 1];
      --j;
    }
    v[j] = key;
  }
}

// rank is in parts per 100000; the nearest lower element, no interpolation.
static u64 percentile_u64(const u64 *v, u32 count, u32 rank) {
  if (v == nullptr || count == 0) return 0;
  if (rank >= 100000) return v[count - 1];
  const u64 index = static_cast<u64>(count - 1) * rank / 100000;
  return v[index];
}

// Takes the latency of each delivered record of kind 2, from the first
// record to `end`, into `out` on; returns the end of what it stored. When
// `bounded`, it stops once the store reaches `full` (the burst is
// complete); otherwise the caller knows that every record fits.
template <bool bounded>
[[gnu::always_inline]] static inline u64 *detbench_take(const det_event *end, u64 *out, u64 *full, u64 &max) {
  for (const det_event *e = events; e != end; ++e) {
    if (e->kind != det_event_kind_sample) continue;
    const u64 latency = read_tsc() - e->timestamp;
    *out++ = latency;
    if (latency > max) max = latency;
    if (bounded && out == full) break;
  }
  return out;
}

void cmd_detbench(int argc, char **argv) {
  u32 mode = det_mode_det;
  const char *mode_name = "det";
  u32 burst = burst_max;

  if (argc >= 2) {
    if (det_mode_from_word(argv[1], &mode) < 0) {
      write_str("detbench: mode baseline|det\n");
      return;
    }
    mode_name = mode == det_mode_baseline ? "baseline" : "det";
  }
  if (argc >= 3) {
    u32 value = 0;
    if (parse_u32_arg(argv[2], &value) < 0 || value == 0) {
      write_str("detbench: burst must be positive integer\n");
      return;
    }
    burst = value;
  }
  if (burst > burst_max) burst = burst_max;

  u32 read_limit, idle_limit, read_arg;
  if (mode == det_mode_det) {
    read_limit = 8 * burst + 2048;
    idle_limit = burst + 512;
    read_arg = 64;
  } else {
    read_limit = burst + 128;
    idle_limit = burst + 64;
    read_arg = 8;
  }

  if (static_cast<int>(mem_prefault(events, sizeof(events), mem_write)) < 0) {
    write_str("detbench: prefault events failed\n");
    return;
  }
  if (static_cast<int>(mem_pin(events, sizeof(events), mem_write)) < 0) {
    write_str("detbench: pin events failed\n");
    return;
  }

  det_ctl(det_ctl_set_mode, mode, 0);
  det_ctl(det_ctl_reset_queues, 0, 0);
  det_ctl(det_ctl_reset_stats, 0, 0);
  if (static_cast<int>(det_ctl(det_ctl_burst, burst, 0)) < 0) {
    write_str("detbench: burst failed\n");
    return;
  }

  // The measurement: nothing in here but the call, the kind test, the
  // counter read, the subtraction, the store and the maximum.
  u32 count = 0;
  u32 reads = 0;
  u32 idle = 0;
  u64 max = 0;
  while (count < burst && reads < read_limit && idle < idle_limit) {
    const int got = static_cast<int>(det_read(events, events_capacity, read_arg));
    if (got < 0) {
      write_status("detbench read failed", got);
      return;
    }
    ++reads;
    if (got == 0) {
      ++idle;
      continue;
    }
    idle = 0;
    // A kernel reporting more records than the buffer holds is broken; walk
    // no further than the buffer whatever it says.
    u32 delivered = static_cast<u32>(got);
    if (delivered > events_capacity) delivered = events_capacity;
    // Only a delivery that can complete the burst needs the burst bound on
    // every sample; the others walk every record without it.
    const det_event *const end = events + delivered;
    u64 *const out = samples + count;
    u64 *const last = burst - count > delivered ? detbench_take<false>(end, out, nullptr, max)
                                                : detbench_take<true>(end, out, samples + burst, max);
    count = static_cast<u32>(last - samples);
  }

  const u64 drop = count < burst ? burst - count : 0;
  if (count > 0) sort_u64(samples, count);

  write_str("VEXO_DET_BENCH mode=");
  write_str(mode_name);
  write_str(" samples=");
  write_ulong(count);
  write_str(" burst=");
  write_ulong(burst);
  write_str(" drop=");
  write_u64(drop);
  write_str(" p99=");
  write_u64(percentile_u64(samples, count, 99000));
  write_str(" p999=");
  write_u64(percentile_u64(samples, count, 99900));
  write_str(" p9999=");
  write_u64(percentile_u64(samples, count, 99990));
  write_str(" p99999=");
  write_u64(percentile_u64(samples, count, 99999));
  write_str(" max=");
  write_u64(max);
  write_str("\n");
}
