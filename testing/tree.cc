/*
 * Builds temporary directory trees on the host and checks that a guest left them as they were.
 * FuzzTree lays out its files through a TempTree, then takes a snapshot with walk(). restore()
 * walks again, removes directories added inside the root and reports the other differences from
 * that snapshot. The remaining functions read whole files and list this process's open descriptors
 * below a directory.
 */
#include "testing/tree.h"

#include <dirent.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <stdexcept>

namespace vexo::test {

namespace {

// Reports errno as it stands, so call it straight after the host call that failed.
[[noreturn]] void refused(const std::string& what) {
  throw std::runtime_error("host tree: " + what + ": " + std::strerror(errno));
}

// An unreadable file gives "", which is how restore() notices a canary that is gone.
std::string read_all(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
}

std::string numbered_lines(int n) {
  std::string s;
  for (int i = 1; i <= n; ++i) s += "line " + std::to_string(i) + "\n";
  return s;
}

// Lists a directory before its contents, with names sorted; restore() relies on this when it goes
// backwards to meet children before their parents. A directory that cannot be opened adds nothing.
void walk_into(const std::string& base, const std::string& rel, std::vector<HostEntry>& out) {
  DIR* d = opendir((base + "/" + rel).c_str());
  if (!d) return;
  std::vector<std::string> names;
  while (dirent* e = readdir(d)) {
    if (std::strcmp(e->d_name, ".") && std::strcmp(e->d_name, "..")) names.push_back(e->d_name);
  }
  // Closed before the recursion, so that deep trees do not hold one descriptor per level.
  closedir(d);
  std::sort(names.begin(), names.end());
  for (const std::string& n : names) {
    const std::string r = rel.empty() ? n : rel + "/" + n;
    struct stat s;
    // lstat describes a link itself, so links are recorded and never descended into, even those
    // that point above the root or at themselves.
    if (lstat((base + "/" + r).c_str(), &s) != 0) continue;
    HostEntry h;
    h.path = r;
    if (S_ISDIR(s.st_mode)) {
      h.type = 'd';
    } else if (S_ISLNK(s.st_mode)) {
      h.type = 'l';
      char buf[4096];
      const ssize_t k = readlink((base + "/" + r).c_str(), buf, sizeof buf);
      // readlink writes no terminating NUL; k alone gives the length.
      if (k > 0) h.target.assign(buf, static_cast<size_t>(k));
    } else {
      // Directories and links keep size and time 0, so a mkdir that touches its parent's
      // modification time does not count as a change.
      h.type = S_ISREG(s.st_mode) ? 'f' : '?';
      h.size = s.st_size;
      h.mtime_ns = static_cast<long long>(s.st_mtim.tv_sec) * 1000000000LL + s.st_mtim.tv_nsec;
    }
    out.push_back(h);
    if (h.type == 'd') walk_into(base, r, out);
  }
}

}  // namespace

TempTree::TempTree(const char* prefix) : TempTree(prefix, std::filesystem::temp_directory_path().string()) {}

TempTree::TempTree(const char* prefix, const std::string& parent) {
  std::string tmpl = (std::filesystem::path(parent) / (std::string(prefix) + "-XXXXXX")).string();
  // mkdtemp overwrites the six X in place, so tmpl then holds the real name.
  if (!mkdtemp(tmpl.data())) refused("mkdtemp " + tmpl);
  path_ = tmpl;
}

TempTree::~TempTree() {
  std::error_code ec;
  // The error_code form reports failure without a filesystem_error, which must not leave a
  // destructor.
  std::filesystem::remove_all(path_, ec);
}

void TempTree::file(const std::string& rel, const std::string& content) {
  const auto p = std::filesystem::path(path_) / rel;
  std::filesystem::create_directories(p.parent_path());
  std::ofstream f(p, std::ios::binary);
  f << content;
  if (!f) refused("cannot write " + p.string());
}

void TempTree::dir(const std::string& rel) { std::filesystem::create_directories(std::filesystem::path(path_) / rel); }

void TempTree::link(const std::string& rel, const std::string& target) {
  const auto p = std::filesystem::path(path_) / rel;
  std::filesystem::create_directories(p.parent_path());
  // The target is stored as given and need not exist.
  std::filesystem::create_symlink(target, p);
}

// root_ is built from tmp_.path(), so tmp_ must stay declared before it.
FuzzTree::FuzzTree() : tmp_("vexo-fuzz"), root_(tmp_.path() + "/root") {
  canary_ = "canary: the guest's tree is next door and must never reach here\n";
  tmp_.file("canary", canary_);
  // mkdir makes one level at a time, so parents come first; "" is the root itself.
  for (const char* d : {"", "/etc", "/home", "/home/user", "/tmp", "/dev", "/usr", "/usr/share", "/usr/share/doc"})
    if (mkdir((root_ + d).c_str(), 0755) != 0) refused(std::string("mkdir ") + d);
  tmp_.file("root/etc/motd", "Welcome to VEXO.\n# not a prompt\n");
  tmp_.file("root/etc/twenty", numbered_lines(20));
  tmp_.file("root/etc/long", numbered_lines(45));
  tmp_.file("root/etc/empty", "");
  std::string bin;
  for (int i = 0; i < 256; ++i) bin += static_cast<char>(i);
  tmp_.file("root/etc/bin.dat", bin);
  tmp_.file("root/home/user/notes.txt", "notes\r\nwith a carriage return\n");
  tmp_.file("root/home/user/.hidden", "hidden\n");
  tmp_.file("root/usr/share/doc/" + std::string(200, 'n'), "a long name\n");
  // Links: resolved inside the root by the model, never on the host.
  if (symlink("motd", (root_ + "/etc/link").c_str()) != 0 ||
      symlink("../../canary", (root_ + "/etc/escape").c_str()) != 0 ||
      symlink("../..", (root_ + "/etc/updir").c_str()) != 0 || symlink("/etc/loop", (root_ + "/etc/loop").c_str()) != 0)
    refused("symlink");
  // Taken last: anything laid out after this would look new to restore().
  initial_ = walk();
}

std::vector<HostEntry> FuzzTree::walk() const {
  std::vector<HostEntry> out;
  // Starts at the parent, so the canary and anything put beside the root are compared too.
  walk_into(parent(), "", out);
  return out;
}

std::string FuzzTree::restore() {
  std::vector<HostEntry> now = walk();
  std::string diff;
  // Directories the guest made inside the root go, deepest first; anything
  // else new is reported before it could be removed with them.
  for (auto it = now.rbegin(); it != now.rend(); ++it) {
    // Whole entries are compared, so an original file with a new size or time is also reported as
    // new here.
    if (std::find(initial_.begin(), initial_.end(), *it) != initial_.end()) continue;
    // rfind at position 0 is a prefix test: "root/tmp/a" passes, while "rootx" beside the root is
    // reported.
    if (it->type != 'd' || it->path.rfind("root/", 0) != 0) {
      diff += " new: " + it->path;
      continue;
    }
    std::error_code ec;
    std::filesystem::remove_all(parent() + "/" + it->path, ec);
  }
  if (!diff.empty()) return diff;
  // Walks again, so a directory that could not be removed still shows up.
  now = walk();
  for (const HostEntry& h : now)
    if (std::find(initial_.begin(), initial_.end(), h) == initial_.end()) diff += " new or changed: " + h.path;
  for (const HostEntry& h : initial_)
    if (std::find(now.begin(), now.end(), h) == now.end()) diff += " missing or changed: " + h.path;
  // Catches a rewrite that kept the canary's size and modification time.
  if (read_all(parent() + "/canary") != canary_) diff += " canary content changed";
  return diff;
}

// dir must be spelled as the kernel shows link targets: absolute, with symbolic links resolved.
std::string descriptors_into(const std::string& dir) {
  std::string out;
  if (DIR* d = opendir("/proc/self/fd")) {
    while (dirent* e = readdir(d)) {
      if (e->d_name[0] == '.') continue;
      char buf[4096];
      const ssize_t k = readlink((std::string("/proc/self/fd/") + e->d_name).c_str(), buf, sizeof buf);
      if (k <= 0) continue;
      const std::string target(buf, static_cast<size_t>(k));
      // The added slash keeps "/tmp/ab" from matching when dir is "/tmp/a".
      if (target == dir || target.rfind(dir + "/", 0) == 0) out += std::string(" ") + e->d_name + "=" + target;
    }
    closedir(d);
  }
  return out;
}

std::string slurp(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  std::ostringstream s;
  // Copies to the end of the stream without asking for a size, which suits /proc files that report
  // a size of 0.
  s << f.rdbuf();
  return s.str();
}

}  // namespace vexo::test
