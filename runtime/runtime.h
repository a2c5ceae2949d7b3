// The shell's whole runtime: the VEXO system-call stubs, the string and
// memory routines, and the records exchanged with the kernel. Nothing here
// comes from a library; every routine is defined in runtime/.
#pragma once

using u8 = unsigned char;
using u16 = unsigned short;
using u32 = unsigned int;
using u64 = unsigned long;
using i64 = long;
using usize = unsigned long;
static_assert(sizeof(u64) == 8 && sizeof(u32) == 4 && sizeof(u16) == 2 && sizeof(void *) == 8);

#define offsetof(type, field) __builtin_offsetof(type, field)

// The at-current-directory descriptor of openat, newfstatat and mkdirat.
inline constexpr int AT_FDCWD = -100;

// Error numbers the shell compares against (negated results).
inline constexpr int VEXO_EAGAIN = -5;   // try again
inline constexpr int VEXO_EBUSY = -9;    // busy
inline constexpr int VEXO_ENOCPU = -27;  // CPU number past the last CPU
inline constexpr int VEXO_EXDEV = -76;   // cross-device

extern "C" {

// System-call stubs: one per call, each returning the kernel's x0 unchanged.
#define VEXO_CALL(num, name, params, args) i64 name params;
#define VEXO_CALL_ALIAS(num, name, params) i64 name params;
#include "runtime/calls.def"
#undef VEXO_CALL
#undef VEXO_CALL_ALIAS

void *memcpy(void *dst, const void *src, usize n);
void *memset(void *dst, int value, usize n);
int memcmp(const void *a, const void *b, usize n);
usize strlen(const char *s);
usize strnlen(const char *s, usize limit);
int strcmp(const char *a, const char *b);
int strncmp(const char *a, const char *b, usize limit);
char *strcpy(char *dst, const char *src);

}  // extern "C"

// File status, as newfstatat fills it (the x86-64 Linux stat layout).
struct stat_record {
  u8 reserved_0[24];
  u32 mode;
  u32 uid;
  u32 gid;
  u8 reserved_36[12];
  i64 size;
  u8 reserved_56[88];
};
static_assert(sizeof(stat_record) == 144);
static_assert(offsetof(stat_record, mode) == 24);
static_assert(offsetof(stat_record, uid) == 28);
static_assert(offsetof(stat_record, gid) == 32);
static_assert(offsetof(stat_record, size) == 48);

// One directory entry of a getdents64 batch (Linux 64-bit layout).
struct dirent_record {
  u8 reserved_0[16];
  u16 record_length;
  u8 reserved_18;
  char name[1];  // NUL-terminated, up to the end of the record
};
static_assert(offsetof(dirent_record, record_length) == 16);
static_assert(offsetof(dirent_record, name) == 19);

// The system-name record of uname: six NUL-terminated texts.
struct uname_record {
  char sysname[65];
  char nodename[65];
  char release[65];
  char version[65];
  char machine[65];
  char domainname[65];
};
static_assert(sizeof(uname_record) == 390);
static_assert(offsetof(uname_record, nodename) == 65);
static_assert(offsetof(uname_record, domainname) == 325);

// The det pipeline's statistics, as det_stats fills them.
struct det_stats_record {
  u64 irq_in;
  u64 irq_drop;
  u64 deq;
  u64 reserved_24;
  u64 worker_drop;
  u64 worker_runs;
  u64 worker_batches;
  u64 read_assists;
  u64 user_out;
  u8 reserved_72[24];
  u64 irq_max;
  u64 wake_max;
  u64 e2e_max;
  u32 mode;
  u32 reserved_124;
  u32 irq_hwm;
  u32 reserved_132;
  u32 user_hwm;
  u32 reserved_140;
  u64 irq_iso_redir;
  u64 irq_iso_violation;
  u64 msg_sent;
  u64 msg_recv;
  u64 msg_drop;
  u64 xcpu_msg;
  u64 bp_irq;
  u64 bp_user;
  u64 recovery;
  u64 recovery_drop;
  u64 ring_fault;
  u64 msg_fault;
};
static_assert(sizeof(det_stats_record) == 240);
static_assert(offsetof(det_stats_record, irq_in) == 0);
static_assert(offsetof(det_stats_record, irq_drop) == 8);
static_assert(offsetof(det_stats_record, deq) == 16);
static_assert(offsetof(det_stats_record, worker_drop) == 32);
static_assert(offsetof(det_stats_record, worker_runs) == 40);
static_assert(offsetof(det_stats_record, worker_batches) == 48);
static_assert(offsetof(det_stats_record, read_assists) == 56);
static_assert(offsetof(det_stats_record, user_out) == 64);
static_assert(offsetof(det_stats_record, irq_max) == 96);
static_assert(offsetof(det_stats_record, wake_max) == 104);
static_assert(offsetof(det_stats_record, e2e_max) == 112);
static_assert(offsetof(det_stats_record, mode) == 120);
static_assert(offsetof(det_stats_record, irq_hwm) == 128);
static_assert(offsetof(det_stats_record, user_hwm) == 136);
static_assert(offsetof(det_stats_record, irq_iso_redir) == 144);
static_assert(offsetof(det_stats_record, irq_iso_violation) == 152);
static_assert(offsetof(det_stats_record, msg_sent) == 160);
static_assert(offsetof(det_stats_record, msg_recv) == 168);
static_assert(offsetof(det_stats_record, msg_drop) == 176);
static_assert(offsetof(det_stats_record, xcpu_msg) == 184);
static_assert(offsetof(det_stats_record, bp_irq) == 192);
static_assert(offsetof(det_stats_record, bp_user) == 200);
static_assert(offsetof(det_stats_record, recovery) == 208);
static_assert(offsetof(det_stats_record, recovery_drop) == 216);
static_assert(offsetof(det_stats_record, ring_fault) == 224);
static_assert(offsetof(det_stats_record, msg_fault) == 232);

// det_ctl operation codes and pipeline modes.
inline constexpr u32 DET_CTL_RESET_QUEUES = 1;  // always followed by DET_CTL_RESET_STATS
inline constexpr u32 DET_CTL_RESET_STATS = 2;
inline constexpr u32 DET_CTL_BURST = 4;
inline constexpr u32 DET_CTL_SET_MODE = 5;
inline constexpr u32 DET_MODE_BASELINE = 0;
inline constexpr u32 DET_MODE_DET = 1;

// One event delivered by det_read; records lie 32 bytes apart.
struct det_event {
  u64 reserved_0;
  u64 timestamp;  // CNTVCT_EL0 at which the kernel stamped the event
  u32 reserved_16;
  u16 kind;
  u8 reserved_22[10];
};
static_assert(sizeof(det_event) == 32);
static_assert(offsetof(det_event, timestamp) == 8);
static_assert(offsetof(det_event, kind) == 20);
inline constexpr u16 DET_EVENT_KIND_SAMPLE = 2;

// The parameter record of sched_set.
struct sched_params {
  u32 param_0;
  u32 param_4;
  u32 param_8;
  int cpu;
  u8 reserved_16[24];
};
static_assert(sizeof(sched_params) == 40);
static_assert(offsetof(sched_params, param_4) == 4);
static_assert(offsetof(sched_params, param_8) == 8);
static_assert(offsetof(sched_params, cpu) == 12);
static_assert(offsetof(sched_params, reserved_16) == 16);
