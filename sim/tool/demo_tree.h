// The built-in demo tree that vexo-sim serves when no --root is given.
#pragma once
#include <cstddef>
#include <string>

namespace vexo {

// A demo tree on the host: TMPDIR (else /tmp)/vexo-tree-XXXXXX, a private
// directory that holds the tree the guest is served, root/. The directory
// is locked (flock) from before root/ is made until the tree is removed, so
// a tree whose lock can be taken and that holds root/ is one whose run is
// gone without removing it (SIGKILL): sweep_stale_demo_trees removes those.
// root/ is made at once, its contents when the guest first looks at files
// (fill()): a run that never does neither makes nor removes them.
class DemoTree {
 public:
  DemoTree() = default;
  DemoTree(const DemoTree&) = delete;
  DemoTree& operator=(const DemoTree&) = delete;
  ~DemoTree() { remove(); }

  // Makes the directory and an empty root/ afresh; false with `error` set
  // (and nothing left).
  bool make(std::string& error);
  // Lays out root/'s contents, once (later calls return the first one's
  // result); false with `error` set.
  bool fill(std::string& error);
  // What the guest is served ("/"); empty before make().
  const std::string& root() const { return root_; }
  // Removes the tree, without following its links, then lets the lock go.
  // False when something of it could not be removed.
  bool remove();

 private:
  std::string dir_, root_;
  int fd_ = -1;  // dir_, open and locked
  enum class Filled { kNo, kYes, kFailed } filled_ = Filled::kNo;
};

// Removes the demo trees in TMPDIR (else /tmp) that no run holds: the
// directories owned by this user and named vexo-tree-XXXXXX, not links,
// that hold root/ and whose lock can be taken. Nothing outside them is
// touched and no link is followed. The number removed.
size_t sweep_stale_demo_trees();

}  // namespace vexo
