// The coverage recorder and the process's coverage files. The engine calls
// enter() once per block it runs: the block before it goes into an
// open-addressing table of counts, and the step between them into another
// (a fault may still cut a block short until the next one starts). A
// released recorder's counts are added into what each file has pending,
// which is appended to the file at most once a second and at exit, so that
// a suite of thousands of machines writes a few lines per block, not one
// per machine.
#include "sim/engine/coverage.h"

#include <fcntl.h>
#include <pthread.h>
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
#include <tuple>
#include <unordered_map>

namespace vexo {
namespace {

// A block's key: its address above its size. Guest addresses are below
// 2^32 and a translated block spans at most two pages, so neither field
// can spill into the other.
constexpr unsigned kSizeBits = 16;
uint64_t key_of(Coverage::Block b) { return b.addr << kSizeBits | (b.size & ((1u << kSizeBits) - 1)); }
Coverage::Block block_of(uint64_t key, uint64_t count) {
  return {key >> kSizeBits, static_cast<uint32_t>(key & ((1u << kSizeBits) - 1)), count};
}
// An edge's key: both ends are guest addresses, below 2^32.
uint64_t edge_key(uint64_t from, uint64_t to) { return from << 32 | to; }
Coverage::Edge edge_of(uint64_t key, uint64_t count) { return {key >> 32, key & 0xffffffffu, count}; }

// Spreads the key's high bits into its low ones. The table index is taken from the low bits, which
// in a raw key hold only the size, so without this blocks of equal size would pile up in one run
// of slots.
uint64_t mix(uint64_t z) {
  z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ull;
  z = (z ^ (z >> 27)) * 0x94d049bb133111ebull;
  return z ^ (z >> 31);
}

// What a file has yet to be given, per program.
struct Delta {
  std::unordered_map<uint64_t, uint64_t> blocks, edges;  // key -> count
};
struct ProgKey {
  uint64_t hash, base, size;
  bool operator==(const ProgKey&) const = default;
};
struct ProgKeyHash {
  size_t operator()(const ProgKey& k) const { return mix(k.hash ^ mix(k.base ^ mix(k.size))); }
};

// One file the process writes, and the counts it has yet to be given.
struct Sink {
  std::string path;  // empty for the VEXO_COVERAGE_DIR file not yet named
  bool from_env = false;
  bool started = false;  // header written
  bool complained = false;
  pid_t pid = 0;
  std::unordered_map<ProgKey, Delta, ProgKeyHash> pending;
  std::chrono::steady_clock::time_point last_write{};
};

struct State {
  std::mutex mutex;
  std::once_flag env_once;
  std::string env_dir;
  std::vector<std::unique_ptr<Sink>> sinks;
  std::vector<std::unique_ptr<Coverage>> idle;
  std::vector<Coverage*> out;
  uint8_t* edges = nullptr;
  size_t edge_count = 0;
  bool stepping = false;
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

// A forked child counts into files of its own and none of what its
// parent had pending (the parent writes that).
void claim(Sink& sink) {
  if (sink.pid == ::getpid()) return;
  sink.pid = ::getpid();
  sink.pending.clear();
  if (sink.from_env) {
    sink.path.clear();
    sink.started = false;
  }
}

// Adds the counts of `progs` to what `sink` has pending.
void add_pending(Sink& sink, const std::vector<Coverage::Program>& progs) {
  claim(sink);
  for (const auto& p : progs) {
    Delta& d = sink.pending[ProgKey{p.hash, p.base, p.size}];
    for (const auto& b : p.blocks) d.blocks[key_of(b)] += b.count;
    for (const auto& e : p.edges) d.edges[edge_key(e.from, e.to)] += e.count;
  }
}

// Appends what `sink` has pending, in one write, sorted so that a file
// reads the same every run.
void write_pending(Sink& sink) {
  claim(sink);
  sink.last_write = std::chrono::steady_clock::now();
  std::string text;
  char line[96];
  std::vector<std::pair<ProgKey, const Delta*>> progs;
  for (const auto& [k, d] : sink.pending)
    if (!d.blocks.empty() || !d.edges.empty()) progs.push_back({k, &d});
  std::sort(progs.begin(), progs.end(), [](const auto& a, const auto& b) {
    return std::tie(a.first.hash, a.first.base, a.first.size) < std::tie(b.first.hash, b.first.base, b.first.size);
  });
  for (const auto& [k, d] : progs) {
    std::snprintf(line, sizeof line, "program %" PRIx64 " %" PRIx64 " %" PRIx64 "\n", k.hash, k.base, k.size);
    text += line;
    std::vector<std::pair<uint64_t, uint64_t>> blocks(d->blocks.begin(), d->blocks.end()),
        edges(d->edges.begin(), d->edges.end());
    std::sort(blocks.begin(), blocks.end());
    std::sort(edges.begin(), edges.end());
    for (const auto& [key, n] : blocks) {
      const Coverage::Block b = block_of(key, n);
      std::snprintf(line, sizeof line, "%" PRIx64 " %" PRIx32 " %" PRIx64 "\n", b.addr, b.size, n);
      text += line;
    }
    for (const auto& [key, n] : edges) {
      const Coverage::Edge e = edge_of(key, n);
      std::snprintf(line, sizeof line, "edge %" PRIx64 " %" PRIx64 " %" PRIx64 "\n", e.from, e.to, n);
      text += line;
    }
  }
  sink.pending.clear();
  if (text.empty() && sink.started) return;
  if (sink.path.empty()) {
    ::mkdir(state().env_dir.c_str(), 0755);  // one level, as a convenience; an error shows below
    sink.path = env_name(state().env_dir);
  }
  if (!sink.started) text = "vexo-coverage 2\n" + text;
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

// Gives every file the counts of recorder `c` (once: they are cleared),
// the block under way taken as run to its end.
void hand_over(State& s, Coverage* c) {
  c->end_block();
  const auto progs = c->programs();
  c->clear_counts();
  for (auto& sink : s.sinks) add_pending(*sink, progs);
}

void fork_prepare() { state().mutex.lock(); }
void fork_parent() { state().mutex.unlock(); }
void fork_child() {
  // The recorders out were the parent's threads' engines, and their counts
  // the parent's to write.
  State& s = state();
  for (Coverage* c : s.out) c->clear_counts();
  s.mutex.unlock();
}

void at_exit() {
  State& s = state();
  std::lock_guard<std::mutex> lock(s.mutex);
  for (Coverage* c : s.out) hand_over(s, c);
  for (auto& sink : s.sinks) write_pending(*sink);
}

void check_env(State& s) {
  std::call_once(s.env_once, [&] {
    const char* dir = std::getenv("VEXO_COVERAGE_DIR");
    if (!dir || !*dir) return;
    std::lock_guard<std::mutex> lock(s.mutex);
    s.env_dir = dir;
    auto sink = std::make_unique<Sink>();
    sink->from_env = true;
    sink->pid = ::getpid();
    s.sinks.push_back(std::move(sink));
    update_active(s);
  });
}

}  // namespace

Coverage::Coverage() { reset(); }

void Coverage::reset() {
  progs_.clear();
  progs_.push_back(Prog{0, 0, 0, {}, {}});
  current_ = 0;
  pending_ = {0, 0, 0};
  linked_ = false;
  prev_ = 0;
}

void Coverage::clear_counts() {
  for (Prog& p : progs_) p.blocks = p.edges = Table{};
}

void Coverage::end_block() {
  if (pending_.size) commit(pending_);
  pending_ = {0, 0, 0};
  linked_ = false;
}

uint64_t Coverage::image_hash(const uint8_t* image, size_t n) {
  uint64_t h = 0xcbf29ce484222325ull;
  for (size_t i = 0; i < n; ++i) h = (h ^ image[i]) * 0x100000001b3ull;
  return h;
}

void Coverage::program(uint64_t base, const uint8_t* image, size_t n) {
  if (pending_.size) commit(pending_);
  pending_ = {0, 0, 0};
  linked_ = false;
  prev_ = 0;
  const uint64_t h = image_hash(image, n);
  for (size_t i = 0; i < progs_.size(); ++i) {
    if (progs_[i].hash == h && progs_[i].base == base && progs_[i].size == n) {
      current_ = i;
      return;
    }
  }
  progs_.push_back(Prog{h, base, n, {}, {}});
  current_ = progs_.size() - 1;
}

void Coverage::Table::add(uint64_t key, uint64_t n) {
  if ((used + 1) * 2 > slots.size()) {
    std::vector<std::pair<uint64_t, uint64_t>> old(std::max<size_t>(1024, slots.size() * 2));
    old.swap(slots);
    used = 0;
    for (const auto& e : old)
      if (e.first) add(e.first - 1, e.second);
  }
  const uint64_t k = key + 1;
  size_t i = mix(k) & (slots.size() - 1);
  while (slots[i].first && slots[i].first != k) i = (i + 1) & (slots.size() - 1);
  if (!slots[i].first) {
    slots[i].first = k;
    ++used;
  }
  slots[i].second += n;
}

void Coverage::commit(Block b) { progs_[current_].blocks.add(key_of(b), 1); }

void Coverage::count_edge(uint64_t from, uint64_t to) {
  if ((from | to) >> 32) return;
  progs_[current_].edges.add(edge_key(from, to), 1);
}

std::vector<Coverage::Program> Coverage::programs() {
  std::vector<Program> out;
  for (size_t i = 0; i < progs_.size(); ++i) {
    const Prog& p = progs_[i];
    Program q{p.hash, p.base, p.size, {}, {}};
    for (const auto& [k, n] : p.blocks.slots)
      if (k) q.blocks.push_back(block_of(k - 1, n));
    for (const auto& [k, n] : p.edges.slots)
      if (k) q.edges.push_back(edge_of(k - 1, n));
    std::sort(q.blocks.begin(), q.blocks.end());
    std::sort(q.edges.begin(), q.edges.end());
    if (!q.blocks.empty() || !q.edges.empty()) out.push_back(std::move(q));
  }
  return out;
}

Coverage* Coverage::start() {
  State& s = state();
  check_env(s);
  if (!active) return nullptr;
  std::lock_guard<std::mutex> lock(s.mutex);
  if (s.sinks.empty() && !s.edges) return nullptr;
  if (!s.exit_hook) {
    std::atexit(at_exit);
    ::pthread_atfork(fork_prepare, fork_parent, fork_child);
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
  c->edges_ = s.edges;
  c->edge_count_ = s.edge_count;
  c->stepping_ = s.stepping;
  s.out.push_back(c.get());
  return c.release();
}

void Coverage::finish(Coverage* c) {
  if (!c) return;
  State& s = state();
  std::lock_guard<std::mutex> lock(s.mutex);
  hand_over(s, c);
  for (auto& sink : s.sinks)
    if (std::chrono::steady_clock::now() - sink->last_write >= std::chrono::seconds(1)) write_pending(*sink);
  s.out.erase(std::remove(s.out.begin(), s.out.end(), c), s.out.end());
  s.idle.emplace_back(c);
}

bool Coverage::open(const std::string& path, std::string* error) {
  State& s = state();
  check_env(s);
  const int fd = ::open(path.c_str(), O_WRONLY | O_TRUNC | O_CREAT | O_CLOEXEC, 0644);
  if (fd < 0 || !write_all(fd, "vexo-coverage 2\n")) {
    if (error) *error = path + ": " + std::strerror(errno);
    if (fd >= 0) ::close(fd);
    return false;
  }
  ::close(fd);
  std::lock_guard<std::mutex> lock(s.mutex);
  auto sink = std::make_unique<Sink>();
  sink->path = path;
  sink->started = true;
  sink->pid = ::getpid();
  s.sinks.push_back(std::move(sink));
  update_active(s);
  return true;
}

void Coverage::close(const std::string& path) {
  State& s = state();
  std::lock_guard<std::mutex> lock(s.mutex);
  for (auto it = s.sinks.begin(); it != s.sinks.end(); ++it) {
    if ((*it)->from_env || (*it)->path != path) continue;
    // The recorders still out give their counts so far to every file.
    for (Coverage* c : s.out) hand_over(s, c);
    write_pending(**it);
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

void Coverage::set_stepping(bool on) {
  State& s = state();
  std::lock_guard<std::mutex> lock(s.mutex);
  s.stepping = on;
}

std::string Coverage::env_file() {
  State& s = state();
  std::lock_guard<std::mutex> lock(s.mutex);
  for (auto& sink : s.sinks)
    if (sink->from_env) return sink->path;
  return "";
}

bool Coverage::parse(const std::string& text, std::vector<Program>& out, std::string* error) {
  std::istringstream in(text);
  std::string line;
  size_t lineno = 0;
  size_t cur = SIZE_MAX;
  auto find = [&](uint64_t h, uint64_t b, uint64_t n) {
    for (size_t i = 0; i < out.size(); ++i)
      if (out[i].hash == h && out[i].base == b && out[i].size == n) return i;
    out.push_back(Program{h, b, n, {}, {}});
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
      if (line != "vexo-coverage 2") return fail("unknown version");
      continue;
    }
    if (line.rfind("program ", 0) == 0) {
      if (std::sscanf(line.c_str() + 8, "%llx %llx %llx %c", &a, &b, &c, &extra) != 3) return fail("bad program line");
      cur = find(a, b, c);
      continue;
    }
    if (cur == SIZE_MAX) cur = find(0, 0, 0);
    if (line.rfind("edge ", 0) == 0) {
      if (std::sscanf(line.c_str() + 5, "%llx %llx %llx %c", &a, &b, &c, &extra) != 3 || c == 0 || (a | b) >> 32)
        return fail("bad edge line");
      out[cur].edges.push_back({a, b, c});
      continue;
    }
    if (std::sscanf(line.c_str(), "%llx %llx %llx %c", &a, &b, &c, &extra) != 3 || b == 0 || b >> 16 || c == 0)
      return fail("bad block line");
    out[cur].blocks.push_back({a, uint32_t(b), c});
  }
  // Equal blocks and edges add up.
  for (auto& p : out) {
    std::sort(p.blocks.begin(), p.blocks.end());
    std::vector<Block> blocks;
    for (const Block& x : p.blocks) {
      if (!blocks.empty() && blocks.back().addr == x.addr && blocks.back().size == x.size)
        blocks.back().count += x.count;
      else
        blocks.push_back(x);
    }
    p.blocks.swap(blocks);
    std::sort(p.edges.begin(), p.edges.end());
    std::vector<Edge> edges;
    for (const Edge& x : p.edges) {
      if (!edges.empty() && edges.back().from == x.from && edges.back().to == x.to)
        edges.back().count += x.count;
      else
        edges.push_back(x);
    }
    p.edges.swap(edges);
  }
  return true;
}

}  // namespace vexo
