// The built-in file tree that vexo-sim serves when no --root is given: a
// few directories and short texts about the shell, laid out afresh in a
// temporary directory for each run and removed at exit (or, after a run
// that could not remove it, at the end of the next run on a demo tree).
#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "sim/tool/demo_tree.h"

namespace vexo {

namespace {

// The paths named here must exist in the tree that make_demo_tree lays out, so a change to either
// needs the other checked.
const char kMotd[] =
    "Welcome to the VEXO shell.\n"
    "\n"
    "Commands to try:\n"
    "  help            list every command\n"
    "  uname           the system's name\n"
    "  ls -l /         the top of the file tree\n"
    "  cd /home/guest  then pwd and ls\n"
    "  cat /etc/motd   this text again\n"
    "  less /usr/share/doc/README\n"
    "  cat /dev/urandom\n"
    "  mkdir /tmp/new  the one change the tree takes\n"
    "  detstat         the det pipeline's counters\n"
    "  shutdown        power off\n";

// Describes the two links that make_demo_tree creates; their targets must stay in step with this
// text.
const char kNotes[] =
    "Notes\n"
    "-----\n"
    "The tree is read-only except for mkdir.\n"
    "readme here is a link to /usr/share/doc/README.\n"
    "/etc/issue is a link to motd beside it.\n";

// Joins the lines below into one text, adding a line feed after each, the last included, so the
// entries carry none themselves.
std::string readme() {
  static const char* const kLines[] = {
      "VEXO shell",
      "==========",
      "",
      "The VEXO shell is the console program of the VEXO kernel on 64-bit Arm.",
      "It links no library: its string routines and system-call stubs are its own.",
      "It reads one line at a time, splits it into words and runs the command",
      "that the first word names.",
      "",
      "File commands",
      "-------------",
      "ls [-a] [-A] [-l] [-h] [path...]   list directories and files",
      "cd [path]                           change directory (alone: /)",
      "pwd                                 print the current directory",
      "mkdir path                          create a directory",
      "cat path                            copy a file to the console",
      "less path                           show a file 20 lines at a time",
      "",
      "At the --More-- prompt, Enter or any other key shows the next page;",
      "q quits.",
      "",
      "System commands",
      "---------------",
      "uname                               the system's name",
      "clear                               clear the screen",
      "shutdown, poweroff                  power the machine off",
      "help                                the list of commands",
      "",
      "Deterministic-mode tools",
      "------------------------",
      "detstat                             the det pipeline's counters",
      "detreset                            reset the pipeline",
      "detmode                             baseline or deterministic mode",
      "detburst                            inject a burst of events",
      "detbench                            measure the pipeline's latency",
      "",
      "Contract probes",
      "---------------",
      "abimem                              prefault-and-pin memory contract",
      "abiiso                              isolated-CPU contract",
      "",
      "Random devices",
      "--------------",
      "cat /dev/random and cat /dev/urandom print the first 512 bytes",
      "of the device as hexadecimal, 16 bytes a line.",
      "",
      "Limits",
      "------",
      "A command line holds at most 127 bytes and 16 words.",
      "There are no pipes, no redirection and no scripts.",
      "",
      "The file tree",
      "-------------",
      "/etc          the welcome text",
      "/home/guest   notes, and a link to this file",
      "/usr/share    documentation",
      "/tmp          an empty directory to make directories in",
      "/dev          the random devices",
      "",
      "This is the last line of the README.",
  };
  std::string out;
  for (const char* l : kLines) {
    out += l;
    out += '\n';
  }
  return out;
}

constexpr std::string_view kTreePrefix = "vexo-tree-";
constexpr char kServed[] = "root";  // the guest's "/" inside the tree

std::string temp_dir() {
  const char* tmp = std::getenv("TMPDIR");
  return tmp && *tmp ? tmp : "/tmp";
}

// vexo-tree- and the six letters or digits mkdtemp puts in place of XXXXXX.
bool named_like_a_tree(std::string_view name) {
  if (name.size() != kTreePrefix.size() + 6 || name.substr(0, kTreePrefix.size()) != kTreePrefix) return false;
  for (char c : name.substr(kTreePrefix.size()))
    if (!((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'))) return false;
  return true;
}

// How a directory of a tree is opened: never through a link.
constexpr int kEnter = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;

bool same_file(const struct stat& a, const struct stat& b) { return a.st_dev == b.st_dev && a.st_ino == b.st_ino; }

// Removes everything inside the directory open as `top`, depth first, with
// one directory open at a time: a subdirectory is entered with O_NOFOLLOW
// and left through "..", which must be the directory it was entered from.
// So a link is removed, never followed, and no depth of tree the guest
// made runs out of descriptors. False at the first entry that will not go.
bool empty_directory(int top) {
  std::vector<struct stat> above;  // the directories entered, outermost first
  int fd = ::fcntl(top, F_DUPFD_CLOEXEC, 0);
  bool ok = fd >= 0;
  while (ok) {
    // A fresh stream each pass, from the start: the entries removed are gone.
    const int list_fd = ::fcntl(fd, F_DUPFD_CLOEXEC, 0);
    DIR* d = list_fd >= 0 ? ::fdopendir(list_fd) : nullptr;
    if (!d) {
      if (list_fd >= 0) ::close(list_fd);
      ok = false;
      break;
    }
    ::rewinddir(d);
    std::string full;  // a directory that is not empty
    while (const dirent* e = ::readdir(d)) {
      const char* name = e->d_name;
      if (std::strcmp(name, ".") == 0 || std::strcmp(name, "..") == 0) continue;
      if (::unlinkat(fd, name, 0) == 0) continue;
      if (errno != EISDIR && errno != EPERM) {
        ok = false;
        break;
      }
      if (::unlinkat(fd, name, AT_REMOVEDIR) == 0) continue;
      if (errno != ENOTEMPTY && errno != EEXIST) {
        ok = false;
        break;
      }
      full = name;
      break;
    }
    ::closedir(d);
    if (!ok) break;
    if (!full.empty()) {
      int child = ::openat(fd, full.c_str(), kEnter);
      // A directory the guest made without permissions for its owner.
      if (child < 0 && errno == EACCES && ::fchmodat(fd, full.c_str(), 0700, 0) == 0)
        child = ::openat(fd, full.c_str(), kEnter);
      struct stat here;
      if (child < 0 || ::fstat(fd, &here) != 0) {
        if (child >= 0) ::close(child);
        ok = false;
        break;
      }
      above.push_back(here);
      ::close(fd);
      fd = child;
      continue;
    }
    if (above.empty()) break;  // `top` is empty
    const int parent = ::openat(fd, "..", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    struct stat st;
    if (parent < 0 || ::fstat(parent, &st) != 0 || !same_file(st, above.back())) {
      if (parent >= 0) ::close(parent);
      ok = false;
      break;
    }
    above.pop_back();
    ::close(fd);
    fd = parent;
  }
  if (fd >= 0) ::close(fd);
  return ok;
}

// Removes the empty directory `name` in the directory open as `at`, if the
// name still names the tree open as `fd`.
bool remove_tree_dir(int at, const char* name, int fd) {
  struct stat mine, named;
  if (::fstat(fd, &mine) != 0 || ::fstatat(at, name, &named, AT_SYMLINK_NOFOLLOW) != 0 || !same_file(mine, named))
    return false;
  return ::unlinkat(at, name, AT_REMOVEDIR) == 0;
}

// Empties the tree open as `fd` and removes its directory `name` in the
// directory open as `at`, if the name still names it.
bool remove_locked_tree(int at, const char* name, int fd) {
  return empty_directory(fd) && remove_tree_dir(at, name, fd);
}

// The tree as laid out, parents before what they hold. Directories and
// files take the modes a plain mkdir and open give them (0777 and 0666,
// less the umask).
enum class Kind { kDir, kFile, kLink };
struct Entry {
  Kind kind;
  const char* path;    // from the guest's "/"
  const char* target;  // a link's target
};
constexpr Entry kLayout[] = {
    {Kind::kDir, "etc", nullptr},
    {Kind::kDir, "home", nullptr},
    {Kind::kDir, "home/guest", nullptr},
    {Kind::kDir, "usr", nullptr},
    {Kind::kDir, "usr/share", nullptr},
    {Kind::kDir, "usr/share/doc", nullptr},
    {Kind::kDir, "tmp", nullptr},
    {Kind::kDir, "dev", nullptr},
    {Kind::kFile, "etc/motd", nullptr},
    {Kind::kFile, "home/guest/notes.txt", nullptr},
    {Kind::kFile, "usr/share/doc/README", nullptr},
    // Placeholders, so that ls /dev shows the devices the model provides.
    {Kind::kFile, "dev/random", nullptr},
    {Kind::kFile, "dev/urandom", nullptr},
    // An absolute target: it resolves from the tree's top, not the host's.
    {Kind::kLink, "home/guest/readme", "/usr/share/doc/README"},
    {Kind::kLink, "etc/issue", "motd"},
};

std::string text_of(std::string_view path) {
  if (path == "etc/motd") return kMotd;
  if (path == "home/guest/notes.txt") return kNotes;
  if (path == "usr/share/doc/README") return readme();
  return {};
}

// Writes the whole of `text` to `fd`.
bool write_all(int fd, const std::string& text) {
  for (size_t done = 0; done < text.size();) {
    const ssize_t n = ::write(fd, text.data() + done, text.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    done += static_cast<size_t>(n);
  }
  return true;
}

// Lays kLayout out in the empty directory open as `root`, each entry by
// one call relative to it (a file with text by three): no path is looked
// up from the host's "/", and nothing is looked at before it is made.
bool lay_out(int root) {
  for (const Entry& e : kLayout) {
    switch (e.kind) {
      case Kind::kDir:
        if (::mkdirat(root, e.path, 0777) != 0) return false;
        break;
      case Kind::kLink:
        if (::symlinkat(e.target, root, e.path) != 0) return false;
        break;
      case Kind::kFile: {
        const std::string text = text_of(e.path);
        if (text.empty()) {
          if (::mknodat(root, e.path, S_IFREG | 0666, 0) != 0) return false;
          break;
        }
        const int fd = ::openat(root, e.path, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
        if (fd < 0) return false;
        const bool wrote = write_all(fd, text);
        if (::close(fd) != 0 || !wrote) return false;
        break;
      }
    }
  }
  return true;
}

// Removes the directory `name` in `at` once it is empty: what the guest made
// in it goes through empty_directory.
bool remove_dir(int at, const char* name, int fd) {
  if (::unlinkat(at, name, AT_REMOVEDIR) == 0) return true;
  if (errno != ENOTEMPTY && errno != EEXIST) return false;
  return empty_directory(fd) && ::unlinkat(at, name, AT_REMOVEDIR) == 0;
}

// Removes what kLayout laid out inside the directory open as `dir`, whose
// entries' paths start with `prefix` (empty for the top), depth first, each
// directory entered without following a link, and what the guest made in
// them (remove_dir). An entry already gone is no failure.
bool remove_layout(int dir, std::string_view prefix) {
  bool ok = true;
  // This directory's own entries: those of kLayout one level below prefix.
  auto here = [&](const Entry& e, std::string_view& name) {
    std::string_view p = e.path;
    if (p.size() <= prefix.size() || p.substr(0, prefix.size()) != prefix) return false;
    name = p.substr(prefix.size());
    return name.find('/') == std::string_view::npos;
  };
  for (const Entry& e : kLayout) {
    std::string_view name;
    if (e.kind == Kind::kDir || !here(e, name)) continue;
    if (::unlinkat(dir, std::string(name).c_str(), 0) != 0 && errno != ENOENT) ok = false;
  }
  for (const Entry& e : kLayout) {
    std::string_view name;
    if (e.kind != Kind::kDir || !here(e, name)) continue;
    const std::string n(name);
    const int sub = ::openat(dir, n.c_str(), kEnter);
    if (sub < 0) {
      if (errno != ENOENT) ok = false;
      continue;
    }
    ok = remove_layout(sub, std::string(e.path) + "/") && remove_dir(dir, n.c_str(), sub) && ok;
    ::close(sub);
  }
  return ok;
}

}  // namespace

bool DemoTree::make(std::string& error) {
  remove();
  const std::string templ = temp_dir() + "/" + std::string(kTreePrefix) + "XXXXXX";
  std::vector<char> buf(templ.begin(), templ.end());
  buf.push_back('\0');
  if (!::mkdtemp(buf.data())) {
    error = "cannot make the demo tree under " + templ + ": " + std::strerror(errno);
    return false;
  }
  dir_ = buf.data();
  // The lock first, root/ after it: a sweep takes no tree without root/,
  // so none that a run is still laying out. A sweep's own brief hold of the
  // lock (it finds no root/ and lets go) is waited for.
  fd_ = ::open(dir_.c_str(), kEnter);
  if (fd_ < 0 || ::flock(fd_, LOCK_EX) != 0) {
    error = "cannot lock the demo tree " + dir_ + ": " + std::strerror(errno);
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
    ::rmdir(dir_.c_str());
    dir_.clear();
    return false;
  }
  // The guest's "/" reads as a root directory usually does (the umask
  // aside); the directory around it stays private.
  if (::mkdirat(fd_, kServed, 0755) != 0 || ::fchmodat(fd_, kServed, 0755, 0) != 0) {
    error = "cannot make the demo tree in " + dir_ + ": " + std::strerror(errno);
    remove();
    return false;
  }
  root_ = dir_ + "/" + kServed;
  filled_ = Filled::kNo;
  return true;
}

bool DemoTree::fill(std::string& error) {
  if (filled_ != Filled::kNo || fd_ < 0) return filled_ == Filled::kYes;
  filled_ = Filled::kFailed;
  const int root = ::openat(fd_, kServed, kEnter);
  const bool laid = root >= 0 && lay_out(root);
  const int saved = errno;
  if (root >= 0) ::close(root);
  if (!laid) {
    error = "cannot lay out the demo tree in " + root_ + ": " + std::strerror(saved);
    return false;
  }
  filled_ = Filled::kYes;
  return true;
}

bool DemoTree::remove() {
  if (fd_ < 0) return true;
  // Removed while still locked, so that no sweep takes it half removed:
  // what was laid out, by name; then the directory around it. Should that
  // fail (or something have been put beside root/), a walk of the whole
  // tree removes what is left.
  bool by_name = false;
  if (const int root = ::openat(fd_, kServed, kEnter); root >= 0) {
    by_name = (filled_ == Filled::kNo || remove_layout(root, "")) && remove_dir(fd_, kServed, root);
    ::close(root);
  }
  const size_t slash = dir_.rfind('/');
  const std::string parent = slash == 0 ? "/" : dir_.substr(0, slash);
  const char* name = dir_.c_str() + slash + 1;
  const int at = ::open(parent.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  const bool ok = at >= 0 && ((by_name && remove_tree_dir(at, name, fd_)) || remove_locked_tree(at, name, fd_));
  if (at >= 0) ::close(at);
  ::close(fd_);
  fd_ = -1;
  dir_.clear();
  root_.clear();
  filled_ = Filled::kNo;
  return ok;
}

size_t sweep_stale_demo_trees() {
  // TMPDIR itself may be a link, as its owner chose; nothing in it is
  // followed.
  const std::string tmp = temp_dir();
  const int at = ::open(tmp.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (at < 0) return 0;
  std::vector<std::string> names;
  const int list_fd = ::fcntl(at, F_DUPFD_CLOEXEC, 0);
  if (DIR* d = list_fd >= 0 ? ::fdopendir(list_fd) : nullptr) {
    while (const dirent* e = ::readdir(d))
      if (named_like_a_tree(e->d_name)) names.emplace_back(e->d_name);
    ::closedir(d);
  } else if (list_fd >= 0) {
    ::close(list_fd);
  }
  const uid_t me = ::geteuid();
  size_t removed = 0;
  for (const std::string& name : names) {
    struct stat named, opened, served;
    if (::fstatat(at, name.c_str(), &named, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISDIR(named.st_mode) || named.st_uid != me)
      continue;
    const int fd = ::openat(at, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) continue;
    // The directory looked at is the one opened, still ours; its run is
    // gone (the lock is free); it was laid out by a run (root/, not a link).
    if (::fstat(fd, &opened) == 0 && same_file(opened, named) && opened.st_uid == me &&
        ::flock(fd, LOCK_EX | LOCK_NB) == 0 && ::fstatat(fd, kServed, &served, AT_SYMLINK_NOFOLLOW) == 0 &&
        S_ISDIR(served.st_mode) && remove_locked_tree(at, name.c_str(), fd))
      ++removed;
    ::close(fd);
  }
  ::close(at);
  return removed;
}

}  // namespace vexo
