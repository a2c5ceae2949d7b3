// The debugger's and the record's figures (11a to 11e): the guest's speed
// with a debugger attached and with --record, each against the same run
// without, side by side; the size of a long session's record; and how long
// the stub takes to go back. The debugger is the bench's own client
// (bench/rsp_client.h) on the tool's unix socket.
#include <signal.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <filesystem>

#include "bench/figures.h"
#include "bench/process.h"
#include "bench/rsp_client.h"
#include "sim/debug/history.h"
#include "sim/kernel/elf.h"

namespace vexo::bench {

namespace {

// A bench guest's _start (bench/guest/guest.h) at its first byte: the call
// of guest_main, and the instruction after it, which runs once, when
// guest_main returns, just before the exit call.
constexpr uint64_t kCallMain = 0x20000010;
constexpr uint64_t kAfterMain = 0x20000014;
constexpr uint32_t kSxtw = 0x93407c00;  // sxtw x0, w0
// Retired at the call of guest_main's entry: ldr, add, mov, mov, bl.
constexpr uint64_t kInsnsAtMain = 5;
// From kAfterMain to the exit call's trap, the svc included: sxtw, mov, svc.
constexpr uint64_t kInsnsAfterMainToExit = 3;

constexpr double kConnectTimeout = 30;
constexpr double kReplyTimeout = 300;

std::string hex_addr(uint64_t a) {
  char buf[24];
  std::snprintf(buf, sizeof buf, "%llx", static_cast<unsigned long long>(a));
  return buf;
}

// The instructions a bench guest retires in the model, up to and including
// its exit call's svc; nullopt with `why` when it does not exit with 0.
std::optional<uint64_t> guest_insns(const std::vector<uint8_t>& elf, const std::vector<std::string>& argv,
                                    std::string& why) {
  const std::optional<GuestRun> r = run_guest(elf, argv, why);
  return r ? std::optional<uint64_t>(r->insns) : std::nullopt;
}

// `vexo-sim --gdb unix:PATH ARGS...` and the bench's client attached to
// it. A run that is given up is killed (it is our own child).
class DebugRun {
 public:
  ~DebugRun() {
    client_.close();
    if (child_.pid > 0 && child_alive(child_.pid)) {
      ::kill(child_.pid, SIGKILL);
      wait_child(child_.pid);
    }
  }

  bool start(const std::string& sim, const std::string& dir, const std::vector<std::string>& args, std::string& why) {
    static int count = 0;
    const std::string sock = dir + "/gdb-" + std::to_string(++count) + ".sock";
    std::vector<std::string> argv{sim, "--gdb", "unix:" + sock};
    argv.insert(argv.end(), args.begin(), args.end());
    child_ = spawn(argv, false, false);
    if (child_.pid < 0) {
      why = "cannot start " + sim;
      return false;
    }
    if (!client_.connect_unix(sock, kConnectTimeout, why)) return false;
    const std::optional<std::string> features = ask("qSupported:swbreak+;hwbreak+", why);
    if (!features) return false;
    features_ = *features;
    if (features_.find("PacketSize=") == std::string::npos) {
      why = "qSupported answered \"" + features_ + "\"";
      return false;
    }
    return true;
  }

  std::optional<std::string> ask(std::string_view packet, std::string& why) {
    return client_.request(packet, kReplyTimeout, why);
  }

  // `packet` answered with exactly `want`.
  bool expect(std::string_view packet, std::string_view want, std::string& why) {
    const std::optional<std::string> r = ask(packet, why);
    if (!r) return false;
    if (*r != want) {
      why = std::string(packet) + " answered \"" + *r + "\", not \"" + std::string(want) + "\"";
      return false;
    }
    return true;
  }

  // A resume packet answered by a stop: with `swbreak` when `at_break`, a
  // plain trap otherwise, and the pc `pc` when given.
  bool expect_stop(std::string_view packet, bool at_break, std::optional<uint64_t> pc, std::string& why) {
    const std::optional<std::string> r = ask(packet, why);
    if (!r) return false;
    const bool ok = r->compare(0, 3, "T05") == 0 && (r->find("swbreak:") != std::string::npos) == at_break &&
                    r->find("replaylog:") == std::string::npos && (!pc || stop_reply_pc(*r) == pc);
    if (!ok) {
      why = std::string(packet) + " answered \"" + *r + "\"" +
            (pc ? ", not a " + std::string(at_break ? "breakpoint" : "") + " stop at 0x" + hex_addr(*pc) : "");
      return false;
    }
    return true;
  }

