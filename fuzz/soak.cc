// vexo-soak: a million command lines through one run of the model. Every
// command of the shell, failures included, in a seeded mix, is fed to
// vexo-sim's standard input through a pipe as the model consumes it, while
// its standard output is counted: one prompt per line, one marker per probe
// and benchmark, one pager prompt per answer given. At every interval the
// model's resident memory (VmRSS) and open descriptors are sampled; after
// the first sample (the warm-up) neither may grow beyond a small tolerance.
//
//   vexo-soak SIM ELF [--lines N] [--every K] [--seed S]
//
// N from 2 (default 1,000,000), K from 1 to N/2 (default N/10, at least 1).
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <dirent.h>
#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <string_view>
#include <vector>

#include "testing/rng.h"
#include "testing/tree.h"

namespace {

// Resident memory may move by allocator noise after the warm-up, never by
// a leak: 1,000,000 lines would leak far more than this.
constexpr long kRssToleranceKb = 4096;
// A hang shows as the model's budget running out: no line of the mix
// retires more than a few hundred thousand guest instructions.
constexpr uint64_t kInsnsPerLine = 2'000'000;
// How long the model may stay silent while it owes output; a healthy one
// answers a line in well under a millisecond.
constexpr int kSilenceMs = 60'000;

// What the output must hold, counted as the lines are generated.
struct Expect {
  uint64_t lines = 0;
  uint64_t hashes = 0;  // "# " besides the prompts: the motd holds one
  uint64_t pager = 0;
  uint64_t mem_ok = 0, iso_ok = 0, bench = 0, unknown = 0, truncated = 0, burst_usage = 0, mode_usage = 0;
};

// The patterns counted in the output stream; order as in Counts.
const std::string_view kPatterns[] = {
    "# ",
    "--More-- (Enter/q) ",
    "VEXO_ABI_MEM_PREFAULT_PIN_OK bytes=256\n",
    "VEXO_ABI_ISO_CONTRACT_OK cpus=4 control_cpu=0 isolated_cpu=2\n",
    "VEXO_DET_BENCH mode=",
    "unknown command\n",
    "cat: truncated random stream at 512 bytes\n",
    "detbench: burst must be positive integer\n",
    "detbench: mode baseline|det\n",
    "_FAIL stage=",
};
constexpr size_t kNumPatterns = std::size(kPatterns);
constexpr size_t kCarry = 64;  // longer than any pattern

// Set by SIGINT (Ctrl-C): the run stops at the next wait, the model is
// reaped and the host tree removed, and the tool ends with status 130.
volatile sig_atomic_t g_interrupted = 0;
void on_sigint(int) { g_interrupted = 1; }

using vexo::test::Rng;

// Appends one command line (and the pager's answers it needs) to `out`.
void generate(Rng& rng, std::string& out, Expect& e) {
  static const char* const kFixed[] = {"help",
                                       "uname",
                                       "uname -a",
                                       "pwd",
                                       "clear",
                                       "detstat",
                                       "detreset",
                                       "detburst",
                                       "detmode baseline",
                                       "detmode det",
                                       "detmode deterministic",
                                       "detmode",
                                       "detmode DET",
                                       "ls",
                                       "ls /",
                                       "ls -a /",
                                       "ls -A /home/user",
                                       "ls -la /etc",
                                       "ls -lh /etc",
                                       "ls -l /etc/motd",
                                       "ls /missing",
                                       "ls /etc /home",
                                       "ls -- -l",
                                       "ls -lA /etc/updir",
                                       "cat /etc/bin.dat",
                                       "cat /missing",
                                       "cat",
                                       "cat /etc",
                                       "cat /etc/empty",
                                       "cat /etc/escape",
                                       "cat /etc/loop",
                                       "less /missing",
                                       "less",
                                       "less /etc/empty",
                                       "cd /tmp",
                                       "cd /",
                                       "cd",
                                       "cd /missing",
                                       "cd /etc/motd",
                                       "cd ..",
                                       "cd /home/user",
                                       "mkdir",
                                       "mkdir /missing/x",
                                       "mkdir /etc/motd",
                                       "",
                                       "   ",
                                       "\t"};
  const size_t pick = rng.below(100);
  std::string line;
  if (pick < 40) {
    line = kFixed[rng.below(std::size(kFixed))];
  } else if (pick < 46) {
    static const char* const kUnknown[] = {"foo", "HELP", "lsx", "cat/etc/motd", "shutdown-now", "abimem2", "x y z"};
    line = kUnknown[rng.below(std::size(kUnknown))];
    ++e.unknown;
  } else if (pick < 52) {
    line = rng.below(2) ? "cat /etc/motd" : "cat /etc/link";  // the link names motd
    ++e.hashes;
  } else if (pick < 55) {
    line = rng.below(2) ? "cat /dev/random" : "cat /dev/urandom";
    ++e.truncated;
  } else if (pick < 63) {
    // The long file pages twice (after its 20th and 40th line feeds), the
    // one of 20 lines once; a q or Q answer ends the pager at once.
    const bool long_file = rng.below(2);
    line = long_file ? "less /etc/long" : "less /etc/twenty";
    static const char* const kAnswers[] = {"", " ", "x", "yes", "q", "Q"};
    for (int i = 0; i < (long_file ? 2 : 1); ++i) {
      const char* a = kAnswers[rng.below(std::size(kAnswers))];
      line += "\n";
      line += a;
      ++e.pager;
      if (*a == 'q' || *a == 'Q') break;
    }
  } else if (pick < 66) {
    line = "less /etc/motd";
    ++e.hashes;
  } else if (pick < 71) {
    // Thirty-two names: each made once, refused as existing after.
    line = "mkdir /tmp/d" + std::to_string(rng.below(32));
  } else if (pick < 79) {
    static const char* const kBench[] = {"detbench det 8", "detbench baseline 16", "detbench det 32",
                                         "detbench deterministic 4", "detbench baseline 1"};
    line = kBench[rng.below(std::size(kBench))];
    ++e.bench;
  } else if (pick < 82) {
    static const char* const kBad[] = {"detbench det 0", "detbench det 12a", "detbench baseline -1"};
    line = kBad[rng.below(std::size(kBad))];
    ++e.burst_usage;
  } else if (pick < 84) {
    line = "detbench fast 8";
    ++e.mode_usage;
  } else if (pick < 92) {
    line = "abimem";
    ++e.mem_ok;
  } else {
    line = "abiiso";
    ++e.iso_ok;
  }
  out += line;
  out += '\n';
  ++e.lines;
}

struct Sample {
  uint64_t lines;
  long rss_kb;
  int fds;
};

// A number of /proc/PID/status ("VmRSS:", "Threads:"); -1 when unread.
long status_field(pid_t pid, const char* name) {
  std::ifstream f("/proc/" + std::to_string(pid) + "/status");
  std::string key;
  while (f >> key) {
    if (key == name) {
      long v = -1;
      f >> v;
      return v;
    }
    f.ignore(1 << 20, '\n');
  }
  return -1;
}

long vm_rss_kb(pid_t pid) { return status_field(pid, "VmRSS:"); }

// Waits, for at most kSilenceMs, until the model runs on one thread: the
// default engine builds dynarmic on a second one (some 80 MB) while the
// guest starts on Unicorn, and the warm-up sample must come after that, or
// a short soak would find the build's memory between two samples.
bool wait_single_threaded(pid_t pid) {
  for (int ms = 0; ms < kSilenceMs; ++ms) {
    if (status_field(pid, "Threads:") == 1) return true;
    usleep(1000);
  }
  return false;
}

int fd_count(pid_t pid) {
  int n = 0;
  if (DIR* d = opendir(("/proc/" + std::to_string(pid) + "/fd").c_str())) {
    while (dirent* e = readdir(d))
      if (e->d_name[0] != '.') ++n;
    closedir(d);
  }
  return n;
}

// The most lines a run takes: their instruction budget (kInsnsPerLine a
// line) stays inside 64 bits.
constexpr uint64_t kMaxLines = 1'000'000'000'000;

int usage() {
  std::fprintf(stderr,
               "usage: vexo-soak SIM ELF [--lines N] [--every K] [--seed S]: N from 2 to 10^12 (default 1000000), "
               "K from 1 to N/2 (default N/10, at least 1), S any 64-bit number (default 1)\n");
  return 2;
}

// A decimal count from `lo` to `hi`, nothing before or after it.
bool parse_count(const char* text, uint64_t lo, uint64_t hi, uint64_t& out) {
  const char* end = text + std::strlen(text);
  uint64_t v = 0;
  const auto r = std::from_chars(text, end, v);
  if (text == end || r.ec != std::errc() || r.ptr != end || v < lo || v > hi) return false;
  out = v;
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) return usage();
  const std::string sim = argv[1], elf = argv[2];
  // Samples come every K lines; the first is the warm-up that the later
  // ones are compared with, so a run needs two: K at most N/2.
  uint64_t total = 1'000'000, every = 0, seed = 1;
  for (int i = 3; i < argc; i += 2) {
    const std::string k = argv[i];
    if (i + 1 == argc) return usage();
    bool ok = false;
    if (k == "--lines")
      ok = parse_count(argv[i + 1], 2, kMaxLines, total);
    else if (k == "--every")
      ok = parse_count(argv[i + 1], 1, kMaxLines, every);
    else if (k == "--seed")
      ok = parse_count(argv[i + 1], 0, UINT64_MAX, seed);
    if (!ok) return usage();
  }
  if (every == 0) every = std::max<uint64_t>(1, total / 10);
  if (every > total / 2) return usage();

