// The figures of whole command sessions of the tool: a short session on
// the default engine against Unicorn alone (6e), and sessions of 10 to
// 100,000 commands, plain, recorded and traced, for what a command costs
// and the memory held as a session grows (13a to 13g, the scaling table).
#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <tuple>

#include "bench/figures.h"
#include "bench/process.h"

namespace vexo::bench {

namespace {

// One cycle of command lines on the demo tree: moving about and listing,
// reading files (the pager for two pages), a directory made each cycle,
// the det pipeline's counters, modes and a burst, the contract probes, a
// typo. The benchmark detbench is not in it: its 4,096 events make one
// line cost as much as a few hundred others (figure 11c's note gives its
// record).
const char* const kSessionCycle[kSessionCycleLines] = {
    "help",
    "uname",
    "ls /",
    "cd /home/guest",
    "pwd",
    "ls -l",
    "cat notes.txt",
    "cd /etc",
    "ls -la",
    "cat motd",
    "cd /",
    "mkdir /tmp/d",
    "ls /tmp",
    "detstat",
    "detmode det",
    "detburst",
    "detstat",
    "detreset",
    "detmode baseline",
    "cat /home/guest/readme",
    "ls -lh /usr/share/doc",
    "less /usr/share/doc/README",
    "echo hello",
    "abimem",
    "abiiso",
};

}  // namespace

std::string session_input(size_t lines, bool nested) {
  std::string input;
  for (size_t i = 0; i < lines; ++i) {
    const std::string line = kSessionCycle[i % kSessionCycleLines];
    if (line != "mkdir /tmp/d")
      input += line;
    else if (!nested)
      input += line + std::to_string(i);
    else
      input += i < kSessionCycleLines ? "mkdir /tmp/s" : "mkdir /tmp/s/d" + std::to_string(i);
    input += '\n';
    // The pager's answers: on to the second page, then quit.
    if (line.compare(0, 5, "less ") == 0) input += "\nq\n";
  }
  return input + "shutdown\n";
}

std::optional<SessionRun> run_session(const std::vector<std::string>& argv, const std::string& input, int cpu,
                                      bool peak, std::string& why) {
  std::vector<std::string> words;
  if (peak) {
    const std::string helper = rss_helper(why);
    if (helper.empty()) return std::nullopt;
    words.push_back(helper);
  }
  words.insert(words.end(), argv.begin(), argv.end());
  const double t0 = now_s();
  Child c = spawn(words, true, true, {}, {}, 0, peak, cpu);
  if (c.pid < 0) {
    why = "cannot start " + words[0];
    return std::nullopt;
  }
  // The input can be larger than a pipe holds: written as the child takes
  // it, while its output is drained, so that neither side waits on the
  // other.
  fcntl(c.in, F_SETFL, fcntl(c.in, F_GETFL) | O_NONBLOCK);
  std::string_view in = input;
  bool wrote_all = true;
  auto close_in = [&c] {
    close(c.in);
    c.in = -1;
  };
  if (in.empty()) close_in();
  SessionRun s;
  char prev = 0;
  std::string report;
  static char buf[1 << 16];
  while (c.out >= 0 || c.err >= 0) {
    pollfd fds[3];
    nfds_t n = 0;
    for (int fd : {c.in, c.out, c.err})
      if (fd >= 0) fds[n++] = {fd, static_cast<short>(fd == c.in ? POLLOUT : POLLIN), 0};
    if (poll(fds, n, -1) < 0) {
      if (retry_call()) continue;
      break;
    }
    for (nfds_t i = 0; i < n; ++i) {
      if (fds[i].revents == 0) continue;
      const int fd = fds[i].fd;
      if (fd == c.in) {
        const ssize_t w = write(fd, in.data(), std::min<size_t>(in.size(), sizeof buf));
        if (w < 0 && (errno == EAGAIN || errno == EINTR)) continue;
        if (w <= 0) {
          wrote_all = false;  // the child closed its input before reading it all
          close_in();
          continue;
        }
        in.remove_prefix(static_cast<size_t>(w));
        if (in.empty()) close_in();
        continue;
      }
      const ssize_t r = read(fd, buf, sizeof buf);
      if (r < 0 && errno == EINTR) {
        retry_call();
        continue;
      }
      if (r <= 0) {
        close(fd);
        (fd == c.out ? c.out : c.err) = -1;
        continue;
      }
      if (fd == c.err) {
        if (report.size() < 256) report.append(buf, static_cast<size_t>(r));
        continue;
      }
      for (ssize_t k = 0; k < r; ++k) {
        s.prompts += prev == '#' && buf[k] == ' ';
        prev = buf[k];
      }
    }
  }
  if (c.in >= 0) {
    wrote_all = false;
    close_in();
  }
  const int status = wait_child(c.pid);
  s.seconds = now_s() - t0;
  check_interrupt();
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0 || !wrote_all) {
    why = argv[0] + " " + argv.back() + (wrote_all ? "" : " did not read all its input and") +
          " did not exit with status 0" + (peak ? " (under vexo-bench-rss)" : "");
    return std::nullopt;
  }
  if (peak) {
    char* end = nullptr;
    s.peak_kib = std::strtol(report.c_str(), &end, 10);
    if (end == report.c_str() || s.peak_kib <= 0) {
      why = "vexo-bench-rss gave no peak: \"" + report + "\"";
      return std::nullopt;
    }
  }
  return s;
}

