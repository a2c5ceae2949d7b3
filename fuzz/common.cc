/*
 * Keeps one machine and one host tree alive across fuzz inputs and puts both back after each.
 * PromptTarget builds the tree, then the watch on it, then a machine that is run up to its first
 * read of descriptor 0 and snapshotted there; start hands that machine an input's chunks, and
 * finish checks the tree and rewinds. The tree check reads queued inotify events and resorts to
 * the full walk when they show more than new directories. Broken invariants end the process
 * through fail. The two text helpers at the end keep no state.
 */
#include "fuzz/common.h"

#include <dirent.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>

#include "sim/engine/coverage.h"

namespace vexo::fuzz {

// libFuzzer reads this section after every input as counters of its own
// and clears it before the next. The shell runs in about a thousand
// blocks, with somewhat more edges between them: in 64 Ki slots two edges
// rarely share one.
__attribute__((section("__libfuzzer_extra_counters"), used)) static uint8_t guest_edges[1 << 16];

// The static initialiser runs once per process, so the environment is read and the counter table
// handed over on the first call alone. Only the exact value 1 turns counting on.
void count_guest_edges() {
  static const bool on = [] {
    const char* e = std::getenv("VEXO_FUZZ_GUEST_EDGES");
    if (!e || std::string(e) != "1") return false;
    Coverage::set_edge_counters(guest_edges, sizeof guest_edges);
    return true;
  }();
  (void)on;
}

void fail(const std::string& what) {
  std::fprintf(stderr, "\n=== invariant broken: %s\n", what.c_str());
  std::fflush(stderr);
  std::abort();
}

AtPrompt::AtPrompt(Options o) : m_(std::make_unique<Machine>(std::move(o))) {
  if (std::string e = m_->load(shell_image()); !e.empty()) fail("the shell was refused: " + e);
  const uint64_t read = call_by_name("read")->num;
  // Stops ahead of the call, so the snapshot holds a shell whose first console read is still
  // unanswered and each input can supply the answer.
  m_->pause_before([read](const Call& c) { return c.num == read && c.x[0] == 0; });
  const RunResult r = m_->run();
  if (r.stop != Stop::kPaused) fail(std::string("the shell's start ended by ") + stop_name(r.stop) + ": " + r.message);
  first_ = m_->snapshot();
  const std::string& root = m_->options().files.root;
  // Cuts the last path component: a root of /tmp/t/root gives /tmp/t.
  watched_ = root.substr(0, root.rfind('/'));
  // Taken after the start-up, so that descriptors held at the prompt do not count as left open
  // later.
  fds_at_snapshot_ = descriptors_into(watched_);
}

Machine& AtPrompt::start(std::vector<InputChunk> input, uint64_t max_insns) {
  m_->console().set_script_rest(std::move(input));
  m_->set_max_insns(max_insns);
  return *m_;
}

void AtPrompt::rewind() {
  m_->restore(first_);
  m_->console().set_script_rest({});
}

std::string AtPrompt::descriptors_left() const {
  std::string now = descriptors_into(watched_);
  return now == fds_at_snapshot_ ? std::string() : now + " (at the snapshot:" + fds_at_snapshot_ + ")";
}

Options PromptTarget::on_tree(Options o, const FuzzTree& tree) {
  count_guest_edges();
  o.quiet = true;
  o.files.root = tree.root();
  return o;
}

// Members are initialised in declaration order: tree_, watch_, at_prompt_. The watch is thus
// already listening while the shell starts, and on_tree sets up edge counting before the machine
// is built.
PromptTarget::PromptTarget(Options o) : watch_(tree_), at_prompt_(on_tree(std::move(o), tree_)) {}

void PromptTarget::finish() {
  if (std::string d = watch_.restore(); !d.empty()) fail("host tree changed:" + d);
  // Rewound before the descriptor check, because the baseline was taken in this same state.
  at_prompt_.rewind();
  if (++inputs_ % 64 == 0)
    if (std::string fds = at_prompt_.descriptors_left(); !fds.empty()) fail("descriptors left open:" + fds);
}

namespace {

// Plain opens and reads are left out, so an input that only reads files queues no event.
// IN_CLOSE_WRITE reports a file opened for writing even when nothing was written.
constexpr uint32_t kWatched = IN_CREATE | IN_DELETE | IN_MODIFY | IN_ATTRIB | IN_CLOSE_WRITE | IN_MOVED_FROM |
                              IN_MOVED_TO | IN_DELETE_SELF | IN_MOVE_SELF;

// Every directory below `dir` (itself included), depth first.
void directories(const std::string& dir, std::vector<std::string>& out) {
  out.push_back(dir);
  DIR* d = opendir(dir.c_str());
  if (!d) return;
  std::vector<std::string> subs;
  while (dirent* e = readdir(d)) {
    if (!std::strcmp(e->d_name, ".") || !std::strcmp(e->d_name, "..")) continue;
    const std::string p = dir + "/" + e->d_name;
    struct stat s;
    // lstat does not follow links, so a link to a directory is not listed and cannot lead the
    // recursion out of the tree or round in a loop.
    if (lstat(p.c_str(), &s) == 0 && S_ISDIR(s.st_mode)) subs.push_back(p);
  }
  // Closed before the recursion, so only one directory stream is open at a time however deep the
  // tree is.
  closedir(d);
  for (const std::string& p : subs) directories(p, out);
}

// True when `dir` holds directories only, at any depth.
bool only_directories(const std::string& dir) {
  DIR* d = opendir(dir.c_str());
  // A directory that cannot be read counts as holding something else, which sends restore to the
  // walk.
  if (!d) return false;
  bool ok = true;
  while (dirent* e = readdir(d)) {
    if (!std::strcmp(e->d_name, ".") || !std::strcmp(e->d_name, "..")) continue;
    const std::string p = dir + "/" + e->d_name;
    struct stat s;
    if (lstat(p.c_str(), &s) != 0 || !S_ISDIR(s.st_mode) || !only_directories(p)) {
      ok = false;
      break;
    }
  }
  closedir(d);
  return ok;
}

}  // namespace

TreeWatch::TreeWatch(FuzzTree& tree) : tree_(tree) {
  const char* v = std::getenv("VEXO_FUZZ_TREE_VERIFY");
  verify_ = v && std::string(v) == "1";
  fd_ = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
  if (fd_ < 0) return;
  std::vector<std::string> all;
  directories(tree.parent(), all);
  for (const std::string& d : all) {
    const int wd = inotify_add_watch(fd_, d.c_str(), kWatched | IN_ONLYDIR);
    if (wd < 0) {
      // A directory without a watch could change unseen, so one failure gives up all the watches
      // and each later check walks.
      close(fd_);
      fd_ = -1;
      return;
    }
    if (d == tree.parent()) parent_wd_ = wd;
    dirs_.push_back({wd, d});
  }
}

TreeWatch::~TreeWatch() {
  if (fd_ >= 0) close(fd_);
}

std::vector<TreeWatch::Event> TreeWatch::drain() {
  std::vector<Event> out;
  alignas(inotify_event) char buf[16384];
  for (;;) {
    // The descriptor is non-blocking, so an empty queue ends the loop instead of waiting. With fd_
    // at -1 the read fails at once, which lets walk call this without inotify.
    const ssize_t n = read(fd_, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    for (ssize_t at = 0; at < n;) {
      const auto* e = reinterpret_cast<const inotify_event*>(buf + at);
      // Records vary in size: len counts the name with its padding, and is 0 when the event
      // concerns the watched directory itself.
      at += static_cast<ssize_t>(sizeof(inotify_event) + e->len);
      Event ev{e->mask, {}, e->wd != parent_wd_};
      for (const auto& [wd, path] : dirs_)
        if (wd == e->wd) ev.path = path + "/" + (e->len ? e->name : "");
      if (ev.path.empty()) ev.mask |= IN_Q_OVERFLOW;  // not a watch of ours
      out.push_back(std::move(ev));
    }
  }
  return out;
}

std::string TreeWatch::walk() {
  ++walks_;
  std::string diff = tree_.restore();
  drain();  // the walk's own removals
  return diff;
}

std::string TreeWatch::restore() {
  if (fd_ < 0) return walk();
  std::vector<std::string> made;
  for (const Event& e : drain()) {
    // The mask must match exactly, so a new file, a deletion or a queue overflow leads to the
    // walk.
    if (e.mask != (IN_CREATE | IN_ISDIR) || !e.in_root) return walk();
    made.push_back(e.path);
  }
  // An empty directory goes at once; one that holds more goes once it is
  // seen to hold directories alone.
  std::vector<const std::string*> full;
  for (const std::string& d : made)
    if (rmdir(d.c_str()) != 0) {
      // A new directory has no watch of its own, so what was put inside it raised no event; this
      // look is what finds a file there.
      if (!only_directories(d)) return walk();
      // Points into made, which must not grow from here on.
      full.push_back(&d);
    }
  for (const std::string* d : full) {
    std::error_code ec;
    std::filesystem::remove_all(*d, ec);
  }
  // The removals' own events, one deletion for each directory made; any
  // other is a change the input did not make here, for the walk to judge.
  for (const Event& e : drain())
    if (e.mask != (IN_DELETE | IN_ISDIR) || std::find(made.begin(), made.end(), e.path) == made.end()) return walk();
  // Verified after every input that made directories and after one in 16
  // of the rest (a walk costs more than the smoke runs' inputs).
  if (verify_ && (!made.empty() || ++quiet_ % 16 == 0)) {
    // quiet_ advances only when made is empty, as the || stops early otherwise, so the walk comes
    // at the 16th such check, the 32nd and so on.
    if (std::string diff = tree_.restore(); !diff.empty()) return " (missed by the watch)" + diff;
    drain();
  }
  return {};
}

static bool digit(char c) { return c >= '0' && c <= '9'; }

bool matches(std::string_view text, std::string_view pattern) {
  size_t t = 0, p = 0;
  while (p < pattern.size()) {
    // A brace that does not open {u} or {d} is compared as an ordinary character.
    if (pattern[p] == '{' && p + 2 < pattern.size() && (pattern[p + 1] == 'u' || pattern[p + 1] == 'd') &&
        pattern[p + 2] == '}') {
      if (pattern[p + 1] == 'd' && t < text.size() && text[t] == '-') ++t;
      const size_t start = t;
      while (t < text.size() && digit(text[t])) ++t;
      // Digits are taken greedily and never given back, so {u}5 cannot match 15. A lone "-" fails
      // {d} here.
      if (t == start) return false;
      p += 3;
      continue;
    }
    if (t >= text.size() || text[t] != pattern[p]) return false;
    ++t;
    ++p;
  }
  return t == text.size();
}

std::vector<int64_t> values_of(std::string_view text) {
  std::vector<int64_t> out;
  for (size_t i = 0; i < text.size(); ++i) {
    // Each '=' yields one value, whatever surrounds it: "a=-5 b=x c=12" gives -5, 0, 12.
    if (text[i] != '=') continue;
    size_t j = i + 1;
    const bool neg = j < text.size() && text[j] == '-';
    if (neg) ++j;
    uint64_t v = 0;
    while (j < text.size() && digit(text[j])) v = v * 10 + static_cast<uint64_t>(text[j++] - '0');
    out.push_back(neg ? -static_cast<int64_t>(v) : static_cast<int64_t>(v));
  }
  return out;
}

}  // namespace vexo::fuzz
