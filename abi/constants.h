// The numbers of the kernel interface other than the call numbers
// (abi/calls.def): flags and codes the shell passes, results it compares
// against.
#pragma once
#include "abi/types.h"

namespace vexo::abi {

// The at-current-directory descriptor of openat, newfstatat and mkdirat.
inline constexpr i32 at_fdcwd = -100;

// mmap's protection bits and mapping kinds (the Linux values). The kernel
// maps only map_private | map_anonymous.
inline constexpr i32 prot_read = 1, prot_write = 2, prot_exec = 4;
inline constexpr i32 map_shared = 0x01, map_private = 0x02, map_anonymous = 0x20;

// The kernel's own error numbers (negated results). Every other error
// number the kernel returns follows Linux; these four are the ones whose
// Linux meaning differs, and the ones the shell compares against.
inline constexpr i32 vexo_eagain = -5;   // try again (det_read into unpinned memory)
inline constexpr i32 vexo_ebusy = -9;    // busy (the last isolated CPU)
inline constexpr i32 vexo_enocpu = -27;  // CPU number past the last CPU
inline constexpr i32 vexo_exdev = -76;   // cross-device (scheduling onto a control CPU)

// det_ctl operation codes and pipeline modes.
inline constexpr u32 det_ctl_reset_queues = 1;  // the shell always follows it with det_ctl_reset_stats
inline constexpr u32 det_ctl_reset_stats = 2;
inline constexpr u32 det_ctl_burst = 4;
inline constexpr u32 det_ctl_set_mode = 5;
inline constexpr u32 det_mode_baseline = 0;
inline constexpr u32 det_mode_det = 1;
// The largest burst det_ctl accepts, and the deterministic pipeline's depth.
inline constexpr u32 det_burst_max = 4096;
// The kind of the events a burst raises.
inline constexpr u16 det_event_kind_sample = 2;

// The one flag of mem_prefault and mem_pin: the range will be written (by
// det_read). It is required, so that a later meaning of 0 stays free.
inline constexpr u32 mem_write = 1;

// The published Linux reboot(2) words of a power-off request, which the
// kernel takes as they are.
inline constexpr u32 reboot_magic1 = 0xfee1dead;
inline constexpr u32 reboot_magic2 = 0x28121969;
inline constexpr u32 reboot_cmd_power_off = 0x4321fedc;

}  // namespace vexo::abi