  // The 32-bit word at `addr` as the guest sees it.
  std::optional<uint32_t> word(uint64_t addr, std::string& why) {
    const std::optional<std::string> r = ask("m" + hex_addr(addr) + ",4", why);
    if (!r) return std::nullopt;
    std::string bytes;
    if (r->size() != 8 || !debug::from_hex(*r, bytes)) {
      why = "m" + hex_addr(addr) + ",4 answered \"" + *r + "\"";
      return std::nullopt;
    }
    uint32_t w = 0;
    for (int i = 0; i < 4; ++i) w |= static_cast<uint32_t>(static_cast<uint8_t>(bytes[i])) << (8 * i);
    return w;
  }

  // Detaches (the guest runs on to its end) and waits for the tool; true
  // when it exits with status 0.
  bool finish(std::string& why) { return expect("D", "OK", why) && wait_exit(why, " after the debugger left"); }

  // Waits for the tool after the guest's end was reported.
  bool wait_exit(std::string& why, const char* when = "") {
    client_.close();
    const int status = wait_child(child_.pid);
    child_.pid = -1;
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
      why = std::string("vexo-sim --gdb did not exit with status 0") + when;
      return false;
    }
    return true;
  }

  const std::string& features() const { return features_; }

 private:
  Child child_;
  RspClient client_;
  std::string features_;
};

// The entry of guest_main, from the bl at kCallMain, once the instructions
// there are checked to be the ones the figures rely on.
std::optional<uint64_t> guest_main_entry(DebugRun& d, std::string& why) {
  const std::optional<uint32_t> bl = d.word(kCallMain, why);
  const std::optional<uint32_t> after = bl ? d.word(kAfterMain, why) : std::nullopt;
  if (!after) return std::nullopt;
  if ((*bl >> 26) != 0x25 || *after != kSxtw) {
    why = "the guest's _start is not the one bench/guest/guest.h lays out";
    return std::nullopt;
  }
  // imm26, in words, signed.
  const int64_t off = static_cast<int64_t>(static_cast<uint64_t>(*bl & 0x03ffffffu) << 38) >> 36;
  return kCallMain + static_cast<uint64_t>(off);
}

// One run of the guest under `vexo-sim --gdb`, the bench attached as its
// debugger: qSupported, then one continue with no breakpoint, to the
// guest's exit. Fork to exit.
Timer gdb_timer(const std::string& sim, const std::string& dir, const std::string& elf, const std::string& rounds) {
  return [sim, dir, elf, rounds](std::string& why) -> std::optional<double> {
    const double t0 = now_s();
    DebugRun d;
    if (!d.start(sim, dir, {elf, rounds}, why) || !d.expect("vCont;c", "W00", why) || !d.wait_exit(why))
      return std::nullopt;
    return now_s() - t0;
  };
}

}  // namespace

