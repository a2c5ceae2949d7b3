// The coverage recorder and the process's coverage files. The engine calls
// enter() once per block it runs, so that path is a compare and a store;
// the block goes into an open-addressing table when the next one starts
// (a fault may still cut it short until then).
#include "sim/engine/coverage.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cinttypes>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <sstream>
#include <unordered_map>
#include <unordered_set>

namespace vexo {
namespace {

// A block's key: its address above its size. Guest addresses are below
// 2^32 and a translated block spans at most two pages, so neither field
// can spill into the other.
constexpr unsigned kSizeBits = 16;
// Address 0x400000 with size 0x20 gives 0x4000000020, and block_of() splits it again.
uint64_t key_of(Coverage::Block b) { return b.addr << kSizeBits | (b.size & ((1u << kSizeBits) - 1)); }
Coverage::Block block_of(uint64_t key) {
  return {key >> kSizeBits, static_cast<uint32_t>(key & ((1u << kSizeBits) - 1))};
}

// Spreads the key's high bits into its low ones. The table index is taken from the low bits, which
// in a raw key hold only the size, so without this blocks of equal size would pile up in one run
// of slots.
uint64_t mix(uint64_t z) {
  z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ull;
  z = (z ^ (z >> 27)) * 0x94d049bb133111ebull;
  return z ^ (z >> 31);
}

// One file the process writes, and what it already holds.
struct Sink {
  std::string path;  // empty for the VEXO_COVERAGE_DIR file not yet named
  bool from_env = false;
  bool started = false;  // header written
  bool complained = false;
  pid_t pid = 0;
  // Lets several recorders, or one written more than once, share a sink without repeating a block.
  std::unordered_map<uint64_t, std::unordered_set<uint64_t>> written;  // program hash -> block keys
};

// The mutex guards everything here but env_once. Recorders in `out` are with an engine, between
// start() and finish(); those in `idle` wait for reuse.
struct State {
  std::mutex mutex;
  std::once_flag env_once;
  std::string env_dir;
  std::vector<std::unique_ptr<Sink>> sinks;
  std::vector<std::unique_ptr<Coverage>> idle;
  std::vector<Coverage*> out;
  uint8_t* edges = nullptr;
  size_t edge_count = 0;
  bool exit_hook = false;
};

// Never destroyed: recorders still out are written by the exit hook, after
// which static destructors may still release engines.
State& state() {
  static State* s = new State;
  return *s;
}
// Lets start() turn away the common case of no coverage without taking the mutex. It is only a
// hint, which start() checks again under the lock.
std::atomic<bool> active{false};

void update_active(State& s) { active = !s.sinks.empty() || s.edges; }

// write() may take only part of the text, so the loop goes on from `done`. On false, part of it
// may already be in the file.
bool write_all(int fd, const std::string& text) {
  size_t done = 0;
  while (done < text.size()) {
    const ssize_t n = ::write(fd, text.data() + done, text.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    done += size_t(n);
  }
  return true;
}

// The pid keeps live processes apart, and the mixed clock value separates runs that get the same
// pid again.
std::string env_name(const std::string& dir) {
  const auto ns = std::chrono::steady_clock::now().time_since_epoch().count();
  char name[96];
  std::snprintf(name, sizeof name, "/vexo-%d-%016" PRIx64 ".cov", int(::getpid()), mix(uint64_t(ns)));
  return dir + name;
}

// Appends the blocks of `progs` that `sink` does not hold yet, in one write.
void write_new(Sink& sink, const std::vector<Coverage::Program>& progs) {
  if (sink.from_env && sink.pid != ::getpid()) {
    // A forked child writes a file of its own.
    sink.path.clear();
    sink.started = false;
    sink.written.clear();
  }
  std::string text;
  char line[80];
  for (const auto& p : progs) {
    auto& have = sink.written[p.hash];
    bool named = false;
    for (const auto& b : p.blocks) {
      if (!have.insert(key_of(b)).second) continue;
      // The program line is repeated in each append that has new blocks for it, so blocks always
      // follow their own program; parse() merges the repeats.
      if (!named) {
        std::snprintf(line, sizeof line, "program %" PRIx64 " %" PRIx64 " %" PRIx64 "\n", p.hash, p.base, p.size);
        text += line;
        named = true;
      }
      std::snprintf(line, sizeof line, "%" PRIx64 " %" PRIx32 "\n", b.addr, b.size);
      text += line;
    }
  }
  // A sink with no header yet goes on even without blocks, so a run that recorded nothing new
  // still leaves a valid file.
  if (text.empty() && sink.started) return;
  if (sink.path.empty()) {
    ::mkdir(state().env_dir.c_str(), 0755);  // one level, as a convenience; an error shows below
    sink.path = env_name(state().env_dir);
    sink.pid = ::getpid();
  }
  if (!sink.started) text = "vexo-coverage 1\n" + text;
  const int fd = ::open(sink.path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
  if (fd < 0 || !write_all(fd, text)) {
    if (!sink.complained)
      std::fprintf(stderr, "vexo: coverage: cannot write %s: %s\n", sink.path.c_str(), std::strerror(errno));
    sink.complained = true;
  } else {
    sink.started = true;
  }
  if (fd >= 0) ::close(fd);
}

// Writes the recorders that were never passed to finish(). Blocks a sink already holds are skipped
// by write_new().
void at_exit() {
  State& s = state();
  std::lock_guard<std::mutex> lock(s.mutex);
  for (Coverage* c : s.out) {
    const auto progs = c->programs();
    for (auto& sink : s.sinks) write_new(*sink, progs);
  }
}

// Takes the mutex itself, so callers must call this before locking; the mutex is not recursive and
// the other order would deadlock.
void check_env(State& s) {
  std::call_once(s.env_once, [&] {
    const char* dir = std::getenv("VEXO_COVERAGE_DIR");
    if (!dir || !*dir) return;
    std::lock_guard<std::mutex> lock(s.mutex);
    s.env_dir = dir;
    auto sink = std::make_unique<Sink>();
    sink->from_env = true;
    s.sinks.push_back(std::move(sink));
    update_active(s);
  });
}

}  // namespace

Coverage::Coverage() { reset(); }

void Coverage::reset() {
  progs_.clear();
  // Entry 0 collects blocks run before the first program() call and keeps current_ a valid index
  // from the start.
  progs_.push_back(Prog{0, 0, 0, {}});
  current_ = 0;
  pending_ = {0, 0};
  prev_ = 0;
}

uint64_t Coverage::image_hash(const uint8_t* image, size_t n) {
  uint64_t h = 0xcbf29ce484222325ull;
  for (size_t i = 0; i < n; ++i) h = (h ^ image[i]) * 0x100000001b3ull;
  return h;
}

void Coverage::program(uint64_t base, const uint8_t* image, size_t n) {
  // The pending block belongs to the old program, so it must be committed before current_ moves.
  if (pending_.size) commit(pending_);
  pending_ = {0, 0};
  prev_ = 0;
  const uint64_t h = image_hash(image, n);
  for (size_t i = 0; i < progs_.size(); ++i) {
    // An image loaded again at the same base goes on filling its earlier table instead of starting
    // a second one.
    if (progs_[i].hash == h && progs_[i].base == base && progs_[i].size == n) {
      current_ = i;
      return;
    }
  }
  progs_.push_back(Prog{h, base, n, {}});
  current_ = progs_.size() - 1;
}

void Coverage::commit(Block b) {
  Table& t = progs_[current_].table;
  // Keeps the table at most half full, so a probe always meets an empty slot and ends. It starts
  // at 1024 slots; with 512 used, the next commit doubles it to 2048. Sizes stay powers of two, as
  // the index masks need.
  if ((t.used + 1) * 2 > t.slots.size()) {
    std::vector<uint64_t> old(std::max<size_t>(1024, t.slots.size() * 2), 0);
    old.swap(t.slots);
    t.used = 0;
    for (uint64_t k : old) {
      if (!k) continue;
      size_t i = mix(k) & (t.slots.size() - 1);
      while (t.slots[i]) i = (i + 1) & (t.slots.size() - 1);
      t.slots[i] = k;
      ++t.used;
    }
  }
  // Slots hold the key plus one because 0 marks an empty slot; programs() takes the one off again.
  const uint64_t k = key_of(b) + 1;
  size_t i = mix(k) & (t.slots.size() - 1);
  while (t.slots[i]) {
    if (t.slots[i] == k) return;
    i = (i + 1) & (t.slots.size() - 1);
  }
  t.slots[i] = k;
  ++t.used;
}

std::vector<Coverage::Program> Coverage::programs() {
  std::vector<Program> out;
  for (size_t i = 0; i < progs_.size(); ++i) {
    const Prog& p = progs_[i];
    Program q{p.hash, p.base, p.size, {}};
    for (uint64_t k : p.table.slots)
      if (k) q.blocks.push_back(block_of(k - 1));
    // The block still running is reported without being committed. It may be in the table already
    // from an earlier run, so unique() has to follow the sort.
    if (i == current_ && pending_.size) q.blocks.push_back(pending_);
    std::sort(q.blocks.begin(), q.blocks.end());
    q.blocks.erase(std::unique(q.blocks.begin(), q.blocks.end()), q.blocks.end());
    if (!q.blocks.empty()) out.push_back(std::move(q));
  }
  return out;
}

Coverage* Coverage::start() {
  State& s = state();
  check_env(s);
  if (!active) return nullptr;
  std::lock_guard<std::mutex> lock(s.mutex);
  // The last sink may have been closed between the check of `active` and the lock.
  if (s.sinks.empty() && !s.edges) return nullptr;
  if (!s.exit_hook) {
    std::atexit(at_exit);
    s.exit_hook = true;
  }
  std::unique_ptr<Coverage> c;
  if (!s.idle.empty()) {
    c = std::move(s.idle.back());
    s.idle.pop_back();
    c->reset();
  } else {
    c = std::make_unique<Coverage>();
  }
  // The counters are copied here, so a later set_edge_counters() reaches only recorders started
  // after it.
  c->edges_ = s.edges;
  c->edge_count_ = s.edge_count;
  s.out.push_back(c.get());
  return c.release();
}

// Takes back what start() gave out, including its null. The recorder is kept for reuse, and
// start() resets it then, so the caller must not touch it after this.
void Coverage::finish(Coverage* c) {
  if (!c) return;
  State& s = state();
  std::lock_guard<std::mutex> lock(s.mutex);
  const auto progs = c->programs();
  for (auto& sink : s.sinks) write_new(*sink, progs);
  s.out.erase(std::remove(s.out.begin(), s.out.end(), c), s.out.end());
  s.idle.emplace_back(c);
}

bool Coverage::open(const std::string& path, std::string* error) {
  State& s = state();
  check_env(s);
  // The file is emptied and given its header at once, so a bad path fails here and not at the
  // first append. `started` is then set so that write_new() adds no second header.
  const int fd = ::open(path.c_str(), O_WRONLY | O_TRUNC | O_CREAT | O_CLOEXEC, 0644);
  if (fd < 0 || !write_all(fd, "vexo-coverage 1\n")) {
    if (error) *error = path + ": " + std::strerror(errno);
    if (fd >= 0) ::close(fd);
    return false;
  }
  ::close(fd);
  std::lock_guard<std::mutex> lock(s.mutex);
  auto sink = std::make_unique<Sink>();
  sink->path = path;
  sink->started = true;
  s.sinks.push_back(std::move(sink));
  update_active(s);
  return true;
}

void Coverage::close(const std::string& path) {
  State& s = state();
  std::lock_guard<std::mutex> lock(s.mutex);
  for (auto it = s.sinks.begin(); it != s.sinks.end(); ++it) {
    if ((*it)->from_env || (*it)->path != path) continue;
    // Recorders still out have not written yet, and once the sink is erased their blocks could no
    // longer reach this file.
    for (Coverage* c : s.out) write_new(**it, c->programs());
    s.sinks.erase(it);
    break;
  }
  update_active(s);
}

void Coverage::set_edge_counters(uint8_t* counters, size_t n) {
  State& s = state();
  check_env(s);
  std::lock_guard<std::mutex> lock(s.mutex);
  // A null pointer or a zero count switches edge counting off, and both fields are cleared
  // together.
  s.edges = n ? counters : nullptr;
  s.edge_count = counters ? n : 0;
  update_active(s);
}

std::string Coverage::env_file() {
  State& s = state();
  std::lock_guard<std::mutex> lock(s.mutex);
  for (auto& sink : s.sinks)
    if (sink->from_env) return sink->path;
  return "";
}

// Adds to whatever `out` holds, so several files can be merged by calling this for each. After a
// false return, `out` may keep blocks read before the bad line.
bool Coverage::parse(const std::string& text, std::vector<Program>& out, std::string* error) {
  std::istringstream in(text);
  std::string line;
  size_t lineno = 0;
  size_t cur = SIZE_MAX;
  auto find = [&](uint64_t h, uint64_t b, uint64_t n) {
    for (size_t i = 0; i < out.size(); ++i)
      if (out[i].hash == h && out[i].base == b && out[i].size == n) return i;
    out.push_back(Program{h, b, n, {}});
    return out.size() - 1;
  };
  auto fail = [&](const char* what) {
    if (error) *error = "line " + std::to_string(lineno) + ": " + what;
    return false;
  };
  while (std::getline(in, line)) {
    ++lineno;
    if (line.empty()) continue;
    unsigned long long a = 0, b = 0, c = 0;
    char extra = 0;
    if (line.rfind("vexo-coverage ", 0) == 0) {
      if (line != "vexo-coverage 1") return fail("unknown version");
      continue;
    }
    if (line.rfind("program ", 0) == 0) {
      // The trailing %c catches leftovers: a fourth item makes the count 4 and the line is
      // refused, while trailing blanks pass.
      if (std::sscanf(line.c_str() + 8, "%llx %llx %llx %c", &a, &b, &c, &extra) != 3) return fail("bad program line");
      cur = find(a, b, c);
      continue;
    }
    // Both numbers are hex, so "400000 20" is a block of 32 bytes. A size of 0 or one beyond 32
    // bits is refused before the cast below could cut it.
    if (std::sscanf(line.c_str(), "%llx %llx %c", &a, &b, &extra) != 2 || b == 0 || b >> 32)
      return fail("bad block line");
    // Blocks ahead of any program line go to the all-zero program, the same triple reset() uses
    // for entry 0.
    if (cur == SIZE_MAX) cur = find(0, 0, 0);
    out[cur].blocks.push_back({a, uint32_t(b)});
  }
  for (auto& p : out) {
    std::sort(p.blocks.begin(), p.blocks.end());
    p.blocks.erase(std::unique(p.blocks.begin(), p.blocks.end()), p.blocks.end());
  }
  return true;
}

}  // namespace vexo
