/*
 * Turns guest paths into host descriptors confined to the tree's root, and such descriptors back
 * into canonical guest paths. open must come first: it keeps the root's descriptor, its device and
 * inode numbers, and its host path. Resolution runs the one-time fill, then hands the path to
 * openat2 against that descriptor. The way back strips the root's host path from what /proc
 * reports; where that gives kNameTooLong, it climbs through ".." until the root's numbers match.
 */
#include "sim/services/sandbox.h"

#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <dirent.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <utility>
#include <vector>

#include "sim/base/errno.h"

namespace vexo {

// The old descriptor is closed first, so the caller must not pass the number already held: it
// would be kept after being closed.
void UniqueFd::reset(int fd) {
  if (fd_ >= 0) ::close(fd_);
  fd_ = fd;
}

std::string join_guest_path(const std::string& base, std::string_view path) {
  if (!path.empty() && path[0] == '/') return std::string(path);
  std::string out = base;
  // A base of "/" gets no second separator: "/" and "a" give "/a". Nothing is normalised, so
  // "/a/b" and "../c" give "/a/b/../c".
  if (out.empty() || out.back() != '/') out += '/';
  out += path;
  return out;
}

std::string normalize_guest_path(std::string_view path) {
  std::vector<std::string_view> parts;
  size_t i = 0;
  while (i < path.size()) {
    while (i < path.size() && path[i] == '/') ++i;
    size_t j = i;
    while (j < path.size() && path[j] != '/') ++j;
    std::string_view c = path.substr(i, j - i);
    // Runs of separators are skipped first, so a component is empty only at the end of the path.
    if (c.empty() || c == ".") {
    } else if (c == "..") {
      if (!parts.empty()) parts.pop_back();
    } else {
      parts.push_back(c);
    }
    i = j;
  }
  if (parts.empty()) return "/";
  std::string out;
  for (std::string_view c : parts) {
    out += '/';
    out += c;
  }
  return out;
}

// For "/a/b//", end drops to 4 and slash is 2, giving "/a" and "b". The search starts before end
// so that a trailing separator is not taken for the dividing one.
void split_last(std::string_view path, std::string& parent, std::string& last) {
  size_t end = path.size();
  while (end > 0 && path[end - 1] == '/') --end;
  size_t slash = path.rfind('/', end == 0 ? 0 : end - 1);
  if (end == 0) {
    parent = "/";
    last.clear();
    return;
  }
  if (slash == std::string_view::npos) {
    parent = ".";
    last = std::string(path.substr(0, end));
    return;
  }
  last = std::string(path.substr(slash + 1, end - slash - 1));
  parent = slash == 0 ? "/" : std::string(path.substr(0, slash));
}

std::string shown_host_name(std::string_view name) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  for (const char ch : name) {
    // Without the cast, a signed char would make bytes from 0x80 up negative, and UTF-8 names
    // would be escaped as control bytes.
    const auto c = static_cast<unsigned char>(ch);
    if (c < 0x20 || c == 0x7f || c == '\\') {
      out += "\\x";
      out += kHex[c >> 4];
      out += kHex[c & 15];
    } else {
      out += ch;
    }
  }
  return out;
}

std::string host_path_of(int fd) {
  char link[32];
  std::snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
  // Most paths fit the first try, which allocates nothing of its own.
  char first[4096];
  const ssize_t got = ::readlink(link, first, sizeof first);
  if (got < 0) return {};
  // readlink cuts a long target without an error, so a result that fills the buffer counts as cut
  // and is read again into a larger one, up to 1 MiB.
  if (static_cast<size_t>(got) < sizeof first) return std::string(first, static_cast<size_t>(got));
  std::vector<char> buf(2 * sizeof first);
  for (;;) {
    ssize_t n = ::readlink(link, buf.data(), buf.size());
    if (n < 0) return {};
    if (static_cast<size_t>(n) < buf.size()) return std::string(buf.data(), static_cast<size_t>(n));
    if (buf.size() >= (1u << 20)) return {};
    buf.resize(buf.size() * 2);
  }
}

