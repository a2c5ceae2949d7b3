// The records the kernel and the shell exchange through memory, in their
// little-endian byte layout. Every field's offset and every record's size
// is checked here, so that a change to one side cannot go unnoticed.
#pragma once
#include "abi/types.h"

namespace vexo::abi {

// File status, as newfstatat fills it (the x86-64 Linux stat layout).
struct stat_record {
  u64 dev;
  u64 ino;
  u64 nlink;
  u32 mode;
  u32 uid;
  u32 gid;
  u32 reserved_36;
  u64 rdev;
  i64 size;
  i64 blksize;
  i64 blocks;
  i64 atime_sec;
  i64 atime_nsec;
  i64 mtime_sec;
  i64 mtime_nsec;
  i64 ctime_sec;
  i64 ctime_nsec;
  i64 reserved_120[3];
};
static_assert(sizeof(stat_record) == 144);
static_assert(__builtin_offsetof(stat_record, dev) == 0);
static_assert(__builtin_offsetof(stat_record, ino) == 8);
static_assert(__builtin_offsetof(stat_record, nlink) == 16);
static_assert(__builtin_offsetof(stat_record, mode) == 24);
static_assert(__builtin_offsetof(stat_record, uid) == 28);
static_assert(__builtin_offsetof(stat_record, gid) == 32);
static_assert(__builtin_offsetof(stat_record, reserved_36) == 36);
static_assert(__builtin_offsetof(stat_record, rdev) == 40);
static_assert(__builtin_offsetof(stat_record, size) == 48);
static_assert(__builtin_offsetof(stat_record, blksize) == 56);
static_assert(__builtin_offsetof(stat_record, blocks) == 64);
static_assert(__builtin_offsetof(stat_record, atime_sec) == 72);
static_assert(__builtin_offsetof(stat_record, atime_nsec) == 80);
static_assert(__builtin_offsetof(stat_record, mtime_sec) == 88);
static_assert(__builtin_offsetof(stat_record, mtime_nsec) == 96);
static_assert(__builtin_offsetof(stat_record, ctime_sec) == 104);
static_assert(__builtin_offsetof(stat_record, ctime_nsec) == 112);
static_assert(__builtin_offsetof(stat_record, reserved_120) == 120);

// The file type bits of stat_record.mode (the traditional Unix encoding).
inline constexpr u32 mode_type_mask = 0xF000;
inline constexpr u32 mode_type_dir = 0x4000;
inline constexpr u32 mode_type_char = 0x2000;
inline constexpr u32 mode_type_block = 0x6000;

// One entry of a getdents64 batch (the Linux 64-bit layout): the name
// starts at byte 19 and runs, NUL-terminated, to the end of the record,
// whose length is a multiple of 8.
struct dirent_record {
  u64 ino;
  i64 offset;  // position of the next entry
  u16 record_length;
  u8 type;
  char name[1];
};
static_assert(__builtin_offsetof(dirent_record, ino) == 0);
static_assert(__builtin_offsetof(dirent_record, offset) == 8);
static_assert(__builtin_offsetof(dirent_record, record_length) == 16);
static_assert(__builtin_offsetof(dirent_record, type) == 18);
static_assert(__builtin_offsetof(dirent_record, name) == 19);
inline constexpr u8 dt_chr = 2, dt_dir = 4;

// The system-name record of uname: six NUL-terminated texts.
inline constexpr u64 uname_field = 65;
struct uname_record {
  char sysname[uname_field];
  char nodename[uname_field];
  char release[uname_field];
  char version[uname_field];
  char machine[uname_field];
  char domainname[uname_field];
};
static_assert(sizeof(uname_record) == 390);
static_assert(__builtin_offsetof(uname_record, nodename) == 65);
static_assert(__builtin_offsetof(uname_record, release) == 130);
static_assert(__builtin_offsetof(uname_record, version) == 195);
static_assert(__builtin_offsetof(uname_record, machine) == 260);
static_assert(__builtin_offsetof(uname_record, domainname) == 325);

// The det pipeline's statistics, as det_stats fills them; every byte is
// written, the fields this kernel does not keep as 0.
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
static_assert(__builtin_offsetof(det_stats_record, irq_in) == 0);
static_assert(__builtin_offsetof(det_stats_record, irq_drop) == 8);
static_assert(__builtin_offsetof(det_stats_record, deq) == 16);
static_assert(__builtin_offsetof(det_stats_record, reserved_24) == 24);
static_assert(__builtin_offsetof(det_stats_record, worker_drop) == 32);
static_assert(__builtin_offsetof(det_stats_record, worker_runs) == 40);
static_assert(__builtin_offsetof(det_stats_record, worker_batches) == 48);
static_assert(__builtin_offsetof(det_stats_record, read_assists) == 56);
static_assert(__builtin_offsetof(det_stats_record, user_out) == 64);
static_assert(__builtin_offsetof(det_stats_record, reserved_72) == 72);
static_assert(__builtin_offsetof(det_stats_record, irq_max) == 96);
static_assert(__builtin_offsetof(det_stats_record, wake_max) == 104);
static_assert(__builtin_offsetof(det_stats_record, e2e_max) == 112);
static_assert(__builtin_offsetof(det_stats_record, mode) == 120);
static_assert(__builtin_offsetof(det_stats_record, reserved_124) == 124);
static_assert(__builtin_offsetof(det_stats_record, irq_hwm) == 128);
static_assert(__builtin_offsetof(det_stats_record, reserved_132) == 132);
static_assert(__builtin_offsetof(det_stats_record, user_hwm) == 136);
static_assert(__builtin_offsetof(det_stats_record, reserved_140) == 140);
static_assert(__builtin_offsetof(det_stats_record, irq_iso_redir) == 144);
static_assert(__builtin_offsetof(det_stats_record, irq_iso_violation) == 152);
static_assert(__builtin_offsetof(det_stats_record, msg_sent) == 160);
static_assert(__builtin_offsetof(det_stats_record, msg_recv) == 168);
static_assert(__builtin_offsetof(det_stats_record, msg_drop) == 176);
static_assert(__builtin_offsetof(det_stats_record, xcpu_msg) == 184);
static_assert(__builtin_offsetof(det_stats_record, bp_irq) == 192);
static_assert(__builtin_offsetof(det_stats_record, bp_user) == 200);
static_assert(__builtin_offsetof(det_stats_record, recovery) == 208);
static_assert(__builtin_offsetof(det_stats_record, recovery_drop) == 216);
static_assert(__builtin_offsetof(det_stats_record, ring_fault) == 224);
static_assert(__builtin_offsetof(det_stats_record, msg_fault) == 232);

// One event delivered by det_read; records lie 32 bytes apart in the
// guest's buffer.
struct det_event {
  u64 seq;        // events stamped since the last queue reset, from 0
  u64 timestamp;  // CNTVCT_EL0 at which the kernel stamped the event
  u32 source;     // always 0: one event source
  u16 kind;
  u16 flags;  // always 0
  u64 ready;  // CNTVCT_EL0 at which the worker made it ready
};
static_assert(sizeof(det_event) == 32);
static_assert(__builtin_offsetof(det_event, seq) == 0);
static_assert(__builtin_offsetof(det_event, timestamp) == 8);
static_assert(__builtin_offsetof(det_event, source) == 16);
static_assert(__builtin_offsetof(det_event, kind) == 20);
static_assert(__builtin_offsetof(det_event, flags) == 22);
static_assert(__builtin_offsetof(det_event, ready) == 24);

// The parameter record of sched_set: the CPU is the signed word at 12; the
// policy and priority words are not used by this kernel.
struct sched_params {
  u32 param_0;
  u32 param_4;
  u32 param_8;
  i32 cpu;
  u8 reserved_16[24];
};
static_assert(sizeof(sched_params) == 40);
static_assert(__builtin_offsetof(sched_params, param_4) == 4);
static_assert(__builtin_offsetof(sched_params, param_8) == 8);
static_assert(__builtin_offsetof(sched_params, cpu) == 12);
static_assert(__builtin_offsetof(sched_params, reserved_16) == 16);

}  // namespace vexo::abi