  vexo::test::FuzzTree tree;
  int in[2], out[2];
  if (pipe(in) != 0 || pipe(out) != 0) {
    std::perror("vexo-soak: pipe");
    return 1;
  }
  const std::string budget = std::to_string(total * kInsnsPerLine);
  const pid_t pid = fork();
  if (pid == 0) {
    dup2(in[0], 0);
    dup2(out[1], 1);
    close(in[0]);
    close(in[1]);
    close(out[0]);
    close(out[1]);
    execl(sim.c_str(), sim.c_str(), "--root", tree.root().c_str(), "--max-insns", budget.c_str(), elf.c_str(),
          static_cast<char*>(nullptr));
    std::perror("vexo-soak: exec");
    _exit(127);
  }
  close(in[0]);
  close(out[1]);
  signal(SIGPIPE, SIG_IGN);
  // No SA_RESTART: the signal ends the poll below with EINTR.
  struct sigaction sa = {};
  sa.sa_handler = on_sigint;
  sigemptyset(&sa.sa_mask);
  sigaction(SIGINT, &sa, nullptr);
  fcntl(in[1], F_SETFL, O_NONBLOCK);

  Rng rng(seed);
  Expect want;
  std::string pending;  // generated input not yet taken by the pipe
  size_t pending_at = 0;
  uint64_t counts[kNumPatterns] = {};
  std::string window;  // the last bytes of the output and what just came
  std::vector<Sample> samples;
  uint64_t next_sample = every;
  int wfd = in[1];
  char buf[1 << 16];
  bool output_open = true;
  bool waited = false, unsettled = false;
  auto take_sample = [&] {
    if (!waited) unsettled = !wait_single_threaded(pid);
    waited = true;
    samples.push_back({next_sample, vm_rss_kb(pid), fd_count(pid)});
    std::printf("soak: %8llu lines  VmRSS %6ld kB  descriptors %d\n", static_cast<unsigned long long>(next_sample),
                samples.back().rss_kb, samples.back().fds);
    std::fflush(stdout);
    next_sample += every;
  };

