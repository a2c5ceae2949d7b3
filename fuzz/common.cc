#include "fuzz/common.h"

#include <cstdio>
#include <cstdlib>

#include "sim/engine/coverage.h"

namespace vexo::fuzz {

// libFuzzer reads this section after every input as counters of its own
// and clears it before the next. The shell runs in about a thousand
// blocks, with somewhat more edges between them: in 64 Ki slots two edges
// rarely share one.
__attribute__((section("__libfuzzer_extra_counters"), used)) static uint8_t guest_edges[1 << 16];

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
  m_->pause_before([read](const Call& c) { return c.num == read && c.x[0] == 0; });
  const RunResult r = m_->run();
  if (r.stop != Stop::kPaused) fail(std::string("the shell's start ended by ") + stop_name(r.stop) + ": " + r.message);
  first_ = m_->snapshot();
  const std::string& root = m_->options().files.root;
  watched_ = root.substr(0, root.rfind('/'));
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

static bool digit(char c) { return c >= '0' && c <= '9'; }

bool matches(std::string_view text, std::string_view pattern) {
  size_t t = 0, p = 0;
  while (p < pattern.size()) {
    if (pattern.compare(p, 3, "{u}") == 0 || pattern.compare(p, 3, "{d}") == 0) {
      if (pattern[p + 1] == 'd' && t < text.size() && text[t] == '-') ++t;
      const size_t start = t;
      while (t < text.size() && digit(text[t])) ++t;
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
