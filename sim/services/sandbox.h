// Path resolution inside the guest's file tree. Every guest path is made
// absolute against a guest directory and handed to Linux openat2 with
// RESOLVE_IN_ROOT relative to the tree's root descriptor: "..", absolute
// paths and symbolic links (absolute targets included) are all taken from
// the root's top, so no guest path can name anything outside it.
#pragma once
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include <sys/types.h>

namespace vexo {

// An owned host descriptor, closed when dropped.
class UniqueFd {
 public:
  UniqueFd() = default;
  explicit UniqueFd(int fd) : fd_(fd) {}
  ~UniqueFd() { reset(); }
  UniqueFd(UniqueFd&& o) noexcept : fd_(o.release()) {}
  UniqueFd& operator=(UniqueFd&& o) noexcept {
    if (this != &o) reset(o.release());
    return *this;
  }
  UniqueFd(const UniqueFd&) = delete;
  UniqueFd& operator=(const UniqueFd&) = delete;

  int get() const { return fd_; }
  bool valid() const { return fd_ >= 0; }
  int release() {
    int f = fd_;
    fd_ = -1;
    return f;
  }
  void reset(int fd = -1);

 private:
  int fd_ = -1;
};

// "base" + "/" + "path" for a relative path; an absolute path unchanged.
// `base` is a canonical guest directory ("/" or "/a/b").
std::string join_guest_path(const std::string& base, std::string_view path);

// Lexical normal form of an absolute guest path: repeated and trailing
// separators dropped, "." removed, ".." taking away the component before it
// and stopping at the top. No link is looked at.
std::string normalize_guest_path(std::string_view path);

// Splits an absolute guest path into its parent (as written, not
// normalised) and its last component, trailing separators ignored. The last
// component is empty for "/" (or only separators).
void split_last(std::string_view path, std::string& parent, std::string& last);

class Sandbox {
 public:
  // The longest guest path, as Linux's PATH_MAX less its NUL: the guest's
  // bound whatever the length of the root's host path.
  static constexpr size_t kGuestPathMax = 4095;

  // Opens `root` (which must be a directory). Empty on success, else what
  // went wrong.
  std::string open(const std::string& root);
  bool ready() const { return root_.valid(); }
  int root_fd() const { return root_.get(); }
  // Called once, before the first guest path is resolved: fills in the
  // root's contents (the tool lays out its demo tree only when the guest
  // first looks at files). When it fails, every resolution fails with a
  // host I/O error.
  void set_first_use(std::function<bool()> fill) { first_use_ = std::move(fill); }

  // Resolves an absolute guest path to an O_PATH descriptor (of the link
  // itself when `follow` is false and the last component is a link).
  // Returns the descriptor (>= 0), or the model's negated error number.
  int64_t resolve(const std::string& guest_path, bool follow, UniqueFd& out) const;
  // As resolve, but only where no link is met on the way (a last component
  // that is a link is opened itself when `follow` is false): the path as
  // written, made canonical lexically, is then the canonical path of what
  // it names. One attempt; any failure (a link met among them) says
  // nothing, and the caller resolves the usual way.
  int64_t resolve_direct(const std::string& guest_path, bool follow, UniqueFd& out) const;

  // The canonical guest path of `fd`, which resolve(guest_path, follow)
  // gave: the host's own record of what it names (/proc/self/fd) with the
  // root's real path taken off. The host keeps no such record for a path
  // longer than its own limit (4,096 bytes, the root's host path included),
  // and a guest path is bounded by the guest's limit alone: the path is then
  // found from the descriptor upward to the root, one name at a time,
  // never as a host path. Returns 0, or a negated error number.
  int64_t canonical(const std::string& guest_path, bool follow, int fd, std::string& out) const;

 private:
  int64_t laid_out() const;
  int64_t guest_path_of(int fd, std::string& out) const;
  int64_t walk_up(int dir_fd, std::string& out) const;
  int64_t canonical_at(const std::string& guest_path, bool follow, int fd, int depth, std::string& out) const;

  UniqueFd root_;
  mutable std::function<bool()> first_use_;
  mutable bool unfilled_ = false;  // first_use_ failed
  dev_t root_dev_ = 0;
  ino_t root_ino_ = 0;
  std::string root_real_;  // the root's host path, as /proc reports it; empty when too long
};

// A host name as the model's own diagnostics show it: bytes below 0x20,
// 0x7f and the backslash as \xNN, so that a guest's (or user's) name
// holding a line feed or a terminal's control sequence stays one plain line.
std::string shown_host_name(std::string_view name);

// The host path that /proc/self/fd reports for a descriptor; empty on
// failure.
std::string host_path_of(int fd);

}  // namespace vexo
