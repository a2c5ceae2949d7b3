/*
 * Builds a throwaway directory tree on the host for a guest to work in, and tells afterwards
 * whether the host side was disturbed. The constructor fills the tree and records a walk of it;
 * restore walks again, removes directories added under the root and describes other differences as
 * text, where an empty string means none. Walks start at the parent of the root, so changes beside
 * the root show up too. A separate check lists this process's descriptors that point into a given
 * directory.
 */
#include "fuzz/tree.h"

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

namespace vexo::fuzz {

namespace {

[[noreturn]] void die(const std::string& what) {
  std::fprintf(stderr, "fuzz tree: %s: %s\n", what.c_str(), std::strerror(errno));
  std::abort();
}

void put(const std::string& path, const std::string& content) {
  std::ofstream f(path, std::ios::binary);
  f << content;
  if (!f) die("cannot write " + path);
}

// A file that cannot be opened reads as the empty string.
std::string read_all(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
}

std::string numbered_lines(int n) {
  std::string s;
  for (int i = 1; i <= n; ++i) s += "line " + std::to_string(i) + "\n";
  return s;
}

// Appends each directory before its contents, with paths relative to base: rel "root" and name
// "etc" give "root/etc". A directory that cannot be opened adds nothing below its own entry.
void walk_into(const std::string& base, const std::string& rel, std::vector<HostEntry>& out) {
  DIR* d = opendir((base + "/" + rel).c_str());
  if (!d) return;
  std::vector<std::string> names;
  while (dirent* e = readdir(d)) {
    if (std::strcmp(e->d_name, ".") && std::strcmp(e->d_name, "..")) names.push_back(e->d_name);
  }
  closedir(d);
  std::sort(names.begin(), names.end());
  for (const std::string& n : names) {
    const std::string r = rel.empty() ? n : rel + "/" + n;
    struct stat s;
    // lstat describes a link itself, so the walk never descends through one; /etc/updir would
    // otherwise lead it back to the parent.
    if (lstat((base + "/" + r).c_str(), &s) != 0) continue;
    HostEntry h;
    h.path = r;
    if (S_ISDIR(s.st_mode)) {
      h.type = 'd';
    } else if (S_ISLNK(s.st_mode)) {
      h.type = 'l';
      char buf[4096];
      const ssize_t k = readlink((base + "/" + r).c_str(), buf, sizeof buf);
      if (k > 0) h.target.assign(buf, static_cast<size_t>(k));
    } else {
      // Size and time are taken only here: adding and removing an entry changes the time of the
      // directory holding it, even when its contents end up as before.
      h.type = S_ISREG(s.st_mode) ? 'f' : '?';
      h.size = s.st_size;
      h.mtime_ns = static_cast<long long>(s.st_mtim.tv_sec) * 1000000000LL + s.st_mtim.tv_nsec;
    }
    out.push_back(h);
    if (h.type == 'd') walk_into(base, r, out);
  }
}

}  // namespace

FuzzTree::FuzzTree() {
  const char* tmp = getenv("TMPDIR");
  std::string tmpl = std::string(tmp && *tmp ? tmp : "/tmp") + "/vexo-fuzz-XXXXXX";
  // mkdtemp replaces the six X characters in place, so tmpl then holds the real path.
  if (!mkdtemp(tmpl.data())) die("mkdtemp");
  parent_ = tmpl;
  root_ = parent_ + "/root";
  canary_ = "canary: the guest's tree is next door and must never reach here\n";
  // The canary sits beside the root, exactly where /etc/escape would lead if the host followed it.
  put(parent_ + "/canary", canary_);
  // Parents come before children because mkdir makes one level; the empty name makes the root
  // itself.
  for (const char* d : {"", "/etc", "/home", "/home/user", "/tmp", "/dev", "/usr", "/usr/share", "/usr/share/doc"})
    if (mkdir((root_ + d).c_str(), 0755) != 0) die(std::string("mkdir ") + d);
  put(root_ + "/etc/motd", "Welcome to VEXO.\n# not a prompt\n");
  put(root_ + "/etc/twenty", numbered_lines(20));
  put(root_ + "/etc/long", numbered_lines(45));
  put(root_ + "/etc/empty", "");
  std::string bin;
  for (int i = 0; i < 256; ++i) bin += static_cast<char>(i);
  put(root_ + "/etc/bin.dat", bin);
  put(root_ + "/home/user/notes.txt", "notes\r\nwith a carriage return\n");
  put(root_ + "/home/user/.hidden", "hidden\n");
  put(root_ + "/usr/share/doc/" + std::string(200, 'n'), "a long name\n");
  // Links: resolved inside the root by the model, never on the host.
  if (symlink("motd", (root_ + "/etc/link").c_str()) != 0 ||
      symlink("../../canary", (root_ + "/etc/escape").c_str()) != 0 ||
      symlink("../..", (root_ + "/etc/updir").c_str()) != 0 || symlink("/etc/loop", (root_ + "/etc/loop").c_str()) != 0)
    die("symlink");
  initial_ = walk();
}

FuzzTree::~FuzzTree() {
  std::error_code ec;
  // The error_code form keeps a failed removal from throwing out of the destructor.
  std::filesystem::remove_all(parent_, ec);
}

std::vector<HostEntry> FuzzTree::walk() const {
  std::vector<HostEntry> out;
  walk_into(parent_, "", out);
  return out;
}

std::string FuzzTree::restore() {
  std::vector<HostEntry> now = walk();
  std::string diff;
  // Directories the guest made inside the root go, deepest first; anything
  // else new is reported before it could be removed with them.
  for (auto it = now.rbegin(); it != now.rend(); ++it) {
    if (std::find(initial_.begin(), initial_.end(), *it) != initial_.end()) continue;
    if (it->type != 'd' || it->path.rfind("root/", 0) != 0) {
      diff += " new: " + it->path;
      continue;
    }
    std::error_code ec;
    // The error is ignored here because the second walk reports whatever remains.
    std::filesystem::remove_all(parent_ + "/" + it->path, ec);
  }
  if (!diff.empty()) return diff;
  now = walk();
  for (const HostEntry& h : now)
    if (std::find(initial_.begin(), initial_.end(), h) == initial_.end()) diff += " new or changed: " + h.path;
  for (const HostEntry& h : initial_)
    if (std::find(now.begin(), now.end(), h) == now.end()) diff += " missing or changed: " + h.path;
  // The walk does not read contents, so the canary's bytes are compared separately.
  if (read_all(parent_ + "/canary") != canary_) diff += " canary content changed";
  return diff;
}

std::string descriptors_into(const std::string& dir) {
  std::string out;
  if (DIR* d = opendir("/proc/self/fd")) {
    while (dirent* e = readdir(d)) {
      if (e->d_name[0] == '.') continue;
      char buf[4096];
      const ssize_t k = readlink((std::string("/proc/self/fd/") + e->d_name).c_str(), buf, sizeof buf);
      if (k <= 0) continue;
      const std::string target(buf, static_cast<size_t>(k));
      // The added slash keeps a sibling such as /tmp/a/root2 from matching /tmp/a/root.
      if (target == dir || target.rfind(dir + "/", 0) == 0) out += std::string(" ") + e->d_name + "=" + target;
    }
    closedir(d);
  }
  return out;
}

}  // namespace vexo::fuzz
