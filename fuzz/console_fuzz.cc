// Console fuzzing: the fuzzer's bytes are what a person types, delivered to
// the real shell in the model one chunk per read of descriptor 0. It must
// never fault or hang, it must answer every line that its command loop
// read with a prompt, and it must write nothing but through descriptor 1.
//
// Input: chunks separated by the byte 0x1E. A chunk that begins with 0x1F
// is a bare read result instead (0, -4, -5, -14 or -22, chosen by its
// second byte) that delivers nothing.
#include <cstring>

#include "fuzz/common.h"

namespace {

using namespace vexo;
using namespace vexo::fuzz;

constexpr uint8_t kSeparator = 0x1E;
constexpr uint8_t kResultMark = 0x1F;
constexpr int64_t kBareResults[] = {0, -4, -5, -14, -22};
// Longer inputs only repeat what shorter ones reach, and slowly.
constexpr size_t kMaxInput = 4096;
// The most that one line can legitimately cost: detbench with its default
// burst retires about 30 million guest instructions (sorting included).
// A line that runs a command takes at least 8 bytes of input, so the
// budget grows with the input; a shell that loops forever exhausts it.
constexpr uint64_t kPerLine = 64'000'000;
constexpr uint64_t kBase = 16'000'000;

bool blank(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\0'; }

// The model's random devices never end. cat stops the two exact names at
// 512 bytes; every other path to them (//dev/random, /tmp/../dev/random,
// random after cd /dev, a trailing /) and less on any of them reads for
// ever, by design. Such lines are legitimate endless commands, not hangs,
// so the fuzzer cannot type them: an occurrence of "random" survives only
// as the whole word /dev/random or /dev/urandom right after a word ending
// in "cat"; any other has its r made upper case. A read boundary inside a
// chunk can only make a word the command word, never another path.
void tame_random_devices(std::string& s) {
  for (size_t p = s.find("random"); p != std::string::npos; p = s.find("random", p + 1)) {
    bool ok = p + 6 == s.size() || blank(s[p + 6]);
    size_t start = 0;
    if (p >= 5 && s.compare(p - 5, 5, "/dev/") == 0)
      start = p - 5;
    else if (p >= 6 && s.compare(p - 6, 6, "/dev/u") == 0)
      start = p - 6;
    else
      ok = false;
    if (ok && start > 0 && (s[start - 1] == ' ' || s[start - 1] == '\t')) {
      size_t q = start;
      while (q > 0 && (s[q - 1] == ' ' || s[q - 1] == '\t')) --q;
      ok = q >= 3 && s.compare(q - 3, 3, "cat") == 0;
    } else if (ok && start > 0 && !blank(s[start - 1])) {
      ok = false;
    }
    if (!ok) s[p] = 'R';
  }
}

std::vector<InputChunk> parse(const uint8_t* data, size_t size) {
  std::vector<InputChunk> out;
  size_t i = 0;
  while (i <= size) {
    const uint8_t* end = static_cast<const uint8_t*>(std::memchr(data + i, kSeparator, size - i));
    const size_t j = end ? static_cast<size_t>(end - data) : size;
    std::string chunk(reinterpret_cast<const char*>(data + i), j - i);
    if (!chunk.empty() && static_cast<uint8_t>(chunk[0]) == kResultMark) {
      const uint8_t b = chunk.size() > 1 ? static_cast<uint8_t>(chunk[1]) : 0;
      out.push_back(InputChunk::ret(kBareResults[b % std::size(kBareResults)]));
    } else if (!chunk.empty()) {
      tame_random_devices(chunk);
      out.push_back(InputChunk::data(std::move(chunk)));
    }
    i = j + 1;
  }
  return out;
}

struct Watch {
  uint64_t lines = 0;    // reads of the command loop that delivered bytes
  uint64_t prompts = 0;  // writes of the prompt constant
  bool last_was_prompt = false;
  std::string bad;
};

const uint64_t kRead = call_by_name("read")->num;
const uint64_t kWrite = call_by_name("write")->num;
constexpr uint64_t kLineRead = 127;  // the command loop's read; the pager asks for 7

bool observe(Watch& w, Machine& m, const Call& c, int64_t& ret) {
  if (!call_info(c.num) && w.bad.empty()) w.bad = "the shell made unknown call " + std::to_string(c.num);
  if (c.num == kWrite) {
    if (c.x[0] != 1 && w.bad.empty()) w.bad = "write to descriptor " + std::to_string(c.x[0]);
    // The prompt is the two-byte constant "# " inside the program's segment
    // (a file's bytes, which cat writes from the stack, cannot pass for it).
    char two[2] = {};
    w.last_was_prompt = c.x[2] == 2 && c.x[1] >= m.segment_base() && c.x[1] + 2 <= m.segment_end() &&
                        m.mem().read(c.x[1], two, 2) && two[0] == '#' && two[1] == ' ';
    if (w.last_was_prompt) ++w.prompts;
    return false;
  }
  if (c.num == kRead && c.x[0] == 0 && c.x[2] == kLineRead) {
    // Answered here, by the console itself, to see what the read delivered.
    ret = m.console().read(GuestAddr(c.x[1]), c.x[2]);
    if (ret > 0) ++w.lines;
    return true;
  }
  return false;
}

// The watch of the input being run (the start-up's, while the machine is
// built).
Watch* current = nullptr;

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > kMaxInput) return 0;
  // One machine, put back at the first prompt for every input. The banner
  // and its prompt were written before the snapshot, so each input counts
  // that prompt as already seen.
  static Watch start;
  static PromptTarget target = [] {
    current = &start;
    Options o;
    o.console.capture = false;
    // Every det tick count at its least: a benchmark's burst then costs a
    // tenth of the guest instructions (3 million for the default burst, not
    // 30), and a quarter of a grown corpus runs benchmarks. The default
    // timings are the kernel target's and the suites'.
    o.det.interval = o.det.irq_interval = 1;
    o.det.latency = o.det.wake = o.det.jitter = 1;
    o.answer = [](Machine& m, const Call& c, int64_t& ret) { return observe(*current, m, c, ret); };
    return PromptTarget(std::move(o));
  }();
  if (start.prompts != 1 || !start.last_was_prompt || !start.bad.empty()) fail("the start-up wrote no single prompt");

  Watch w = start;
  current = &w;
  Machine& m = target.start(parse(data, size), kBase + kPerLine * (size / 8 + 1));
  const RunResult r = m.run();
  if (r.stop != Stop::kInputEnded && r.stop != Stop::kPowerOff)
    fail(std::string("run ended by ") + stop_name(r.stop) + ": " + r.message);
  if (!w.bad.empty()) fail(w.bad);
  // After the banner's prompt, one prompt per line read; a shutdown line
  // powers off before its prompt, and a run that ran out of input ends
  // with the shell waiting at a prompt.
  const uint64_t want = r.stop == Stop::kPowerOff ? w.lines : w.lines + 1;
  if (w.prompts != want)
    fail(std::to_string(w.lines) + " lines read but " + std::to_string(w.prompts) + " prompts written");
  if (r.stop == Stop::kInputEnded && !w.last_was_prompt) fail("input ended but the last write was no prompt");
  target.finish();
  return 0;
}
