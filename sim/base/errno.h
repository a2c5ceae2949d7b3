// Error numbers of the VEXO kernel as the model returns them (negated).
// Four are the kernel's own, fixed by its contract with the shell
// (abi/constants.h): try again, busy, no such CPU and cross-device. The others follow the
// Linux numbers where those do not collide with the four; bad descriptor
// and I/O error, whose Linux numbers are taken, have numbers of their own.
#pragma once
#include <cstdint>

#include "abi/constants.h"

namespace vexo::err {
inline constexpr int64_t kPerm = -1;                 // operation not permitted
inline constexpr int64_t kNoEnt = -2;                // no such file or directory
inline constexpr int64_t kSrch = -3;                 // no such process or thread
inline constexpr int64_t kIntr = -4;                 // interrupted
inline constexpr int64_t kAgain = abi::vexo_eagain;  // try again (det_read into unpinned memory)
inline constexpr int64_t kBusy = abi::vexo_ebusy;    // busy (last isolated CPU)
inline constexpr int64_t kNoMem = -12;               // out of memory, or range not mapped
inline constexpr int64_t kAccess = -13;              // permission denied
inline constexpr int64_t kFault = -14;               // bad guest address
inline constexpr int64_t kExist = -17;               // file exists
inline constexpr int64_t kNoDev = -19;               // mapping form not supported
inline constexpr int64_t kNotDir = -20;              // not a directory
inline constexpr int64_t kIsDir = -21;               // is a directory
inline constexpr int64_t kInval = -22;               // invalid argument
inline constexpr int64_t kMFile = -24;               // descriptor table full
inline constexpr int64_t kNoCpu = abi::vexo_enocpu;  // CPU number past the last CPU
inline constexpr int64_t kNoSpc = -28;               // no space: the run's share of the tree is used up
inline constexpr int64_t kSPipe = -29;               // illegal seek
inline constexpr int64_t kRoFs = -30;                // file tree is read-only (except mkdir)
inline constexpr int64_t kRange = -34;               // result does not fit the buffer
inline constexpr int64_t kNameTooLong = -36;         // path or name too long
inline constexpr int64_t kNoSys = -38;               // call not modelled, or no such call
inline constexpr int64_t kLoop = -40;                // too many symbolic links
inline constexpr int64_t kXDev = abi::vexo_exdev;    // cross-device (scheduling onto a control CPU)
inline constexpr int64_t kBadF = -77;                // bad descriptor
inline constexpr int64_t kIo = -121;                 // host I/O error

// Maps a host errno (positive) to the model's negated number.
int64_t from_host(int host_errno);
}  // namespace vexo::err
