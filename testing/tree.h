// Temporary host trees. TempTree is a directory made for one test and
// removed after it. FuzzTree is the tree that the fuzzers and the soak hand
// the model: a temporary parent directory that holds a canary file and the
// guest's root.
// The root holds a few texts, files with exactly 20 and 45 line feeds for
// the pager, an empty and a binary file, links (one that would leave the
// root if resolved on the host, one to a directory above), and /tmp for
// mkdir. Nothing in it names the random devices.
#pragma once
#include <string>
#include <vector>

namespace vexo::test {

// A fresh directory in TMPDIR (or /tmp), removed with all it holds when the
// object goes. Every call throws std::runtime_error when the host refuses.
class TempTree {
 public:
  explicit TempTree(const char* prefix = "vexo-test");
  // A tree in `parent` rather than TMPDIR: for a test whose paths must stay
  // short whatever TMPDIR is (a unix socket's, a path typed into the shell's
  // 127-byte line).
  TempTree(const char* prefix, const std::string& parent);
  ~TempTree();
  TempTree(const TempTree&) = delete;
  TempTree& operator=(const TempTree&) = delete;
  const std::string& path() const { return path_; }
  // Each below path(), with the directories leading to it.
  void file(const std::string& rel, const std::string& content);
  void dir(const std::string& rel);
  void link(const std::string& rel, const std::string& target);

 private:
  std::string path_;
};

// A private folder (mkdtemp's mode 0700) for the unix sockets a test
// makes, under /tmp: a socket's path holds at most 107 bytes, whatever
// TMPDIR is.
class SocketDir : public TempTree {
 public:
  SocketDir() : TempTree("vexo-gdb", "/tmp") {}
};

// One object of a host tree, as compared between inputs: its path below the
// parent, its type letter (d, f, l), and for files their size and
// modification time; for links their target.
struct HostEntry {
  std::string path;
  char type = '?';
  long long size = 0;
  long long mtime_ns = 0;
  std::string target;
  bool operator==(const HostEntry&) const = default;
};

class FuzzTree {
 public:
  FuzzTree();  // lays the tree out; throws when the host refuses

  const std::string& parent() const { return tmp_.path(); }
  const std::string& root() const { return root_; }

  // Puts the tree back after a guest ran: directories that the guest made
  // with mkdir inside the root are removed. Returns an empty string when the
  // host tree is then exactly as laid out (canary content included), else
  // what differs: a new file or link, a changed file, anything new or
  // missing beside the root.
  std::string restore();

 private:
  std::vector<HostEntry> walk() const;

  TempTree tmp_;
  std::string root_;
  std::vector<HostEntry> initial_;
  std::string canary_;
};

// The descriptors of this process that name `dir` or anything below it,
// as " N=path" each; empty when there are none. Once a machine is gone,
// none of its descriptors into the guest's tree may be left.
std::string descriptors_into(const std::string& dir);

// The whole of a host file's bytes; empty when it cannot be read.
std::string slurp(const std::string& path);

}  // namespace vexo::test
