#include "sim/services/files.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <bit>
#include <cerrno>
#include <cstddef>
#include <cstdio>
#include <cstring>

#include "abi/constants.h"
#include "abi/records.h"
#include "sim/base/errno.h"
#include "sim/base/rng.h"

namespace vexo {

namespace {

// Flag values as the guest's ABI (AArch64 Linux, the generic numbering)
// spells them; they differ from x86-64's for the directory bits.
namespace guest {
constexpr int kAccMode = 03;
constexpr int kCreat = 0100;
constexpr int kTrunc = 01000;
constexpr int kDirectory = 040000;
constexpr int kNoFollow = 0100000;
constexpr int kTmpFile = 020000000;
constexpr int kAtSymlinkNoFollow = 0x100;
constexpr int kAtNoAutomount = 0x800;
constexpr int kAtEmptyPath = 0x1000;
constexpr int kSeekSet = 0, kSeekCur = 1, kSeekEnd = 2;
}  // namespace guest

// Records are copied to the guest as bytes of the host's own layout.
static_assert(std::endian::native == std::endian::little);

abi::stat_record from_host_stat(const struct stat& s) {
  abi::stat_record g{};
  g.dev = s.st_dev;
  g.ino = s.st_ino;
  g.nlink = s.st_nlink;
  g.mode = s.st_mode;
  g.uid = s.st_uid;
  g.gid = s.st_gid;
  g.rdev = s.st_rdev;
  g.size = s.st_size;
  g.blksize = s.st_blksize;
  g.blocks = s.st_blocks;
  g.atime_sec = s.st_atim.tv_sec;
  g.atime_nsec = s.st_atim.tv_nsec;
  g.mtime_sec = s.st_mtim.tv_sec;
  g.mtime_nsec = s.st_mtim.tv_nsec;
  g.ctime_sec = s.st_ctim.tv_sec;
  g.ctime_nsec = s.st_ctim.tv_nsec;
  return g;
}

// The Linux numbers of the two devices, major 1 minor 8 and 9, in the
// encoding that stat's rdev carries.
abi::stat_record device_stat(bool urandom) {
  abi::stat_record g{};
  g.nlink = 1;
  g.mode = abi::mode_type_char | 0666;
  g.rdev = urandom ? 0x109 : 0x108;
  g.ino = urandom ? 9 : 8;
  g.blksize = 4096;
  return g;
}

// The console behind descriptors 0 to 2, as a terminal (major 136).
abi::stat_record console_stat() {
  abi::stat_record g{};
  g.nlink = 1;
  g.mode = abi::mode_type_char | 0620;
  g.rdev = 0x8800;
  g.blksize = 1024;
  return g;
}

bool is_console(int fd) { return fd >= 0 && fd <= 2; }

}  // namespace

DupFd::DupFd(const DupFd& o) : fd_(o.get() >= 0 ? ::fcntl(o.get(), F_DUPFD_CLOEXEC, 0) : -1) {}

DupFd& DupFd::operator=(const DupFd& o) {
  if (this != &o) fd_.reset(o.get() >= 0 ? ::fcntl(o.get(), F_DUPFD_CLOEXEC, 0) : -1);
  return *this;
}

FileTree::FileTree(GuestMemory& mem, const FileOptions& o, uint64_t seed) : mem_(mem), opts_(o) {
  state_.rng = seed;
  state_.fds.resize(kMaxFds);
  if (!opts_.root.empty()) error_ = box_.open(opts_.root);
  if (error_.empty() && opts_.fill) box_.set_first_use(opts_.fill);
}

FileTree::~FileTree() = default;

int FileTree::open_count() const {
  return static_cast<int>(
      std::count_if(state_.fds.begin(), state_.fds.end(), [](const auto& e) { return e.has_value(); }));
}

uint64_t FileTree::next_random() { return splitmix64(state_.rng); }

void FileTree::random_bytes(uint8_t* p, size_t n) {
  // Bytes are taken from each word low byte first and leftovers are kept,
  // so the stream does not depend on how the guest sizes its reads.
  for (size_t i = 0; i < n; ++i) {
    if (state_.rng_left == 0) {
      state_.rng_word = next_random();
      state_.rng_left = 8;
    }
    p[i] = static_cast<uint8_t>(state_.rng_word);
    state_.rng_word >>= 8;
    --state_.rng_left;
  }
}

int64_t FileTree::read_path(GuestAddr addr, std::string& out) const { return mem_.copy_string(addr, kPathMax, out); }

FileTree::Entry* FileTree::entry(int fd) { return const_cast<Entry*>(static_cast<const FileTree*>(this)->entry(fd)); }

const FileTree::Entry* FileTree::entry(int fd) const {
  if (fd < 3 || fd >= kMaxFds) return nullptr;
  const std::optional<Entry>& e = state_.fds[static_cast<size_t>(fd)];
  return e ? &*e : nullptr;
}

int FileTree::free_slot() const {
  for (int i = 3; i < kMaxFds; ++i)
    if (!state_.fds[static_cast<size_t>(i)]) return i;
  return -1;
}

int64_t FileTree::install(Entry e) {
  int slot = free_slot();
  if (slot < 0) return err::kMFile;
  state_.fds[static_cast<size_t>(slot)] = std::move(e);
  return slot;
}

// The guest directory a path is taken from: the current directory for
// AT_FDCWD, else the directory that `dirfd` names. Absolute paths ignore
// `dirfd`, as Linux does.
int64_t FileTree::base_dir(int dirfd, const std::string& path, std::string& out) const {
  if (!path.empty() && path[0] == '/') {
    out = "/";
    return 0;
  }
  if (dirfd == abi::at_fdcwd) {
    out = state_.cwd;
    return 0;
  }
  if (is_console(dirfd)) return err::kNotDir;
  const Entry* e = entry(dirfd);
  if (!e) return err::kBadF;
  if (e->kind != Entry::Kind::kDir) return err::kNotDir;
  out = e->path;
  return 0;
}

FileTree::Device FileTree::device_named(const std::string& canonical) {
  if (canonical == "/dev/random") return Device::kRandom;
  if (canonical == "/dev/urandom") return Device::kURandom;
  return Device::kNone;
}

// For a path whose resolution found nothing: walks it component by
// component, substituting links as the host would, to see whether it ends at
// a device name that the host tree does not hold. It only looks: each step
// is a status or link read of one name in a directory that was itself
// resolved inside the root, and from the first missing component on the
// rest is taken lexically.
FileTree::Device FileTree::chase_device(const std::string& abs, bool follow) const {
  std::vector<std::string> todo;  // components still to walk, last first
  auto push_components = [&todo](std::string_view p) {
    std::vector<std::string> parts;
    size_t i = 0;
    while (i < p.size()) {
      size_t j = p.find('/', i);
      if (j == std::string_view::npos) j = p.size();
      if (j > i) parts.emplace_back(p.substr(i, j - i));
      i = j + 1;
    }
    todo.insert(todo.end(), parts.rbegin(), parts.rend());
  };
  push_components(abs);
  std::string done = "/";  // canonical guest path of the prefix walked
  bool missing = false;
  int links = 0;
  while (!todo.empty()) {
    std::string c = std::move(todo.back());
    todo.pop_back();
    if (missing || c == "." || c == "..") {
      done = normalize_guest_path(join_guest_path(done, c));
      continue;
    }
    UniqueFd dfd;
    struct stat s;
    if (box_.resolve(done, true, dfd) < 0) return Device::kNone;
    if (::fstatat(dfd.get(), c.c_str(), &s, AT_SYMLINK_NOFOLLOW) != 0) {
      if (errno != ENOENT) return Device::kNone;
      missing = true;
      done = join_guest_path(done, c);
      continue;
    }
    if (!S_ISLNK(s.st_mode) || (todo.empty() && !follow)) {
      done = join_guest_path(done, c);
      continue;
    }
    if (++links > 40) return Device::kNone;
    std::vector<char> buf(static_cast<size_t>(std::max<off_t>(s.st_size, 0)) + 4096);
    ssize_t n = ::readlinkat(dfd.get(), c.c_str(), buf.data(), buf.size());
    if (n < 0 || static_cast<size_t>(n) >= buf.size()) return Device::kNone;
    const std::string_view target(buf.data(), static_cast<size_t>(n));
    if (!target.empty() && target[0] == '/') done = "/";
    push_components(target);
  }
  return device_named(done);
}

int64_t FileTree::lookup(int dirfd, const std::string& path, bool follow, Lookup& out) const {
  if (path.empty()) return err::kNoEnt;
  std::string base;
  if (int64_t r = base_dir(dirfd, path, base); r < 0) return r;
  const std::string abs = join_guest_path(base, path);
  std::string lexical = normalize_guest_path(abs);
  out.device = device_named(lexical);
  if (out.device != Device::kNone) {
    // "/dev/random/" names the device as a directory, which it is not.
    if (abs.back() == '/') return err::kNotDir;
    out.path = std::move(lexical);
    return 0;
  }
  // Most paths meet no link: what they name is then where they say, and
  // the host need not be asked for its path.
  if (box_.resolve_direct(abs, follow, out.fd) >= 0) {
    out.path = std::move(lexical);
    return 0;
  }
  int64_t r = box_.resolve(abs, follow, out.fd);
  if (r < 0) {
    if (r == err::kNoEnt && abs.back() != '/') {
      out.device = chase_device(abs, follow);
      if (out.device != Device::kNone) {
        out.path = out.device == Device::kRandom ? "/dev/random" : "/dev/urandom";
        return 0;
      }
    }
    return r;
  }
  if (int64_t g = box_.canonical(abs, follow, out.fd.get(), out.path); g < 0) return g;
  out.device = device_named(out.path);
  if (out.device != Device::kNone) out.fd.reset();
  return 0;
}

int64_t FileTree::read(int fd, GuestAddr buf, uint64_t count) {
  Entry* e = entry(fd);
  if (!e) return err::kBadF;
  if (e->kind == Entry::Kind::kDir) return err::kIsDir;
  const uint64_t want = std::min(count, kMaxIo);
  constexpr size_t kChunk = 64 * 1024;
  std::vector<uint8_t> tmp(std::min<uint64_t>(want, kChunk));
  if (e->kind != Entry::Kind::kFile) {
    for (uint64_t done = 0; done < want;) {
      const size_t n = static_cast<size_t>(std::min<uint64_t>(want - done, kChunk));
      random_bytes(tmp.data(), n);
      if (int e = mem_.copy_out(buf + done, tmp.data(), n)) return e;
      done += n;
    }
    return static_cast<int64_t>(want);
  }
  uint64_t done = 0;
  while (done < want) {
    const size_t n = static_cast<size_t>(std::min<uint64_t>(want - done, kChunk));
    ssize_t got = ::pread(e->fd.get(), tmp.data(), n, static_cast<off_t>(e->offset + done));
    if (got < 0) {
      if (errno == EINTR) continue;
      return err::from_host(errno);
    }
    if (got == 0) break;
    // The offset moves only once the bytes are in the guest's buffer.
    if (int e = mem_.copy_out(buf + done, tmp.data(), static_cast<size_t>(got))) return e;
    done += static_cast<uint64_t>(got);
    if (static_cast<size_t>(got) < n) break;
  }
  e->offset += done;
  return static_cast<int64_t>(done);
}

// Every descriptor of the tree was opened for reading only.
int64_t FileTree::write(int, GuestAddr, uint64_t) { return err::kBadF; }

int64_t FileTree::openat(int dirfd, GuestAddr path_addr, int flags) {
  std::string path;
  if (int64_t r = read_path(path_addr, path); r < 0) return r;
  if ((flags & guest::kAccMode) != 0 || (flags & (guest::kCreat | guest::kTrunc | guest::kTmpFile)) != 0)
    return err::kRoFs;
  // The descriptor is taken before the path is looked at, so a full table
  // fails the same way whatever the path.
  if (free_slot() < 0) return err::kMFile;
  Lookup l;
  if (int64_t r = lookup(dirfd, path, (flags & guest::kNoFollow) == 0, l); r < 0) return r;
  Entry e;
  e.path = l.path;
  if (l.device != Device::kNone) {
    if (flags & guest::kDirectory) return err::kNotDir;
    e.kind = l.device == Device::kRandom ? Entry::Kind::kRandom : Entry::Kind::kURandom;
    return install(std::move(e));
  }
  struct stat s;
  if (::fstat(l.fd.get(), &s) != 0) return err::from_host(errno);
  if (S_ISLNK(s.st_mode)) return err::kLoop;  // O_NOFOLLOW on a link
  const bool dir = S_ISDIR(s.st_mode);
  if ((flags & guest::kDirectory) && !dir) return err::kNotDir;
  // Host FIFOs, sockets and devices would block or act on the host: only
  // plain files and directories are served.
  if (!dir && !S_ISREG(s.st_mode)) return err::kAccess;
  // Upgrade the O_PATH descriptor to a readable one of the same object.
  char self[32];
  std::snprintf(self, sizeof self, "/proc/self/fd/%d", l.fd.get());
  int rfd = ::open(self, O_RDONLY | O_CLOEXEC | O_NOCTTY | (dir ? O_DIRECTORY : 0));
  if (rfd < 0) return err::from_host(errno);
  e.fd.reset(rfd);
  e.kind = dir ? Entry::Kind::kDir : Entry::Kind::kFile;
  return install(std::move(e));
}

int64_t FileTree::close(int fd) {
  if (is_console(fd)) return 0;
  if (!entry(fd)) return err::kBadF;
  state_.fds[static_cast<size_t>(fd)].reset();
  return 0;
}

int64_t FileTree::lseek(int fd, int64_t offset, int whence) {
  if (is_console(fd)) return err::kSPipe;
  Entry* e = entry(fd);
  if (!e) return err::kBadF;
  if (whence != guest::kSeekSet && whence != guest::kSeekCur && whence != guest::kSeekEnd) return err::kInval;
  if (e->kind == Entry::Kind::kRandom || e->kind == Entry::Kind::kURandom) return 0;
  int64_t base = 0;
  if (whence == guest::kSeekCur) {
    base = static_cast<int64_t>(e->offset);
  } else if (whence == guest::kSeekEnd) {
    // A directory's positions are entry indices; it has no end to seek from.
    if (e->kind == Entry::Kind::kDir) return err::kInval;
    struct stat s;
    if (::fstat(e->fd.get(), &s) != 0) return err::from_host(errno);
    base = s.st_size;
  }
  int64_t pos;
  if (__builtin_add_overflow(base, offset, &pos) || pos < 0) return err::kInval;
  e->offset = static_cast<uint64_t>(pos);
  // Seeking a directory back to its start lists it afresh, as rewinddir does.
  if (e->kind == Entry::Kind::kDir && pos == 0) e->snapped = false;
  return pos;
}

int64_t FileTree::newfstatat(int dirfd, GuestAddr path_addr, GuestAddr st, int flags) {
  if (flags & ~(guest::kAtSymlinkNoFollow | guest::kAtNoAutomount | guest::kAtEmptyPath)) return err::kInval;
  std::string path;
  if (int64_t r = read_path(path_addr, path); r < 0) return r;
  abi::stat_record g{};
  std::string canonical;
  if (path.empty() && (flags & guest::kAtEmptyPath)) {
    // The status of the descriptor itself.
    if (is_console(dirfd)) {
      g = console_stat();
    } else {
      Lookup l;
      const Entry* e = dirfd == abi::at_fdcwd ? nullptr : entry(dirfd);
      if (dirfd == abi::at_fdcwd) {
        if (int64_t r = lookup(abi::at_fdcwd, state_.cwd, true, l); r < 0) return r;
      } else if (!e) {
        return err::kBadF;
      }
      if (e && e->kind == Entry::Kind::kRandom)
        g = device_stat(false);
      else if (e && e->kind == Entry::Kind::kURandom)
        g = device_stat(true);
      else {
        struct stat s;
        if (::fstat(e ? e->fd.get() : l.fd.get(), &s) != 0) return err::from_host(errno);
        g = from_host_stat(s);
      }
      canonical = e ? e->path : l.path;
    }
  } else {
    Lookup l;
    if (int64_t r = lookup(dirfd, path, (flags & guest::kAtSymlinkNoFollow) == 0, l); r < 0) return r;
    if (l.device != Device::kNone) {
      g = device_stat(l.device == Device::kURandom);
    } else {
      struct stat s;
      if (::fstatat(l.fd.get(), "", &s, AT_EMPTY_PATH | AT_SYMLINK_NOFOLLOW) != 0) return err::from_host(errno);
      g = from_host_stat(s);
    }
    canonical = l.path;
  }
  if (auto it = opts_.stat_patches.find(canonical); it != opts_.stat_patches.end()) {
    const StatPatch& p = it->second;
    if (p.mode) g.mode = *p.mode;
    if (p.uid) g.uid = *p.uid;
    if (p.gid) g.gid = *p.gid;
    if (p.size) g.size = *p.size;
  }
  return mem_.copy_out_value(st, g);
}

int64_t FileTree::snapshot(Entry& e) {
  e.items.clear();
  struct stat self;
  if (::fstat(e.fd.get(), &self) != 0) return err::from_host(errno);
  // ".." of the top is the top itself: the tree has no parent to show.
  uint64_t parent_ino = self.st_ino;
  if (e.path != "/") {
    struct stat up;
    if (::fstatat(e.fd.get(), "..", &up, AT_SYMLINK_NOFOLLOW) == 0) parent_ino = up.st_ino;
  }
  int dupfd = ::fcntl(e.fd.get(), F_DUPFD_CLOEXEC, 0);
  if (dupfd < 0) return err::from_host(errno);
  DIR* d = ::fdopendir(dupfd);
  if (!d) {
    int saved = errno;
    ::close(dupfd);
    return err::from_host(saved);
  }
  ::rewinddir(d);
  std::vector<DirItem> rest;
  errno = 0;
  while (const dirent* de = ::readdir(d)) {
    std::string name = de->d_name;
    if (name == "." || name == "..") continue;
    uint8_t type = de->d_type;
    if (type == DT_UNKNOWN) {
      struct stat s;
      if (::fstatat(e.fd.get(), de->d_name, &s, AT_SYMLINK_NOFOLLOW) == 0)
        type = static_cast<uint8_t>(IFTODT(s.st_mode));
    }
    if (e.path == "/dev" && (name == "random" || name == "urandom")) type = abi::dt_chr;
    rest.push_back({std::move(name), de->d_ino, type});
    errno = 0;
  }
  const int read_errno = errno;
  ::closedir(d);
  if (read_errno != 0) return err::from_host(read_errno);
  std::sort(rest.begin(), rest.end(), [](const DirItem& a, const DirItem& b) { return a.name < b.name; });
  e.items.push_back({".", self.st_ino, abi::dt_dir});
  e.items.push_back({"..", parent_ino, abi::dt_dir});
  for (DirItem& it : rest) e.items.push_back(std::move(it));
  e.snapped = true;
  return 0;
}

int64_t FileTree::getdents64(int fd, GuestAddr buf, uint64_t count) {
  if (is_console(fd)) return err::kNotDir;
  Entry* e = entry(fd);
  if (!e) return err::kBadF;
  if (e->kind != Entry::Kind::kDir) return err::kNotDir;
  if (!e->snapped) {
    if (int64_t r = snapshot(*e); r < 0) return r;
  }
  constexpr size_t kNameOffset = offsetof(abi::dirent_record, name);
  std::vector<uint8_t> out;
  uint64_t index = e->offset;
  while (index < e->items.size()) {
    const DirItem& it = e->items[index];
    const size_t reclen = (kNameOffset + it.name.size() + 1 + 7) & ~size_t{7};
    if (out.size() + reclen > count) break;
    abi::dirent_record h{};
    h.ino = it.ino;
    h.offset = static_cast<int64_t>(index + 1);
    h.record_length = static_cast<uint16_t>(reclen);
    h.type = it.type;
    const size_t at = out.size();
    out.resize(at + reclen, 0);
    std::memcpy(out.data() + at, &h, kNameOffset);
    std::memcpy(out.data() + at + kNameOffset, it.name.data(), it.name.size());
    ++index;
  }
  if (out.empty() && index < e->items.size()) return err::kInval;
  if (!out.empty()) {
    if (int e = mem_.copy_out(buf, out.data(), out.size())) return e;
  }
  e->offset = index;
  return static_cast<int64_t>(out.size());
}

int64_t FileTree::chdir(GuestAddr path_addr) {
  std::string path;
  if (int64_t r = read_path(path_addr, path); r < 0) return r;
  Lookup l;
  if (int64_t r = lookup(abi::at_fdcwd, path, true, l); r < 0) return r;
  if (l.device != Device::kNone) return err::kNotDir;
  struct stat s;
  if (::fstat(l.fd.get(), &s) != 0) return err::from_host(errno);
  if (!S_ISDIR(s.st_mode)) return err::kNotDir;
  state_.cwd = l.path;
  return 0;
}

int64_t FileTree::getcwd(GuestAddr buf, uint64_t size) {
  const uint64_t len = state_.cwd.size() + 1;
  if (size < len) return err::kRange;
  if (int e = mem_.copy_out(buf, state_.cwd.c_str(), len)) return e;
  return static_cast<int64_t>(len);
}

int64_t FileTree::mkdirat(int dirfd, GuestAddr path_addr, uint32_t mode) {
  std::string path;
  if (int64_t r = read_path(path_addr, path); r < 0) return r;
  if (path.empty()) return err::kNoEnt;
  std::string base;
  if (int64_t r = base_dir(dirfd, path, base); r < 0) return r;
  const std::string abs = join_guest_path(base, path);
  std::string parent, last;
  split_last(abs, parent, last);
  // "/", "." and ".." always exist; so do the devices.
  if (last.empty() || last == "." || last == "..") return err::kExist;
  if (device_named(normalize_guest_path(abs)) != Device::kNone) return err::kExist;
  UniqueFd pfd;
  if (int64_t r = box_.resolve(parent, true, pfd); r < 0) return r;
  // The run's share of the host's tree: an existing name is still EEXIST,
  // as the host would answer first.
  constexpr uint64_t kDirBytes = 4096;
  const uint64_t bytes = kDirBytes + last.size();
  if (made_entries_ + 1 > opts_.max_entries || made_bytes_ + bytes > opts_.max_bytes) {
    struct stat s;
    if (::fstatat(pfd.get(), last.c_str(), &s, AT_SYMLINK_NOFOLLOW) == 0) return err::kExist;
    return err::kNoSpc;
  }
  // The last component is created by the host relative to the resolved
  // parent and never followed: a link there, wherever it points, is EEXIST.
  // Only permission bits are taken, and the umask applies: no guest makes a
  // set-id, sticky or (under the usual umask) world-writable host directory.
  const mode_t perm = static_cast<mode_t>(mode & 0777);
  if (::mkdirat(pfd.get(), last.c_str(), perm) != 0) return err::from_host(errno);
  ++made_entries_;
  made_bytes_ += bytes;
  return 0;
}

}  // namespace vexo
