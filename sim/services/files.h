// The guest's file tree: a host directory that every guest path resolves
// inside (sim/sandbox.h), the descriptor table, and the model's own random
// devices. The tree is read-only to the guest except for mkdir.
//
// The tree is the guest's: names are made exactly as the guest gives them,
// a line feed or a control byte included, and only the model's own
// diagnostics escape them. A directory's mode is the guest's permission
// bits (0777 at most, never set-id or sticky), cut by the tool's umask.
//
// Descriptors: 0 is console input, 1 and 2 console output (the Console
// answers those; the tree only keeps them from being closed or reused); 3 to 31 are
// handed out lowest first to files, directories and devices (kMaxFds in all,
// after which openat fails with kMFile). Closing 0, 1 or 2 succeeds and
// changes nothing, so the console can never be lost.
//
// Directory entries come out of getdents64 as ".", "..", then the other
// names in bytewise order, taken from a snapshot of the directory made at
// the first getdents64 after the open (or after a seek back to 0): the same
// tree lists alike on every host.
//
// "/dev/random" and "/dev/urandom" are the model's devices whether or not
// the host tree holds them: any guest path whose lexical normal form, or
// whose resolution through links, is one of these names opens an endless
// stream from a generator seeded with Options::seed (one generator per
// machine, shared by both names), and newfstatat reports a character device
// (mode 0x2000 | 0666).
#pragma once
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "sim/base/guest_addr.h"
#include "sim/base/guest_memory.h"
#include "sim/services/sandbox.h"

namespace vexo {

// Replacement values for the status that newfstatat reports, for states
// that a host tree cannot hold (sizes of 2^60 or negative, device and
// set-id modes, other owners). `mode` replaces the whole mode word, type
// bits included; each field left empty keeps the host's value.
struct StatPatch {
  std::optional<uint32_t> mode;
  std::optional<uint32_t> uid;
  std::optional<uint32_t> gid;
  std::optional<int64_t> size;
};

struct FileOptions {
  std::string root;  // host directory of the tree; empty: no tree (every path is missing)
  // When set, fills in the tree's contents before the first guest path is
  // resolved (Sandbox::set_first_use); false: the tree is unusable.
  std::function<bool()> fill;
  // Keyed by canonical guest path ("/etc/motd"): the path newfstatat ends
  // at after resolution (the link itself with AT_SYMLINK_NOFOLLOW).
  std::map<std::string, StatPatch> stat_patches;
  // What one run may add to the host's tree: entries, and bytes, each
  // directory counting as one 4096-byte block and its name. Past either,
  // mkdirat is refused with kNoSpc.
  uint64_t max_entries = 65536;
  uint64_t max_bytes = uint64_t{1} << 30;
};

// An owned host descriptor whose copy is a duplicate of its own
// (F_DUPFD_CLOEXEC): an open descriptor and its copy in a snapshot each
// hold one, and reads go by the entry's offset (pread), so the two never
// share a position. Should the host refuse a duplicate, the copy holds
// none, and its reads fail as host I/O errors rather than reach another
// file.
class DupFd {
 public:
  DupFd() = default;
  DupFd(const DupFd& o);
  DupFd& operator=(const DupFd& o);
  DupFd(DupFd&&) noexcept = default;
  DupFd& operator=(DupFd&&) noexcept = default;

  int get() const { return fd_.get(); }
  void reset(int fd = -1) { fd_.reset(fd); }

 private:
  UniqueFd fd_;
};

class FileTree {
 public:
  static constexpr int kMaxFds = 32;
  // Longest guest path read from guest memory, as Linux's PATH_MAX less
  // its NUL; a longer one fails with kNameTooLong.
  static constexpr size_t kPathMax = 4095;
  // Most bytes one read delivers; a read asking for more returns short, so
  // that a huge count cannot hold the model in one call.
  static constexpr uint64_t kMaxIo = 1 << 20;

  // `seed` seeds the random devices.
  FileTree(GuestMemory& mem, const FileOptions& o, uint64_t seed);
  ~FileTree();
  FileTree(const FileTree&) = delete;
  FileTree& operator=(const FileTree&) = delete;

  // Empty when the tree opened (or none was asked for), else why not.
  const std::string& error() const { return error_; }
  // The current directory as the guest sees it.
  const std::string& cwd() const { return state_.cwd; }
  // Number of descriptors above 2 that are open.
  int open_count() const;

  // Descriptors from 3 (0 to 2 are the console's).
  int64_t read(int fd, GuestAddr buf, uint64_t count);
  int64_t write(int fd, GuestAddr buf, uint64_t count);
  int64_t openat(int dirfd, GuestAddr path, int flags);
  int64_t close(int fd);
  int64_t lseek(int fd, int64_t offset, int whence);
  int64_t newfstatat(int dirfd, GuestAddr path, GuestAddr st, int flags);
  int64_t getdents64(int fd, GuestAddr buf, uint64_t count);
  int64_t chdir(GuestAddr path);
  int64_t getcwd(GuestAddr buf, uint64_t size);
  int64_t mkdirat(int dirfd, GuestAddr path, uint32_t mode);

  struct DirItem {
    std::string name;
    uint64_t ino;
    uint8_t type;
  };
  // One open descriptor.
  struct Entry {
    enum class Kind { kFile, kDir, kRandom, kURandom } kind = Kind::kFile;
    DupFd fd;              // readable host descriptor (files and directories)
    std::string path;      // canonical guest path
    uint64_t offset = 0;   // files: byte offset; directories: next entry's index
    bool snapped = false;  // directories: `items` holds the snapshot
    std::vector<DirItem> items;
  };

  // Everything the calls change but the run's share of the host's tree
  // (below), and all that a snapshot (sim/kernel/snapshot.h) keeps: the
  // current directory, the random devices' generator, and the descriptor
  // table, each open descriptor with a host descriptor of its own (DupFd)
  // and its offset and directory listing. The host tree itself is not
  // part of it.
  struct State {
    std::string cwd = "/";
    uint64_t rng = 0;       // the random devices' generator
    uint64_t rng_word = 0;  // bytes of the last word not yet delivered
    unsigned rng_left = 0;
    std::vector<std::optional<Entry>> fds;  // kMaxFds slots; 0 to 2 stay empty
  };
  State save() const { return state_; }
  void restore(const State& s) { state_ = s; }

 private:
  enum class Device { kNone, kRandom, kURandom };
  // Where a guest path led: a device, or an O_PATH descriptor of the object
  // with its canonical guest path.
  struct Lookup {
    Device device = Device::kNone;
    UniqueFd fd;
    std::string path;
  };

  int64_t read_path(GuestAddr addr, std::string& out) const;
  int64_t base_dir(int dirfd, const std::string& path, std::string& out) const;
  int64_t lookup(int dirfd, const std::string& path, bool follow, Lookup& out) const;
  static Device device_named(const std::string& canonical);
  Device chase_device(const std::string& abs, bool follow) const;
  Entry* entry(int fd);
  const Entry* entry(int fd) const;
  int free_slot() const;
  int64_t install(Entry e);
  int64_t snapshot(Entry& e);
  uint64_t next_random();
  void random_bytes(uint8_t* p, size_t n);

  GuestMemory& mem_;
  FileOptions opts_;
  std::string error_;
  Sandbox box_;
  State state_;
  // What this run added to the host's tree. A restore leaves the
  // directories made (the host tree is not in a snapshot), so they stay
  // counted against the run's share.
  uint64_t made_entries_ = 0;
  uint64_t made_bytes_ = 0;
};

}  // namespace vexo
