// What the libFuzzer targets share: the test library's shell image, stop
// names and host tree, the one failure exit, a reader of the fuzzer's
// bytes, and the matcher for marker lines.
#pragma once
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "sim/kernel/machine.h"
#include "testing/shell.h"
#include "testing/tree.h"

namespace vexo::fuzz {

using test::descriptors_into;
using test::FuzzTree;
using test::shell_image;
using test::stop_name;

// Reports a broken invariant on standard error and aborts, so that libFuzzer
// keeps the input as a crash artifact.
[[noreturn]] void fail(const std::string& what);

// The fuzzer's bytes, consumed from the front; past the end every read
// yields zeros and empty() turns true.
class Bytes {
 public:
  Bytes(const uint8_t* p, size_t n) : p_(p), n_(n) {}
  bool empty() const { return n_ == 0; }
  size_t left() const { return n_; }
  uint8_t u8() {
    if (!n_) return 0;
    --n_;
    return *p_++;
  }
  // Little-endian, the first byte lowest: each read is its own statement,
  // as the operands of one expression may be read in either order.
  uint16_t u16() {
    const uint16_t lo = u8();
    return static_cast<uint16_t>(lo | u8() << 8);
  }
  uint32_t u32() {
    const uint32_t lo = u16();
    return lo | static_cast<uint32_t>(u16()) << 16;
  }
  uint64_t u64() {
    const uint64_t lo = u32();
    return lo | static_cast<uint64_t>(u32()) << 32;
  }
  // Up to n bytes, fewer when the input ends first.
  std::string take(size_t n) {
    if (n > n_) n = n_;
    std::string s(reinterpret_cast<const char*>(p_), n);
    p_ += n;
    n_ -= n;
    return s;
  }

 private:
  const uint8_t* p_;
  size_t n_;
};

// From the first call on, every machine counts the edges between the
// shell's blocks into libFuzzer's extra counters, so that an input that
// takes a new branch of the shell is kept even when the model's own code
// did not move. Recording runs the guest on Unicorn (sim/engine/cpu.h).
// VEXO_FUZZ_GUEST_EDGES=0 leaves it off.
void count_guest_edges();
// One machine for the whole process, standing at the shell's first prompt:
// built, loaded and run up to the first read of the console once, then
// restored from its snapshot there for every input, so that an input pays
// for the pages it changed, not for a machine and the shell's start.
class AtPrompt {
 public:
  // `o` as for a fresh machine; its answer hook is called for the start-up
  // calls too.
  explicit AtPrompt(Options o);
  // The machine at the first prompt, the console's input to come being
  // `input`, with an instruction budget of `max_insns`.
  Machine& start(std::vector<InputChunk> input, uint64_t max_insns);
  // Back to the first prompt, once an input is judged: what the input
  // allocated in the model is freed within the same input, so that
  // libFuzzer's leak check has no cause to run it again.
  void rewind();
  // The host descriptors into the directory that holds the tree's root
  // beyond those held at the snapshot (the root itself); empty when none.
  std::string descriptors_left() const;

 private:
  std::unique_ptr<Machine> m_;
  Snapshot first_;
  std::string watched_, fds_at_snapshot_;
};

// The host tree checked after every input without walking it: inotify
// watches the tree's parent and each of its directories, so that an input
// that changed nothing on the host costs one read of the event queue. When
// the only events are directories made inside the root, those are removed
// (after a look that they hold directories only); any other event, or no
// inotify at all, falls back to FuzzTree::restore's walk and compare.
// VEXO_FUZZ_TREE_VERIFY=1 walks after quick checks too (every one that
// removed directories, one in 16 of the others) and fails the input where
// the two disagree (make fuzz-smoke sets it).
class TreeWatch {
 public:
  explicit TreeWatch(FuzzTree& tree);
  ~TreeWatch();
  TreeWatch(const TreeWatch&) = delete;
  TreeWatch& operator=(const TreeWatch&) = delete;
  // As FuzzTree::restore: empty when the tree is as laid out (again).
  std::string restore();
  // Inputs whose check fell back to the walk (for the tests and the README).
  uint64_t walks() const { return walks_; }

 private:
  struct Event {
    uint32_t mask;
    std::string path;  // the watched directory's host path, "/", the name
    bool in_root;      // in a directory of the root, not beside it
  };
  // Every queued event.
  std::vector<Event> drain();
  // The walk and compare of the whole tree.
  std::string walk();

  FuzzTree& tree_;
  int fd_ = -1;
  int parent_wd_ = -1;
  std::vector<std::pair<int, std::string>> dirs_;  // watch, host path
  uint64_t walks_ = 0;
  bool verify_ = false;
  uint64_t quiet_ = 0;  // quick checks that found nothing to remove
};

// What the targets that type at the shell share, around each input: the
// guest's edges counted, one host tree for the process on which one
// machine stands at the first prompt (AtPrompt), and the checks once an
// input is judged: the tree as laid out, the machine put back at the
// prompt, and (every 64 inputs) no host descriptor left open.
class PromptTarget {
 public:
  // `o` as for AtPrompt, quiet and on this target's tree.
  explicit PromptTarget(Options o);
  PromptTarget(const PromptTarget&) = delete;
  PromptTarget& operator=(const PromptTarget&) = delete;
  Machine& start(std::vector<InputChunk> input, uint64_t max_insns) {
    return at_prompt_.start(std::move(input), max_insns);
  }
  // After an input: fails on a changed tree or a descriptor left open.
  void finish();

 private:
  static Options on_tree(Options o, const FuzzTree& tree);

  FuzzTree tree_;
  TreeWatch watch_;
  AtPrompt at_prompt_;
  uint64_t inputs_ = 0;
};

// True when `text` is exactly `pattern`, where "{u}" stands for one or more
// decimal digits and "{d}" for the same with an optional leading "-".
bool matches(std::string_view text, std::string_view pattern);
// The values of the name=value pairs of a marker line, in order (a value
// that is not a number counts as 0).
std::vector<int64_t> values_of(std::string_view text);

}  // namespace vexo::fuzz
