#include "sim/base/errno.h"

#include <cerrno>

namespace vexo::err {

// Host numbers whose Linux value is taken by one of the kernel's own (5, 9)
// land on the model's numbers for the same meaning; a host error with no
// counterpart here is an I/O error to the guest.
int64_t from_host(int host_errno) {
  switch (host_errno) {
    case EPERM:
      return kPerm;
    case ENOENT:
      return kNoEnt;
    case ESRCH:
      return kSrch;
    case EINTR:
      return kIntr;
    case EIO:
      return kIo;
    case EBADF:
      return kBadF;
    case EAGAIN:
      return kAgain;
    case ENOMEM:
      return kNoMem;
    case EACCES:
      return kAccess;
    case EFAULT:
      return kFault;
    case EBUSY:
      return kBusy;
    case EEXIST:
      return kExist;
    case EXDEV:
      return kXDev;
    case ENODEV:
      return kNoDev;
    case ENOTDIR:
      return kNotDir;
    case EISDIR:
      return kIsDir;
    case EINVAL:
      return kInval;
    case ENFILE:
    case EMFILE:
      return kMFile;
    case ESPIPE:
      return kSPipe;
    case EROFS:
      return kRoFs;
    case ERANGE:
      return kRange;
    case ENOSPC:
    case EDQUOT:
      return kNoSpc;
    case ENAMETOOLONG:
      return kNameTooLong;
    case ENOSYS:
      return kNoSys;
    case ELOOP:
      return kLoop;
    default:
      return kIo;
  }
}

}  // namespace vexo::err