namespace {

// A session that did not show a prompt for each of its lines ended
// somewhere else than its `shutdown`.
bool ended_right(const SessionRun& r, size_t lines, const std::string& what, std::string& why) {
  if (r.prompts >= lines + 1) return true;
  why = what + " showed " + std::to_string(r.prompts) + " prompts, not the " + std::to_string(lines + 1) +
        " of its lines";
  return false;
}

std::string cpu_text(int cpu) { return "pinned to CPU " + std::to_string(cpu) + " (taskset, the driver's choice)"; }

}  // namespace

void fig_session_engines(const std::string& sim, const std::string& shell, int runs, std::vector<Figure>& figs) {
  Figure f{"6e", "model_100_command_session_1cpu_ms", "model: 100-command session, 1 CPU, vs unicorn", "ms"};
  f.op = GoalOp::kAtMost;
  f.goal = 1.0;
  f.goal_on_ratio = true;
  f.anchor_what = "the same session on `vexo-sim --engine unicorn`, the same input, the same CPU, alternated";
  constexpr size_t kLines = 100;
  const int cpu = bench_cpu();
  const int pairs = quick() ? 1 : std::max(runs, 21);
  const std::string input = session_input(kLines);
  std::vector<double> tiered, unicorn;
  std::string why;
  if (cpu < 0) why = "the driver's CPU affinity cannot be read";
  for (int i = 0; i < pairs && why.empty(); ++i) {
    check_interrupt();
    auto a = run_session({sim, shell}, input, cpu, false, why);
    if (!a || !ended_right(*a, kLines, "the default engine's session", why)) break;
    auto b = run_session({sim, "--engine", "unicorn", shell}, input, cpu, false, why);
    if (!b || !ended_right(*b, kLines, "the unicorn session", why)) break;
    tiered.push_back(a->seconds * 1e3);
    unicorn.push_back(b->seconds * 1e3);
  }
  if (!why.empty()) {
    f.note = "not measured: " + why;
  } else {
    f.value = median(tiered);
    f.anchor = median(unicorn);
    f.ratio = *f.value / *f.anchor;
    f.note = "median of " + std::to_string(pairs) +
             " pairs alternated run by run, each fork to exit of `vexo-sim sh.elf` (the default engine) and of "
             "`vexo-sim --engine unicorn sh.elf`, " +
             cpu_text(cpu) + ", given the same " + std::to_string(kLines) +
             " command lines of figure 11c's cycle and then shutdown, written as the child reads, its output "
             "drained; the demo tree's making and removing included";
  }
  figs.push_back(f);
}

