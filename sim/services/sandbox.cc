#include "sim/services/sandbox.h"

#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <vector>

#include "sim/kernel/errno.h"

namespace vexo {

void UniqueFd::reset(int fd) {
  if (fd_ >= 0) ::close(fd_);
  fd_ = fd;
}

std::string join_guest_path(const std::string& base, std::string_view path) {
  if (!path.empty() && path[0] == '/') return std::string(path);
  std::string out = base;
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
  const std::string link = "/proc/self/fd/" + std::to_string(fd);
  std::vector<char> buf(4096);
  for (;;) {
    ssize_t n = ::readlink(link.c_str(), buf.data(), buf.size());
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
  root_real_ = host_path_of(fd);
  if (root_real_.empty() || root_real_[0] != '/') {
    root_.reset();
    return "cannot find the real path of the file tree " + shown_host_name(root);
  }
  return {};
}

int64_t Sandbox::resolve(const std::string& guest_path, bool follow, UniqueFd& out) const {
  if (!root_.valid()) return err::kNoEnt;
  open_how how{};
  how.flags = O_PATH | O_CLOEXEC | (follow ? 0 : O_NOFOLLOW);
  how.resolve = RESOLVE_IN_ROOT | RESOLVE_NO_MAGICLINKS;
  // The host answers EAGAIN when a rename raced a ".." step; it asks for a
  // retry, which a guest path's resolution should not see.
  for (int attempt = 0;; ++attempt) {
    long fd = ::syscall(SYS_openat2, root_.get(), guest_path.c_str(), &how, sizeof how);
    if (fd >= 0) {
      out.reset(static_cast<int>(fd));
      return fd;
    }
    if (errno != EAGAIN || attempt >= 16) return err::from_host(errno);
  }
}

int64_t Sandbox::guest_path_of(int fd, std::string& out) const {
  std::string host = host_path_of(fd);
  if (host.empty()) return err::kIo;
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

}  // namespace vexo