  while (output_open && !g_interrupted) {
    // Samples are taken at a line boundary with the model idle at its
    // prompt, where the shell holds no descriptor: input stops there until
    // every prompt so far has come out.
    const uint64_t boundary = std::min(next_sample, total);
    if (wfd >= 0 && pending_at == pending.size()) {
      pending.clear();
      pending_at = 0;
      while (pending.size() < 16384 && want.lines < boundary) generate(rng, pending, want);
      if (pending.empty() && want.lines == total && counts[0] == want.lines + 1 + want.hashes) {
        if (want.lines == next_sample) take_sample();
        close(wfd);  // end of input: the shell's next wait powers the model off
        wfd = -1;
      } else if (pending.empty() && want.lines == next_sample && counts[0] == want.lines + 1 + want.hashes) {
        take_sample();
        continue;
      }
    }
    // Nothing to write while waiting at a boundary: only read.
    const bool writing = wfd >= 0 && pending_at < pending.size();
    pollfd p[2] = {{out[0], POLLIN, 0}, {wfd, POLLOUT, 0}};
    // At a boundary the model owes prompts for lines it already has; one
    // that stays silent lost a prompt (or hangs) and would wait for ever.
    const int ready = poll(p, writing ? 2 : 1, writing ? -1 : kSilenceMs);
    if (ready < 0) {
      if (errno == EINTR) continue;
      std::perror("vexo-soak: poll");
      return 1;
    }
    if (ready == 0) {
      std::printf("soak: FAIL the model went silent after line %llu with %llu prompts of %llu\n",
                  static_cast<unsigned long long>(want.lines), static_cast<unsigned long long>(counts[0]),
                  static_cast<unsigned long long>(want.lines + 1 + want.hashes));
      kill(pid, SIGKILL);
      waitpid(pid, nullptr, 0);
      return 1;
    }
    if (writing && (p[1].revents & (POLLOUT | POLLERR | POLLHUP))) {
      const ssize_t w = write(wfd, pending.data() + pending_at, pending.size() - pending_at);
      if (w > 0)
        pending_at += static_cast<size_t>(w);
      else if (w < 0 && errno != EAGAIN) {
        close(wfd);  // the model is gone; its status tells why
        wfd = -1;
      }
    }
    if (p[0].revents & (POLLIN | POLLHUP | POLLERR)) {
      const ssize_t n = read(out[0], buf, sizeof buf);
      if (n <= 0) {
        output_open = false;
        continue;
      }
      const size_t old = window.size();
      window.append(buf, static_cast<size_t>(n));
      // Count each match that ends in the new bytes, once.
      for (size_t k = 0; k < kNumPatterns; ++k) {
        const std::string_view pat = kPatterns[k];
        const size_t from = old >= pat.size() - 1 ? old - (pat.size() - 1) : 0;
        for (size_t at = window.find(pat, from); at != std::string::npos; at = window.find(pat, at + pat.size()))
          ++counts[k];
      }
      if (window.size() > kCarry) window.erase(0, window.size() - kCarry);
    }
  }
  int status = 0;
  if (g_interrupted) {
    // Ctrl-C reaches the model too (one process group); a signal sent to
    // this process alone is passed on. What was sampled is printed above.
    kill(pid, SIGINT);
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    std::printf("soak: stopped by SIGINT after %llu of %llu lines\n", static_cast<unsigned long long>(want.lines),
                static_cast<unsigned long long>(total));
    return 130;
  }
  while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }

  std::vector<std::string> faults;
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0)
    faults.push_back("vexo-sim ended with status " +
                     std::to_string(WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status)) +
                     " (3: guest fault, 4: budget, 5: model error)");
  auto check = [&](const char* what, uint64_t got, uint64_t expected) {
    if (got != expected)
      faults.push_back(std::string(what) + ": " + std::to_string(got) + ", expected " + std::to_string(expected));
  };
  if (unsettled)
    faults.push_back("the model still ran a second thread (its engine's build) " + std::to_string(kSilenceMs / 1000) +
                     " s after the warm-up began");
  check("prompts", counts[0], want.lines + 1 + want.hashes);
  check("pager prompts", counts[1], want.pager);
  check("abimem passes", counts[2], want.mem_ok);
  check("abiiso passes", counts[3], want.iso_ok);
  check("benchmark markers", counts[4], want.bench);
  check("unknown commands", counts[5], want.unknown);
  check("truncated random dumps", counts[6], want.truncated);
  check("burst refusals", counts[7], want.burst_usage);
  check("mode refusals", counts[8], want.mode_usage);
  check("probe failures", counts[9], 0);
  if (samples.size() < 2) {
    faults.push_back("fewer than two samples: nothing to compare after the warm-up");
  } else {
    const Sample& base = samples.front();
    for (const Sample& s : samples) {
      if (s.rss_kb < 0 || s.fds < 0) faults.push_back("cannot read /proc of the model");
      if (s.rss_kb > base.rss_kb + kRssToleranceKb)
        faults.push_back("VmRSS grew to " + std::to_string(s.rss_kb) + " kB at line " + std::to_string(s.lines) +
                         " from " + std::to_string(base.rss_kb) + " kB");
      if (s.fds != base.fds)
        faults.push_back("descriptors changed to " + std::to_string(s.fds) + " at line " + std::to_string(s.lines) +
                         " from " + std::to_string(base.fds));
    }
  }
  std::printf("soak: %llu lines, %llu probes, %llu benchmarks, %llu pager answers\n",
              static_cast<unsigned long long>(want.lines), static_cast<unsigned long long>(want.mem_ok + want.iso_ok),
              static_cast<unsigned long long>(want.bench), static_cast<unsigned long long>(want.pager));
  for (const std::string& f : faults) std::printf("soak: FAIL %s\n", f.c_str());
  std::printf("soak: %s\n", faults.empty() ? "passed" : "failed");
  return faults.empty() ? 0 : 1;
}