void fig_debug_speed(const std::string& sim, const std::string& sort_path, const std::vector<uint8_t>& sort_img,
                     int runs, std::vector<Figure>& figs) {
  Figure gdb{"11a", "gdb_attached_sort_round_ms", "guest speed, --gdb attached, no breakpoint", "ms/round"};
  Figure rec{"11b", "record_sort_round_ms", "guest speed with --record", "ms/round"};
  gdb.op = rec.op = GoalOp::kAtLeast;
  gdb.goal = 0.9;
  rec.goal = 0.8;
  gdb.goal_on_ratio = rec.goal_on_ratio = true;
  gdb.anchor_what = rec.anchor_what =
      "the same run without the option (vexo-sim sort.vexo.elf K); ratio is speed, anchor time / time";
  WorkDir w;
  std::string why;
  // A round's time, in-process, for enough rounds to make about a second:
  // these are processes, whose start-up varies more than a run in-process
  // does. The first run warms the engine (the tiered engine's dynarmic may
  // still be building) and is not counted.
  const std::optional<double> warm = w.path.empty() ? std::nullopt : time_model(sort_img, {"sort", "1"}, why);
  const std::optional<double> one = warm ? time_model(sort_img, {"sort", "1"}, why) : std::nullopt;
  const std::optional<double> three = one ? time_model(sort_img, {"sort", "3"}, why) : std::nullopt;
  if (!three) {
    gdb.note = rec.note = "not measured: " + (w.path.empty() ? "no temporary directory" : why);
    figs.push_back(gdb);
    figs.push_back(rec);
    return;
  }
  const uint64_t rounds =
      quick() ? 2 : std::clamp<uint64_t>(static_cast<uint64_t>(2.0 / std::max(*three - *one, 1e-3)), 4, 100);
  const std::string k = std::to_string(rounds);
  const std::string record = w.path + "/sort.rec";
  const std::vector<Timer> timers{
      process_timer({sim, sort_path, k}),
      process_timer({sim, sort_path, "1"}),
      gdb_timer(sim, w.path, sort_path, k),
      gdb_timer(sim, w.path, sort_path, "1"),
      process_timer({sim, "--record", record, sort_path, k}),
      process_timer({sim, "--record", record, sort_path, "1"}),
  };
  const std::optional<std::vector<double>> t = interleaved(timers, runs, why);
  if (!t) {
    gdb.note = rec.note = "not measured: " + why;
    figs.push_back(gdb);
    figs.push_back(rec);
    return;
  }
  const double per = 1e3 / static_cast<double>(rounds - 1);
  const double plain = ((*t)[0] - (*t)[1]) * per;
  const std::string how = "median of " + std::to_string(runs) + " interleaved runs of each, processes, (t(" + k +
                          " rounds) - t(1)) / " + std::to_string(rounds - 1) +
                          " so that start-up, translation and the tiered engine's switch cancel; without the option " +
                          number((*t)[0] * 1e3) + " ms for " + k + " rounds on the default engine";
  gdb.value = ((*t)[2] - (*t)[3]) * per;
  gdb.anchor = rec.anchor = plain;
  gdb.ratio = plain / *gdb.value;
  gdb.note =
      "`vexo-sim --gdb unix:PATH sort.vexo.elf K`, the bench's client attached (qSupported, then vCont;c to "
      "the exit's W00), fork to exit; the debugger runs the guest on dynarmic in slices and keeps its "
      "history (default --history-mib, a checkpoint every " +
      number(static_cast<double>(debug::History::kInterval)) + " instructions); " + how + ", with --gdb " +
      number((*t)[2] * 1e3) + " ms";
  rec.value = ((*t)[4] - (*t)[5]) * per;
  rec.ratio = plain / *rec.value;
  rec.note = "`vexo-sim --record FILE sort.vexo.elf K`; " + how + ", with --record " + number((*t)[4] * 1e3) + " ms";
  figs.push_back(gdb);
  figs.push_back(rec);
}

namespace {

constexpr size_t kSessionLines = 1000;
// Quick mode: one cycle.
size_t session_lines() { return quick() ? kSessionCycleLines : kSessionLines; }

// `input` through `vexo-sim --record FILE sh.elf` on the demo tree: the
// record's size, with the prompts counted in `prompts`.
std::optional<double> record_session(const std::string& sim, const std::string& shell, const std::string& file,
                                     const std::string& input, size_t& prompts, std::string& why) {
  Child c = spawn({sim, "--record", file, shell}, true, true);
  if (c.pid < 0) {
    why = "cannot start " + sim;
    return std::nullopt;
  }
  // The input fits in the pipe (it is checked to), so it is written whole
  // before the output is read.
  std::string_view in = input;
  while (!in.empty()) {
    const ssize_t n = ::write(c.in, in.data(), in.size());
    if (n < 0 && retry_call()) continue;
    if (n <= 0) break;
    in.remove_prefix(static_cast<size_t>(n));
  }
  ::close(c.in);
  std::string out;
  char buf[65536];
  while (true) {
    const ssize_t n = ::read(c.out, buf, sizeof buf);
    if (n < 0 && retry_call()) continue;
    if (n <= 0) break;
    out.append(buf, static_cast<size_t>(n));
  }
  ::close(c.out);
  const int status = wait_child(c.pid);
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    why = "vexo-sim --record did not exit with status 0";
    return std::nullopt;
  }
  prompts = 0;
  for (size_t at = out.find("# "); at != std::string::npos; at = out.find("# ", at + 2)) ++prompts;
  struct stat st;
  if (::stat(file.c_str(), &st) != 0) {
    why = "no record was written";
    return std::nullopt;
  }
  return static_cast<double>(st.st_size);
}

}  // namespace