std::string Sandbox::open(const std::string& root) {
  int fd = ::open(root.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return "cannot open the file tree " + shown_host_name(root) + ": " + std::strerror(errno);
  root_.reset(fd);
  struct stat st;
  if (::fstat(fd, &st) != 0) {
    root_.reset();
    return "cannot find the file tree " + shown_host_name(root) + ": " + std::strerror(errno);
  }
  root_dev_ = st.st_dev;
  root_ino_ = st.st_ino;
  root_real_ = host_path_of(fd);
  // An empty path is accepted, since canonical can then climb instead; one without a leading "/"
  // cannot serve as a prefix to strip.
  if (!root_real_.empty() && root_real_[0] != '/') {
    root_.reset();
    return "cannot find the real path of the file tree " + shown_host_name(root);
  }
  return {};
}

// The tree's contents are laid out at the first resolution of a guest
// path, whichever form it takes; a layout that failed fails every one.
int64_t Sandbox::laid_out() const {
  if (!root_.valid()) return err::kNoEnt;
  // The callback is taken out before it runs, so it runs once even if it resolves a path itself;
  // unfilled_ keeps its result for later calls.
  if (first_use_) unfilled_ = !std::exchange(first_use_, nullptr)();
  return unfilled_ ? err::kIo : 0;
}

int64_t Sandbox::resolve(const std::string& guest_path, bool follow, UniqueFd& out) const {
  if (const int64_t r = laid_out(); r < 0) return r;
  open_how how{};
  how.flags = O_PATH | O_CLOEXEC | (follow ? 0 : O_NOFOLLOW);
  how.resolve = RESOLVE_IN_ROOT | RESOLVE_NO_MAGICLINKS;
  // The host answers EAGAIN when a rename raced a ".." step; it asks for a
  // retry, which a guest path's resolution should not see.
  for (int attempt = 0;; ++attempt) {
    long fd = ::syscall(SYS_openat2, root_.get(), guest_path.c_str(), &how, sizeof how);
    if (fd >= 0) {
      // `out` owns the descriptor; the returned number is only a copy and must not be closed by
      // the caller.
      out.reset(static_cast<int>(fd));
      return fd;
    }
    if (errno != EAGAIN || attempt >= 16) return err::from_host(errno);
  }
}

int64_t Sandbox::resolve_direct(const std::string& guest_path, bool follow, UniqueFd& out) const {
  if (const int64_t r = laid_out(); r < 0) return r;
  open_how how{};
  how.flags = O_PATH | O_CLOEXEC | (follow ? 0 : O_NOFOLLOW);
  // A link on the way fails the call, but a last one is still opened itself under O_PATH with
  // O_NOFOLLOW.
  how.resolve = RESOLVE_IN_ROOT | RESOLVE_NO_MAGICLINKS | RESOLVE_NO_SYMLINKS;
  const long fd = ::syscall(SYS_openat2, root_.get(), guest_path.c_str(), &how, sizeof how);
  if (fd < 0) return err::from_host(errno);
  out.reset(static_cast<int>(fd));
  return fd;
}

// kNameTooLong tells canonical_at to find the path another way; other errors are final. With root
// "/srv/t", host path "/srv/t/etc" gives "/etc", while "/srv/tx" shares the prefix but fails the
// separator check with kIo.
int64_t Sandbox::guest_path_of(int fd, std::string& out) const {
  if (root_real_.empty()) return err::kNameTooLong;
  std::string host = host_path_of(fd);
  if (host.empty()) return err::kNameTooLong;
  if (root_real_ == "/") {
    out = host;
    return 0;
  }
  if (host.compare(0, root_real_.size(), root_real_) != 0) return err::kIo;
  if (host.size() == root_real_.size()) {
    out = "/";
    return 0;
  }
  if (host[root_real_.size()] != '/') return err::kIo;
  out = host.substr(root_real_.size());
  return 0;
}

// The name under which directory `parent` holds the object (dev, ino).
static bool name_in(int parent, dev_t dev, ino_t ino, std::string& name) {
  // An O_PATH descriptor cannot be listed, so the directory is opened again for reading. Once
  // fdopendir succeeds, the stream owns dfd and closedir closes it.
  const int dfd = ::openat(parent, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dfd < 0) return false;
  DIR* d = ::fdopendir(dfd);
  if (!d) {
    ::close(dfd);
    return false;
  }
  bool found = false;
  while (const dirent* de = ::readdir(d)) {
    if (std::strcmp(de->d_name, ".") == 0 || std::strcmp(de->d_name, "..") == 0) continue;
    struct stat s;
    // The entry is looked up with fstatat because the inode number readdir gives for a mount point
    // is that of the directory beneath the mount.
    if (::fstatat(dfd, de->d_name, &s, AT_SYMLINK_NOFOLLOW) == 0 && s.st_dev == dev && s.st_ino == ino) {
      name = de->d_name;
      found = true;
      break;
    }
  }
  ::closedir(d);
  return found;
}

// From a directory up to the root through "..", naming each step in its
// parent. The walk ends at the root, or fails at the host's top (the
// directory was moved out of the tree meanwhile).
int64_t Sandbox::walk_up(int dir_fd, std::string& out) const {
  // The walk works on a duplicate, as each step closes the descriptor it leaves and the caller's
  // must stay open.
  UniqueFd cur(::fcntl(dir_fd, F_DUPFD_CLOEXEC, 0));
  if (!cur.valid()) return err::from_host(errno);
  std::string path;
  for (;;) {
    struct stat s;
    if (::fstat(cur.get(), &s) != 0) return err::from_host(errno);
    if (s.st_dev == root_dev_ && s.st_ino == root_ino_) break;
    UniqueFd up(::openat(cur.get(), "..", O_PATH | O_DIRECTORY | O_CLOEXEC));
    if (!up.valid()) return err::from_host(errno);
    struct stat us;
    if (::fstat(up.get(), &us) != 0) return err::from_host(errno);
    // At the host's top ".." leads back to the same directory, so without this check the loop
    // would not end.
    if (us.st_dev == s.st_dev && us.st_ino == s.st_ino) return err::kIo;
    std::string name;
    if (!name_in(up.get(), s.st_dev, s.st_ino, name)) return err::kIo;
    // Names are found from the bottom up, so each goes in front: "/b", then "/a/b".
    path.insert(0, "/" + name);
    if (path.size() > kGuestPathMax) return err::kNameTooLong;
    cur = std::move(up);
  }
  out = path.empty() ? "/" : path;
  return 0;
}

int64_t Sandbox::canonical(const std::string& guest_path, bool follow, int fd, std::string& out) const {
  return canonical_at(guest_path, follow, fd, 0, out);
}

int64_t Sandbox::canonical_at(const std::string& guest_path, bool follow, int fd, int depth, std::string& out) const {
  if (int64_t r = guest_path_of(fd, out); r != err::kNameTooLong) return r;
  struct stat s;
  if (::fstat(fd, &s) != 0) return err::from_host(errno);
  if (S_ISDIR(s.st_mode)) return walk_up(fd, out);
  // Anything else is named in its parent: the parent's path, then the last
  // component, or where it leads when it is a link that was followed.
  std::string parent, last;
  split_last(guest_path, parent, last);
  UniqueFd pfd;
  // Links in the parent are followed even when `follow` is false, which concerns the last
  // component alone.
  if (int64_t r = resolve(parent, true, pfd); r < 0) return r;
  std::string pc;
  if (int64_t r = walk_up(pfd.get(), pc); r < 0) return r;
  struct stat ls;
  if (::fstatat(pfd.get(), last.c_str(), &ls, AT_SYMLINK_NOFOLLOW) != 0) return err::from_host(errno);
  if (!S_ISLNK(ls.st_mode) || !follow) {
    out = join_guest_path(pc, last);
    return out.size() > kGuestPathMax ? err::kNameTooLong : 0;
  }
  // The same bound of 40 links as Linux uses, so links changed into a loop during the walk cannot
  // recurse forever.
  if (depth >= 40) return err::kLoop;
  // The buffer is larger than the limit so that an overlong target is seen as such and not cut to
  // a path that passes.
  std::vector<char> buf(kGuestPathMax + 2);
  const ssize_t n = ::readlinkat(pfd.get(), last.c_str(), buf.data(), buf.size());
  if (n < 0) return err::from_host(errno);
  if (static_cast<size_t>(n) > kGuestPathMax) return err::kNameTooLong;
  // A relative target starts at the link's own directory: a link in "/a" to "../b/f" gives
  // "/a/../b/f". An absolute one is kept, and resolve takes it from the tree's root.
  const std::string next = join_guest_path(pc, std::string_view(buf.data(), static_cast<size_t>(n)));
  UniqueFd nfd;
  if (int64_t r = resolve(next, true, nfd); r < 0) return r;
  return canonical_at(next, true, nfd.get(), depth + 1, out);
}

}  // namespace vexo
