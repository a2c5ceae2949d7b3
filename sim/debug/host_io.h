// The protocol's host I/O ("vFile:" packets) restricted to the model's
// virtual files: GDB reads /proc/PID/maps, cmdline and the links exe and cwd
// of the guest process through it (`info proc`). Nothing else is reachable:
// no host path is ever opened, read, listed or followed, and nothing is
// written. Each refusal is "F-1,ERRNO" with GDB's file-I/O error number:
//
//   EINVAL       (0x16) a malformed packet, a name holding a NUL or bytes that
//                       are not UTF-8, readlink of a file that is not a link
//   ENAMETOOLONG (0x5b) a name longer than kMaxName bytes, a link whose target
//                       does not fit one reply
//   EROFS        (0x1e) an open asking for anything but reading, unlink
//   EACCES       (0x0d) a relative name, an empty, "." or ".." component, or
//                       an open of a link (links are not followed)
//   ENOENT       (0x02) any other name: not one of the virtual files
//   EMFILE       (0x18) kMaxOpen descriptors are open already
//   EBADF        (0x09) a descriptor not open, and every pwrite
//   EPERM        (0x01) setfs to a process other than the guest (or 0)
//
// A file's text is taken when it is opened (the guest is stopped while the
// debugger reads), and descriptors opened on the same file while the
// guest's mappings stay as they are share one text: a client that opens
// without closing holds at most kMaxOpen texts, and only as many as the
// guest changed its mappings between the opens. A pread is cut to what
// fits one reply, and an offset past the end reads nothing.
#pragma once
#include <array>
#include <cstddef>
#include <memory>
#include <string>
#include <string_view>

#include "sim/debug/process_view.h"

namespace vexo::debug {

class HostIo {
 public:
  static constexpr size_t kMaxOpen = 16;
  static constexpr size_t kMaxName = 255;
  // GDB's file-I/O error numbers (the protocol's, not the host's).
  enum Errno : int {
    kPerm = 1,
    kNoEnt = 2,
    kBadF = 9,
    kAccess = 13,
    kInval = 22,
    kMFile = 24,
    kRoFs = 30,
    kNameTooLong = 91,
  };

  // `reply_max`: the largest reply payload; a pread's data is cut so that
  // it fits escaped.
  HostIo(const ProcessView& view, size_t reply_max) : view_(view), reply_max_(reply_max) {}

  // The reply to "vFile:" + args; empty for an operation not served.
  std::string handle(std::string_view args);

 private:
  enum class Node { kNone, kMaps, kCmdline, kExe, kCwd };
  Node lookup(const std::string& name) const;
  int check_name(std::string_view hex, std::string& name) const;

  std::string open(std::string_view args);
  std::string close(std::string_view args);
  std::string pread(std::string_view args);
  std::string fstat(std::string_view args);
  std::string readlink(std::string_view args);
  std::string setfs(std::string_view args);
  const std::string* file(std::string_view fd) const;

  const ProcessView& view_;
  size_t reply_max_;
  struct Open {
    Node node = Node::kNone;
    uint64_t generation = 0;
    std::shared_ptr<const std::string> text;  // null: the slot is free
  };
  std::array<Open, kMaxOpen> files_;
};

}  // namespace vexo::debug