void fig_record_size(const std::string& sim, const std::string& shell, std::vector<Figure>& figs) {
  Figure f{"11c", "record_bytes_1000_command_session", "record of a 1,000-command shell session", "bytes"};
  f.op = GoalOp::kAtMost;
  f.goal = 1 << 20;
  WorkDir w;
  const size_t lines = session_lines();
  const std::string input = session_input(lines);
  std::string why;
  size_t prompts = 0, bench_prompts = 0;
  std::optional<double> bytes, alone, empty;
  if (w.path.empty()) {
    why = "no temporary directory";
  } else if (input.size() > 60000) {
    why = "the session does not fit in a pipe";
  } else {
    bytes = record_session(sim, shell, w.path + "/session.rec", input, prompts, why);
    // For the note: what the session's start and end cost, and one detbench.
    if (bytes) empty = record_session(sim, shell, w.path + "/empty.rec", "shutdown\n", bench_prompts, why);
    if (empty) alone = record_session(sim, shell, w.path + "/detbench.rec", "detbench\nshutdown\n", bench_prompts, why);
  }
  if (!bytes || !alone) {
    f.note = "not measured: " + why;
  } else if (prompts < lines + 1) {
    f.note = "not measured: the session showed " + std::to_string(prompts) + " prompts, not the " +
             std::to_string(lines + 1) + " of its lines";
  } else {
    f.value = *bytes;
    f.note = "`vexo-sim --record FILE sh.elf` on the demo tree, " + std::to_string(lines) +
             " command lines then shutdown, a cycle of " + std::to_string(kSessionCycleLines) +
             " (help, uname, ls in four forms, cd, pwd, cat of three files, less of the README for two pages, "
             "mkdir, detstat, detmode, detburst, detreset, abimem, abiiso, a mistyped echo); " +
             number(*bytes / static_cast<double>(lines)) + " bytes a command; a session of shutdown alone records " +
             number(*empty) + " bytes, and one `detbench` line (not in the mix) " + number(*alone - *empty) + " bytes";
  }
  figs.push_back(f);
}