namespace {

struct Mode {
  const char* name;    // in the figures' keys
  const char* option;  // the tool's option, or nullptr
  const char* file;    // its file, in the work directory
};
constexpr Mode kModes[] = {
    {"plain", nullptr, nullptr}, {"record", "--record", "session.rec"}, {"trace", "--trace", "session.trace"}};

// The medians of one (mode, commands) cell.
struct Cell {
  std::vector<double> seconds, peak_kib;
  double file_bytes = 0;
  double wall_ms() const { return median(seconds) * 1e3; }
  double peak() const { return median(peak_kib); }
};

// Repetitions of a session of `n` commands: a long session averages over
// its own length already, and one of 100,000 takes seconds (tens on
// Unicorn), so the big ones run fewer times.
int repetitions(size_t n) {
  if (quick()) return 1;
  if (n >= 100'000) return 1;
  if (n >= 10'000) return 3;
  return 9;
}

std::string mib(double kib) { return number(kib / 1024) + " MiB"; }
std::string size_text(double bytes) { return bytes < 1 << 20 ? number(bytes / 1024) + " KiB" : mib(bytes / 1024); }

}  // namespace

void fig_scaling(const std::string& sim, const std::string& shell, std::vector<Figure>& figs) {
  Figure rss10k{"13a", "model_10000_command_session_peak_rss_kib", "model: peak RSS of a 10,000-command session",
                "KiB"};
  rss10k.op = GoalOp::kAtMost;
  rss10k.goal = 40 * 1024;
  // Flat: from each length to the next, ten times longer, the per-command
  // cost and the peak memory rise by a quarter at the most; the worst step
  // is judged. A cost or a memory that grows with the session's length
  // rises at every step (in proportion, ten times); a fall is start-up
  // spread over more commands, or the default engine's move to dynarmic
  // (about the 519th command today), and is no rise.
  constexpr double kFlat = 1.25;
  std::vector<Figure> cost, peak;
  for (const Mode& m : kModes) {
    const std::string opt = m.option ? m.option : "plain";
    Figure c{"", std::string("scaling_per_command_us_worst_10x_rise_") + m.name,
             "scaling: per-command cost rise, " + opt, "us"};
    Figure p{"", std::string("scaling_peak_rss_kib_worst_10x_rise_") + m.name, "scaling: peak RSS rise, " + opt, "KiB"};
    for (Figure* g : {&c, &p}) {
      g->op = GoalOp::kAtMost;
      g->goal = kFlat;
      g->goal_on_ratio = true;
    }
    c.anchor_what = "the per-command cost of the same session a tenth as long (the step the note names)";
    p.anchor_what = "the peak RSS of the same session a tenth as long (the step the note names)";
    cost.push_back(c);
    peak.push_back(p);
  }
  const char* ids[] = {"13b", "13c", "13d", "13e", "13f", "13g"};
  for (size_t i = 0; i < 3; ++i) {
    cost[i].id = ids[i];
    peak[i].id = ids[3 + i];
  }
  auto push_all = [&](const std::string& note) {
    for (Figure* g : {&rss10k, &cost[0], &cost[1], &cost[2], &peak[0], &peak[1], &peak[2]}) {
      if (!note.empty()) g->note = note;
      figs.push_back(*g);
    }
  };

  // Quick mode: up to 100 commands, the steps from 10 to 100 standing for
  // the longer ones. The cost's steps from 100 on: at 10 commands t(N) -
  // t(0) is a few milliseconds, within the wander of t(0). The memory's
  // from 1,000 on: below it a session touches its pages and translations
  // for the first time (the tiered engine's dynarmic among them today), a
  // cost paid once whatever the length, which the table shows.
  const std::vector<size_t> lengths =
      quick() ? std::vector<size_t>{0, 10, 100} : std::vector<size_t>{0, 10, 100, 1000, 10000, 100000};
  const size_t cost_from = quick() ? 10 : 100, peak_from = quick() ? 10 : 1000, rss_at = quick() ? 100 : 10000;
  const int cpu = bench_cpu();
  WorkDir w;
  std::string why;
  if (cpu < 0) why = "the driver's CPU affinity cannot be read";
  if (w.path.empty()) why = "no temporary directory";
  std::map<size_t, std::string> inputs;
  for (size_t n : lengths) inputs[n] = session_input(n, true);
  std::map<std::pair<size_t, size_t>, Cell> cells;  // (mode, commands)
  int most = 0;
  for (size_t n : lengths) most = std::max(most, repetitions(n));
  // Every cell's runs alternated with the others', round by round.
  for (int rep = 0; rep < most && why.empty(); ++rep) {
    for (size_t n : lengths) {
      if (rep >= repetitions(n)) continue;
      for (size_t mi = 0; mi < std::size(kModes) && why.empty(); ++mi) {
        check_interrupt();
        const Mode& m = kModes[mi];
        std::vector<std::string> argv{sim};
        const std::string file = m.file ? w.path + "/" + m.file : "";
        if (m.option) argv.insert(argv.end(), {m.option, file});
        argv.push_back(shell);
        auto r = run_session(argv, inputs[n], cpu, true, why);
        if (!r ||
            !ended_right(*r, n, std::string("a ") + m.name + " session of " + std::to_string(n) + " commands", why))
          break;
        Cell& cell = cells[{mi, n}];
        cell.seconds.push_back(r->seconds);
        cell.peak_kib.push_back(static_cast<double>(r->peak_kib));
        if (m.file) {
          struct stat st;
          if (stat(file.c_str(), &st) != 0) {
            why = std::string(m.option) + " wrote no file";
            break;
          }
          cell.file_bytes = static_cast<double>(st.st_size);
          unlink(file.c_str());
        }
      }
    }
  }
  if (!why.empty()) return push_all("not measured: " + why);

  auto per_command_us = [&](size_t mi, size_t n) {
    return (median(cells[{mi, n}].seconds) - median(cells[{mi, 0}].seconds)) / static_cast<double>(n) * 1e6;
  };
  for (size_t mi = 0; mi < std::size(kModes); ++mi) {
    const Mode& m = kModes[mi];
    std::string series_cost, series_peak;
    // The worst step: (ratio, from, to).
    std::tuple<double, size_t, size_t> worst_cost{-HUGE_VAL, 0, 0}, worst_peak{-HUGE_VAL, 0, 0};
    for (size_t k = 0; k < lengths.size(); ++k) {
      const size_t n = lengths[k];
      const Cell& cell = cells[{mi, n}];
      Figure d{"13", "scaling_" + std::string(m.name) + "_" + std::to_string(n) + "_commands", "scaling cell", "ms"};
      d.detail = true;
      d.value = cell.wall_ms();
      d.texts.push_back({"mode", m.name});
      d.numbers.push_back({"commands", static_cast<double>(n)});
      d.numbers.push_back({"runs", static_cast<double>(cell.seconds.size())});
      d.numbers.push_back({"per_command_us", n ? std::optional<double>(per_command_us(mi, n)) : std::nullopt});
      d.numbers.push_back({"peak_rss_kib", cell.peak()});
      if (m.file) d.numbers.push_back({"file_bytes", cell.file_bytes});
      d.note = "wall time (median, ms) of the session fork to exit";
      figs.push_back(d);
      if (n == 0) continue;
      series_cost += (series_cost.empty() ? "" : ", ") + std::to_string(n) + ": " + number(per_command_us(mi, n));
      series_peak += (series_peak.empty() ? "" : ", ") + std::to_string(n) + ": " + number(cell.peak());
      if (k + 1 == lengths.size()) continue;
      const size_t next = lengths[k + 1];
      if (n >= cost_from)
        worst_cost = std::max(worst_cost, {per_command_us(mi, next) / per_command_us(mi, n), n, next});
      if (n >= peak_from) worst_peak = std::max(worst_peak, {cells[{mi, next}].peak() / cell.peak(), n, next});
    }
    const auto [cost_ratio, cost_lo, cost_hi] = worst_cost;
    const auto [peak_ratio, peak_lo, peak_hi] = worst_peak;
    cost[mi].value = per_command_us(mi, cost_hi);
    cost[mi].anchor = per_command_us(mi, cost_lo);
    cost[mi].ratio = cost_ratio;
    peak[mi].value = cells[{mi, peak_hi}].peak();
    peak[mi].anchor = cells[{mi, peak_lo}].peak();
    peak[mi].ratio = peak_ratio;
    const std::string how = std::string(m.option ? std::string("`vexo-sim ") + m.option + " FILE sh.elf`"
                                                 : std::string("`vexo-sim sh.elf`")) +
                            " on its default engine, " + cpu_text(cpu) +
                            ", under vexo-bench-rss, given N command lines of figure 11c's cycle (each cycle's "
                            "directory made inside /tmp/s, so that `ls /tmp` lists the same each cycle) and shutdown";
    cost[mi].note = how +
                    "; per-command cost (t(N) - t(0)) / N, t(0) the session of shutdown alone (the start-up and the "
                    "end, " +
                    number(cells[{mi, 0}].wall_ms()) +
                    " ms), so that they do not hide in it; in us at N = " + series_cost +
                    "; the worst rise from one N to the next, from N = " + std::to_string(cost_from) +
                    " on: " + std::to_string(cost_lo) + " to " + std::to_string(cost_hi);
    peak[mi].note = how + "; peak RSS (KiB) at N = " + series_peak +
                    "; the worst rise from one N to the next, from N = " + std::to_string(peak_from) +
                    " on: " + std::to_string(peak_lo) + " to " + std::to_string(peak_hi);
    if (m.file) {
      const double top = cells[{mi, lengths.back()}].file_bytes;
      cost[mi].note += "; its file at " + std::to_string(lengths.back()) + " commands " + size_text(top) +
                       " (in a directory under /tmp, removed after each run)";
    }
  }
  rss10k.value = cells[{0, rss_at}].peak();
  rss10k.note = "`vexo-sim sh.elf` on its default engine, " + cpu_text(cpu) + ", under vexo-bench-rss (its wait4 " +
                "ru_maxrss, as 6c), given " + std::to_string(rss_at) +
                " command lines of figure 11c's cycle then shutdown: the median of the scaling group's " +
                std::to_string(cells[{0, rss_at}].peak_kib.size()) + " runs of it" +
                (quick() ? " (quick: 100 commands stand for 10,000)" : "");
  std::string counts;
  for (size_t n : lengths)
    counts += (counts.empty() ? "" : ", ") + std::to_string(repetitions(n)) + " at " + std::to_string(n);
  for (size_t mi = 0; mi < 3; ++mi) {
    cost[mi].note += "; runs of each: " + counts + ", every cell's runs alternated with the others' round by round";
  }
  push_all("");
}

void print_scaling_table(const std::vector<Figure>& figs) {
  // (commands) -> the three modes' cells, from the detail rows.
  std::map<double, std::map<std::string, const Figure*>> rows;
  auto field = [](const Figure& f, const char* key) -> std::optional<double> {
    for (const auto& [k, v] : f.numbers)
      if (k == key) return v;
    return std::nullopt;
  };
  for (const Figure& f : figs) {
    if (!f.detail || f.id != "13") continue;
    for (const auto& [k, v] : f.texts)
      if (k == "mode") rows[field(f, "commands").value_or(-1)][v] = &f;
  }
  if (rows.empty()) return;
  std::printf("\nScaling (figures 13; bench/README.md's table):\n\n");
  std::printf(
      "| commands | plain: wall | per command | peak RSS | --record: wall | per command | peak RSS | record "
      "| --trace: wall | per command | peak RSS | trace |\n");
  std::printf("|---:|---:|---:|---:|---:|---:|---:|---:|---:|---:|---:|---:|\n");
  for (const auto& [n, modes] : rows) {
    std::printf("| %s", n == 0 ? "0 (shutdown alone)" : number(n).c_str());
    for (const char* m : {"plain", "record", "trace"}) {
      auto it = modes.find(m);
      if (it == modes.end()) {
        std::printf(" | - | - | -%s", std::string(m) == "plain" ? "" : " | -");
        continue;
      }
      const Figure& f = *it->second;
      const std::optional<double> per = field(f, "per_command_us"), rss = field(f, "peak_rss_kib"),
                                  bytes = field(f, "file_bytes");
      std::printf(" | %s ms | %s | %s", number(f.value.value_or(0)).c_str(), per ? (number(*per) + " us").c_str() : "-",
                  rss ? mib(*rss).c_str() : "-");
      if (std::string(m) != "plain") std::printf(" | %s", bytes ? size_text(*bytes).c_str() : "-");
    }
    std::printf(" |\n");
  }
}

}  // namespace vexo::bench
