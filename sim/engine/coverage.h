// Guest coverage: the blocks of guest code an engine ran, how often, and
// which block followed which.
//
// A coverage file is text, version 2:
//
//   vexo-coverage 2
//   program HASH BASE SIZE
//   ADDR SIZE COUNT
//   edge FROM TO COUNT
//   ...
//
// Every number is lower-case hex without a prefix. A `program` line names
// the program the lines after it belong to: HASH is the 64-bit FNV-1a of
// its loaded segment's file bytes, BASE and SIZE where they were placed
// (all zero for code run before any program was loaded). An `ADDR SIZE
// COUNT` line is one block as executed, COUNT more times: execution
// entered at ADDR and ran SIZE bytes of instructions straight on to the
// block's end (a branch, a trap, a page end or the translator's limit). A
// block entered in its middle is an entry of its own, so entries may
// overlap; a block cut short by a faulting instruction, or by the end of a
// budget, ends before it (that instruction did not retire). An `edge`
// line says that execution went COUNT more times from a block ending at
// FROM (the address past its last instruction) straight to one entered at
// TO: for a block ending in a conditional branch at FROM - 4, TO is the
// branch's target when it was taken and FROM when it was not. An edge is
// recorded only between blocks of one engine and one program with nothing
// between them but the engine's own stops; none is recorded into a block
// that runs after the PC was moved (a thread switched in, a return from a
// call through the engine's own page).
//
// Files merge by plain addition: a reader takes any number of header and
// program lines, in any order, and sums the counts of equal blocks and
// edges, so a concatenation of files reads as their sum. Writers only
// append what was counted since their last write.
#pragma once
#include <cstddef>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

namespace vexo {

class Coverage {
 public:
  // One block: where execution entered it and how many bytes ran.
  // One block: where execution entered it, how many bytes ran, how often.
  struct Block {
    uint64_t addr;
    uint32_t size;
    uint64_t count = 1;
    bool operator==(const Block&) const = default;
    auto operator<=>(const Block&) const = default;
  };
  // Execution went `count` times from the end of a block at `from` to a
  // block entered at `to`.
  struct Edge {
    uint64_t from, to, count = 1;
    bool operator==(const Edge&) const = default;
    auto operator<=>(const Edge&) const = default;
  };
  struct Program {
    uint64_t hash = 0, base = 0, size = 0;
    std::vector<Block> blocks;  // sorted by address and size, distinct
    std::vector<Edge> edges;    // sorted by from and to, distinct
  };

  Coverage();
  Coverage(const Coverage&) = delete;
  Coverage& operator=(const Coverage&) = delete;

  // --- The process-wide switch (what Cpu::acquire and release use).
  // A recorder for an engine being acquired when coverage is on (the
  // VEXO_COVERAGE_DIR environment variable names a directory, open() was
  // called, or edge counters were given); null when it is off.
  static Coverage* start();
  // Takes back a recorder from an engine being released: its blocks go to
  // every open coverage file. Recorders still out at exit are written then.
  static void finish(Coverage* c);
  // Records every engine acquired from now on into `path` (created or
  // replaced, header written at once; blocks added as engines are released
  // and at exit). False with `error` set when the file cannot be written.
  static bool open(const std::string& path, std::string* error = nullptr);
  // Writes what is pending for `path` and stops adding to it.
  static void close(const std::string& path);
  // Every recorder started from now on counts the guest's edges (block to
  // block) into counters[hash(previous block, block) % n], saturating at
  // 255 (libFuzzer's extra counters). Null stops it.
  static void set_edge_counters(uint8_t* counters, size_t n);
  // The VEXO_COVERAGE_DIR file this process writes ("" when none yet).
  static std::string env_file();
  // Every recorder started from now on records each instruction as a
  // block of its own, from a hook on every instruction (Unicorn's code
  // hook) instead of the block hook: the slow, obviously exact reading the
  // tests hold the block counts to.
  static void set_stepping(bool on);
  bool stepping() const { return stepping_; }

  // --- The recorder, driven by the engine.
  // The program whose image was just placed at `base`.
  void program(uint64_t base, const uint8_t* image, size_t n);
  // Execution entered a block at `addr` that runs `size` bytes.
  void enter(uint64_t addr, uint32_t size) {
    if (pending_.size) {
      commit(pending_);
      if (linked_) count_edge(pending_.addr + pending_.size, addr);
    }
    pending_ = {addr, size, 1};
    linked_ = true;
    if (edges_) {
      uint8_t& c = edges_[edge_hash(prev_, addr) % edge_count_];
      if (c != 255) ++c;
    }
    prev_ = addr;
  }
  // The instruction at `pc` of the current block faulted: the block ran
  // only up to it.
  void cut(uint64_t pc) {
    if (pc >= pending_.addr && pc - pending_.addr < pending_.size) pending_.size = uint32_t(pc - pending_.addr);
  }
  // The PC was moved: the next block follows the last in no edge.
  void unlink() { linked_ = false; }
  // The blocks and edges recorded so far, per program in the order first
  // seen.
  std::vector<Program> programs();
  // Forgets the counts (they were handed to the files), keeping the
  // block under way.
  void clear_counts();
  // Counts the block under way as run to its end (the engine is done);
  // the next block follows it in no edge.
  void end_block();
  // Forgets everything (a recorder handed out again).
  void reset();

  // Reads a coverage file's text into `out` (merged with what it holds);
  // false with `error` set on a malformed line.
  static bool parse(const std::string& text, std::vector<Program>& out, std::string* error = nullptr);
  static uint64_t image_hash(const uint8_t* image, size_t n);

 private:
  // Open addressing: key + 1 per slot (0 when free) and its count.
  struct Table {
    std::vector<std::pair<uint64_t, uint64_t>> slots;
    size_t used = 0;
    void add(uint64_t key, uint64_t n);
  };
  struct Prog {
    uint64_t hash, base, size;
    Table blocks, edges;
  };

  static uint64_t edge_hash(uint64_t from, uint64_t to) {
    uint64_t z = (from << 32 ^ to) + 0x9e3779b97f4a7c15ull;
    z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ull;
    z = (z ^ (z >> 27)) * 0x94d049bb133111ebull;
    return z ^ (z >> 31);
  }
  void commit(Block b);
  void count_edge(uint64_t from, uint64_t to);

  std::vector<Prog> progs_;
  size_t current_ = 0;
  Block pending_{0, 0, 0};
  bool linked_ = false;  // the next block follows pending_ directly
  bool stepping_ = false;
  uint64_t prev_ = 0;
  uint8_t* edges_ = nullptr;
  size_t edge_count_ = 0;
};

}  // namespace vexo
