// Kernel-result fuzzing: a fixed session of commands runs in the real shell
// while the fuzzer's bytes choose what the kernel answers to each call, any
// answer that the kernel contract allows: counts up to what was asked with
// the bytes stored, well-formed directory batches, filled records, any
// negative error, or the model's own answer. The shell must never fault or
// hang, and each probe and each benchmark must print exactly one of its
// lines, well formed and self-consistent.
//
// Input: consumed call by call; each call takes a selector byte (model,
// error, or a fabricated success) and then what the answer needs. When the
// bytes run out the model answers the rest.
#include <algorithm>
#include <cstring>

#include "fuzz/common.h"
#include "sim/base/errno.h"

namespace {

using namespace vexo;
using namespace vexo::fuzz;

constexpr size_t kMaxInput = 8192;
// The session's detbench bursts are small and every fabricated answer costs
// input bytes; no legitimate run comes near this.
constexpr uint64_t kBudget = 400'000'000;

const char* const kSession[] = {
    "abimem\n",
    "abiiso\n",
    "detbench det 16\n",
    "detbench baseline 8\n",
    "detstat\n",
    "ls -la /\n",
    "ls -l /etc /home/user\n",
    "cat /etc/motd\n",
    "less /etc/long\n",
    "pwd\n",
    "uname\n",
    "cd /tmp\n",
    "mkdir /tmp/k\n",
    "mkdir k2\n",
    "pwd\n",
    "cd\n",
    "ls -lh\n",
    "detbench det 1\n",
    "abimem\n",
    "abiiso\n",
};
constexpr size_t kLines = std::size(kSession);

uint64_t num(const char* name) { return call_by_name(name)->num; }
const uint64_t kRead = num("read"), kWrite = num("write"), kOpenat = num("openat"), kNewfstatat = num("newfstatat"),
               kGetdents = num("getdents64"), kUname = num("uname"), kGetcwd = num("getcwd"), kMmap = num("mmap"),
               kDetRead = num("det_read"), kDetStats = num("det_stats"), kCpuGet = num("cpu_partition_get");
constexpr uint64_t kLineRead = 127;

constexpr int64_t kErrors[] = {-1,  -2,  -4,  -5,  -9,  -12, -13, -14, -17, -20,  -21,
                               -22, -24, -27, -30, -34, -36, -38, -76, -77, -121, -4095};
// Successes of calls whose result the shell only judges by sign.
constexpr int64_t kSuccesses[] = {0, 1, 2, 3, 31, 64, 1024, 0x7fffffff};

struct Session {
  Bytes in;
  std::vector<size_t> line_at;  // output offset where each line was read
  std::string bad;
};

int64_t error(Bytes& b) { return kErrors[b.u8() % std::size(kErrors)]; }

// n bytes of input, filled up when the input ends with a text of short
// lines, so that a pager still has line feeds to count.
std::string fill(Bytes& b, size_t n) {
  std::string s = b.take(n);
  while (s.size() < n) s += "ab\n"[s.size() % 3];
  return s;
}

bool store(Machine& m, uint64_t addr, const std::string& s) { return m.mem().write(addr, s.data(), s.size()); }

// A batch of whole directory records within `count` bytes: each has a
// non-zero record length that holds its NUL-terminated name.
std::string dirent_batch(Bytes& b, uint64_t count) {
  std::string batch;
  const int records = b.u8() % 8 + 1;
  for (int i = 0; i < records; ++i) {
    std::string name = fill(b, b.u8() % 64);
    std::replace(name.begin(), name.end(), '\0', '.');
    const size_t reclen = 19 + name.size() + 1 + b.u8() % 8;
    if (batch.size() + reclen > count) break;
    std::string rec = fill(b, 16);
    rec += static_cast<char>(reclen & 0xff);
    rec += static_cast<char>(reclen >> 8);
    rec += static_cast<char>(b.u8());
    rec += name;
    rec += '\0';
    rec += fill(b, reclen - rec.size());
    batch += rec;
  }
  return batch;
}

// det_event records: kind 2 most of the time, timestamps from the input.
std::string det_records(Bytes& b, uint64_t n) {
  std::string out;
  for (uint64_t i = 0; i < n; ++i) {
    std::string r = fill(b, 32);
    if (b.u8() & 1) {
      r[20] = 2;
      r[21] = 0;
    }
    out += r;
  }
  return out;
}

bool answer(Session& s, Machine& m, const Call& c, int64_t& ret) {
  Bytes& b = s.in;
  if (c.num == kWrite) {
    if (c.x[0] != 1 && s.bad.empty()) s.bad = "write to descriptor " + std::to_string(c.x[0]);
    return false;  // the console writes, so that the output can be judged
  }
  if (c.num == kRead && c.x[0] == 0) {
    if (c.x[2] == kLineRead) {
      // The command loop: a failed or empty read first, at times; the line
      // itself always comes from the session, so that it runs in order.
      if (const uint8_t k = b.u8() % 8; k == 1) {
        ret = error(b);
        return true;
      } else if (k == 2) {
        ret = 0;
        return true;
      }
      const size_t at = m.console().output().size();
      ret = m.console().read(GuestAddr(c.x[1]), c.x[2]);
      if (ret > 0) s.line_at.push_back(at);
      return true;
    }
    // The pager's answer never comes from the session: past the input the
    // answer is q.
    if (b.empty()) {
      ret = store(m, c.x[1], "q") ? 1 : err::kFault;
      return true;
    }
    switch (b.u8() % 4) {
      case 0:
        ret = error(b);
        return true;
      case 1:
        ret = 0;
        return true;
      default: {
        const std::string a = fill(b, b.u8() % (c.x[2] + 1));
        ret = store(m, c.x[1], a) ? static_cast<int64_t>(a.size()) : err::kFault;
        return true;
      }
    }
  }
  if (b.empty()) return false;
  const uint8_t sel = b.u8() % 4;
  if (sel == 0) return false;
  if (sel == 1) {
    ret = error(b);
    return true;
  }
  // A fabricated success, as the contract describes it.
  if (c.num == kRead) {
    const std::string d = fill(b, b.u16() % (c.x[2] + 1));
    if (!store(m, c.x[1], d)) return false;
    ret = static_cast<int64_t>(d.size());
  } else if (c.num == kOpenat || c.num == kMmap) {
    // A descriptor or a mapping is the model's to make; 0 is no mapping.
    if (c.num == kOpenat) return false;
    ret = 0;
  } else if (c.num == kNewfstatat) {
    if (!store(m, c.x[2], fill(b, 144))) return false;
    ret = 0;
  } else if (c.num == kGetdents) {
    const std::string batch = dirent_batch(b, std::min<uint64_t>(c.x[2], 1024));
    if (!store(m, c.x[1], batch)) return false;
    ret = static_cast<int64_t>(batch.size());
  } else if (c.num == kUname) {
    std::string rec = fill(b, 390);
    rec[b.u8() % 65] = '\0';
    if (!store(m, c.x[0], rec)) return false;
    ret = 0;
  } else if (c.num == kGetcwd) {
    std::string path = fill(b, b.u8() % 128);
    std::replace(path.begin(), path.end(), '\0', '/');
    if (!store(m, c.x[0], path + '\0')) return false;
    const int64_t results[] = {1, static_cast<int64_t>(path.size() + 1), int64_t{1} << 40, INT64_MAX};
    ret = results[b.u8() % 4];
  } else if (c.num == kDetStats) {
    if (!store(m, c.x[0], fill(b, 240))) return false;
    ret = 0;
  } else if (c.num == kDetRead) {
    const uint64_t n = b.u8() % (uint64_t{c.u32(1)} + 1);
    if (!store(m, c.x[0], det_records(b, n))) return false;
    ret = static_cast<int64_t>(n);
  } else if (c.num == kCpuGet) {
    if (!store(m, c.x[1], std::string(1, static_cast<char>(b.u8())))) return false;
    ret = kSuccesses[b.u8() % std::size(kSuccesses)];
  } else {
    ret = kSuccesses[b.u8() % std::size(kSuccesses)];
  }
  return true;
}

const char* const kMemStages[] = {"mmap", "prefault", "det_read_unpinned_expected_eagain", "pin", "munmap"};
const char* const kIsoStages[] = {"cpu_discover", "sched_set_control_expected_exdev", "cpu_partition_prepare",
                                  "cpu_partition_expected_ebusy", "cpu_partition_restore"};

// The fail lines a probe may print, one pattern per stage, made once.
std::vector<std::string> fail_lines(const char* prefix, const char* const (&stages)[5]) {
  std::vector<std::string> out;
  for (const char* st : stages) out.push_back(std::string(prefix) + st + " ret={d}\n");
  return out;
}
const std::vector<std::string> kMemFails = fail_lines("VEXO_ABI_MEM_PREFAULT_PIN_FAIL stage=", kMemStages);
const std::vector<std::string> kIsoFails = fail_lines("VEXO_ABI_ISO_CONTRACT_FAIL stage=", kIsoStages);

bool is_fail_line(std::string_view body, const std::vector<std::string>& patterns) {
  for (const std::string& p : patterns)
    if (matches(body, p)) return true;
  return false;
}

// What one probe or benchmark line of the session printed before its
// prompt; empty when it is one of the lines its command may print.
std::string judge(std::string_view line, std::string_view body) {
  if (line == "abimem\n") {
    if (body == "VEXO_ABI_MEM_PREFAULT_PIN_OK bytes=256\n" || is_fail_line(body, kMemFails)) return {};
    return "abimem printed something else";
  }
  if (line == "abiiso\n") {
    if (is_fail_line(body, kIsoFails)) return {};
    if (!matches(body, "VEXO_ABI_ISO_CONTRACT_OK cpus={u} control_cpu={d} isolated_cpu={d}\n"))
      return "abiiso printed something else";
    const auto v = values_of(body);
    if (v[0] < 1 || v[0] > 16 || v[1] < -1 || v[1] >= v[0] || v[2] < -1 || v[2] >= v[0] || v[1] == v[2])
      return "abiiso's CPUs are inconsistent";
    return {};
  }
  if (line.rfind("detbench", 0) == 0) {
    const bool det = line.find("baseline") == std::string_view::npos;
    const int64_t burst = std::stoll(std::string(line.substr(line.rfind(' ') + 1)));
    if (body == "detbench: prefault events failed\n" || body == "detbench: pin events failed\n" ||
        body == "detbench: burst failed\n" || matches(body, "detbench read failed: -{u}\n"))
      return {};
    static const std::string kFields =
        " samples={u} burst={u} drop={u} p99={u} p999={u} p9999={u} p99999={u} max={u}\n";
    static const std::string kDet = "VEXO_DET_BENCH mode=det" + kFields,
                             kBaseline = "VEXO_DET_BENCH mode=baseline" + kFields;
    if (!matches(body, det ? kDet : kBaseline)) return "detbench printed something else";
    std::vector<uint64_t> v;
    for (int64_t x : values_of(body.substr(body.find(' ', 20)))) v.push_back(static_cast<uint64_t>(x));
    const uint64_t samples = v[0], b = v[1], drop = v[2];
    if (b != static_cast<uint64_t>(burst) || samples > b || samples + drop != b)
      return "detbench's counts are inconsistent";
    if (!(v[3] <= v[4] && v[4] <= v[5] && v[5] <= v[6] && v[6] <= v[7]))
      return "detbench's percentiles are out of order";
    if (samples == 0 && v[7] != 0) return "detbench has a maximum without samples";
    return {};
  }
  return {};
}

// The session being run (the start-up's, with no bytes, while the machine
// is built: the model answers it).
Session* current = nullptr;

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > kMaxInput) return 0;
  // One machine, put back at the first prompt for every input: the calls
  // before it are the banner's writes, which the input never answers.
  static Session start{Bytes(nullptr, 0), {}, {}};
  static PromptTarget target = [] {
    current = &start;
    Options o;
    o.console.capture = true;
    o.answer = [](Machine& m, const Call& c, int64_t& ret) { return answer(*current, m, c, ret); };
    return PromptTarget(std::move(o));
  }();
  if (!start.bad.empty()) fail("start-up: " + start.bad);

  Session s{Bytes(data, size), {}, {}};
  current = &s;
  std::vector<InputChunk> lines;
  for (const char* line : kSession) lines.push_back(InputChunk::data(line));
  Machine& m = target.start(std::move(lines), kBudget);
  const RunResult r = m.run();
  const std::string& out = m.console().output();
  if (r.stop != Stop::kInputEnded) fail(std::string("run ended by ") + stop_name(r.stop) + ": " + r.message);
  if (!s.bad.empty()) fail(s.bad);
  if (s.line_at.size() != kLines)
    fail("the session's " + std::to_string(kLines) + " lines were read " + std::to_string(s.line_at.size()) + " times");
  if (out.compare(0, s.line_at[0], test::kBanner) != 0) fail("start-up output is not the banner");
  for (size_t i = 0; i < kLines; ++i) {
    const size_t from = s.line_at[i], to = i + 1 < kLines ? s.line_at[i + 1] : out.size();
    const std::string_view seg(out.data() + from, to - from);
    if (seg.size() < 2 || seg.substr(seg.size() - 2) != "# ") fail(std::string("no prompt after ") + kSession[i]);
    if (std::string why = judge(kSession[i], seg.substr(0, seg.size() - 2)); !why.empty())
      fail(why + " after " + kSession[i] + ": [" + std::string(seg) + "]");
  }
  target.finish();
  return 0;
}