void fig_reverse(const std::string& sim, const std::string& sort_path, const std::vector<uint8_t>& sort_img, int runs,
                 std::vector<Figure>& figs) {
  Figure step{"11d", "reverse_stepi_ms_100m_insns_history", "reverse-stepi, 100 M insns of history", "ms"};
  Figure cont{"11e", "reverse_continue_ms_across_10m_insns", "reverse-continue across 10 M insns", "ms"};
  step.op = cont.op = GoalOp::kAtMost;
  step.goal = 50;
  cont.goal = 1000;
  WorkDir w;
  std::string why;
  auto give_up = [&](Figure& f) { f.note = "not measured: " + why; };

  // reverse-stepi: rounds of a short sort, a breakpoint at the sort's
  // entry, so that the run stops once a round; past 100 million
  // instructions, at each of `runs` stops in a row, one bs. The rounds are
  // about a quarter of the checkpoint interval long, so the stops fall at
  // every distance from the checkpoint before them, and the replay a
  // reverse step makes is as short or as long as it can be.
  [&] {
    if (w.path.empty()) {
      why = "no temporary directory";
      return give_up(step);
    }
    const std::optional<uint64_t> sort_first = elf_symbol(sort_img, "sort_first");
    if (!sort_first) {
      why = "the sort guest has no symbol sort_first";
      return give_up(step);
    }
    const std::optional<uint64_t> full = guest_insns(sort_img, {"sort", "1", "4096"}, why);
    if (!full) return give_up(step);
    const double want = static_cast<double>(debug::History::kInterval) * 5 / 19;
    const uint64_t values =
        std::clamp<uint64_t>(static_cast<uint64_t>(4096 * std::sqrt(want / static_cast<double>(*full))), 16, 4096);
    const std::optional<uint64_t> one = guest_insns(sort_img, {"sort", "1", std::to_string(values)}, why);
    const std::optional<uint64_t> two =
        one ? guest_insns(sort_img, {"sort", "2", std::to_string(values)}, why) : std::nullopt;
    if (!two) return give_up(step);
    const uint64_t round = *two - *one;
    // The stops before the first timed one: its history is at least 100
    // million instructions (the first stop comes after the first fill).
    // Quick mode: three rounds of history.
    const uint64_t history = quick() ? 3 * round : 100'000'000;
    const uint64_t before = (history + round - 1) / round + 1;
    const uint64_t rounds = before + static_cast<uint64_t>(runs) + 1;
    DebugRun d;
    if (!d.start(sim, w.path, {sort_path, std::to_string(rounds), std::to_string(values)}, why)) return give_up(step);
    if (d.features().find("ReverseStep+") == std::string::npos) {
      why = "the stub offers no reverse execution: " + d.features();
      return give_up(step);
    }
    if (!d.expect("Z0," + hex_addr(*sort_first) + ",4", "OK", why)) return give_up(step);
    for (uint64_t i = 0; i < before; ++i)
      if (!d.expect_stop("vCont;c", true, *sort_first, why)) return give_up(step);
    std::vector<double> t;
    for (int i = 0; i < runs; ++i) {
      const double t0 = now_s();
      if (!d.expect_stop("bs", false, std::nullopt, why)) return give_up(step);
      t.push_back((now_s() - t0) * 1e3);
      if (!d.expect_stop("vCont;c", true, *sort_first, why)) return give_up(step);
    }
    if (!d.finish(why)) return give_up(step);
    step.value = median(t);
    step.note = "`vexo-sim --gdb unix:PATH sort.vexo.elf " + std::to_string(rounds) + " " + std::to_string(values) +
                "` (rounds of " + number(static_cast<double>(round)) +
                " instructions), a breakpoint at sort_first, continued through its first " + std::to_string(before) +
                " stops (then over " + number(static_cast<double>(history)) +
                " instructions retired, all of them history at the default "
                "--history-mib); "
                "then " +
                std::to_string(runs) +
                " times a bs, timed from the packet to its stop reply, and vCont;c on to the next round's stop: "
                "median; fastest " +
                number(*std::min_element(t.begin(), t.end())) + " ms, slowest " +
                number(*std::max_element(t.begin(), t.end())) +
                " ms (a round is about 5/19 of the checkpoint interval of " +
                number(static_cast<double>(debug::History::kInterval)) +
                " instructions, so the stops lie at all distances from the checkpoint a reverse step replays from)";
  }();

  // reverse-continue: a run of one sort round of as many values as make it
  // 10 million instructions from guest_main's entry to its return, with a
  // breakpoint at each; from the return, back to the entry, then forward
  // again, again and again.
  [&] {
    if (w.path.empty()) {
      why = "no temporary directory";
      return give_up(cont);
    }
    const std::optional<uint64_t> full = guest_insns(sort_img, {"sort", "1", "4096"}, why);
    if (!full) return give_up(cont);
    auto across = [&](uint64_t values) -> std::optional<uint64_t> {
      const std::optional<uint64_t> n = guest_insns(sort_img, {"sort", "1", std::to_string(values)}, why);
      if (!n) return std::nullopt;
      return *n - kInsnsAfterMainToExit - kInsnsAtMain;
    };
    // A round's instructions grow with the square of the values.
    // Quick mode: a tenth of the span.
    const uint64_t want = quick() ? 1'000'000 : 10'000'000;
    uint64_t values =
        static_cast<uint64_t>(std::ceil(4096 * std::sqrt(static_cast<double>(want) / static_cast<double>(*full))));
    std::optional<uint64_t> span = across(values);
    while (span && *span < want && values < 4096) span = across(values += 8);
    if (!span) return give_up(cont);
    DebugRun d;
    if (!d.start(sim, w.path, {sort_path, "1", std::to_string(values)}, why)) return give_up(cont);
    if (d.features().find("ReverseContinue+") == std::string::npos) {
      why = "the stub offers no reverse execution: " + d.features();
      return give_up(cont);
    }
    const std::optional<uint64_t> entry = guest_main_entry(d, why);
    if (!entry || !d.expect("Z0," + hex_addr(*entry) + ",4", "OK", why) ||
        !d.expect("Z0," + hex_addr(kAfterMain) + ",4", "OK", why) || !d.expect_stop("vCont;c", true, *entry, why) ||
        !d.expect_stop("vCont;c", true, kAfterMain, why))
      return give_up(cont);
    std::vector<double> t;
    for (int i = 0; i < runs; ++i) {
      const double t0 = now_s();
      if (!d.expect_stop("bc", true, *entry, why)) return give_up(cont);
      t.push_back((now_s() - t0) * 1e3);
      if (!d.expect_stop("vCont;c", true, kAfterMain, why)) return give_up(cont);
    }
    if (!d.finish(why)) return give_up(cont);
    cont.value = median(t);
    cont.note = "`vexo-sim --gdb unix:PATH sort.vexo.elf 1 " + std::to_string(values) + "` (one round of " +
                std::to_string(values) + " values), breakpoints at guest_main's entry and return, " +
                number(static_cast<double>(*span)) + " instructions apart; stopped at the return, " +
                std::to_string(runs) +
                " times bc back to the entry (timed, packet to stop reply) and vCont;c forward " +
                "again: median, slowest " + number(*std::max_element(t.begin(), t.end())) + " ms";
  }();

  figs.push_back(step);
  figs.push_back(cont);
}

}  // namespace vexo::bench
