/*
 * Answers one line of GDB's monitor command: the line is split into words, the first is looked up
 * in a table that also fixes how many arguments it takes, and one handler builds the reply. A
 * reply carries a success flag, the text to print and, optionally, a new stop event.
 * RspSession::q_rcmd sends the text, turns the flag into OK or E01, and replaces its remembered
 * stop only when the event is set, which goto alone does. Nothing is kept here between commands;
 * the trace, injections and position belong to the target and its machine.
 */
#include "sim/debug/monitor.h"

#include <cinttypes>
#include <cstdio>
#include <string>
#include <vector>

#include "sim/debug/machine_target.h"
#include "sim/kernel/call_table.h"

namespace vexo::debug {
namespace {

// Printed both for 'help' and for an empty command line. The names are repeated in kCommands, so a
// change to either list needs the other.
constexpr std::string_view kHelp =
    "monitor commands (none runs the guest but goto):\n"
    "  help                   this list\n"
    "  calls                  the calls made so far: number, name, count\n"
    "  trace on|off           the call trace, one JSON line per call as --trace writes it, from now on\n"
    "  inject NAME[#K]=VALUE  as --inject: the K-th NAME call of the run (every one without #K) returns VALUE,\n"
    "                         for the calls made from now on\n"
    "  icount                 the instructions retired: where in the run this stop is\n"
    "  goto N                 back or forward to the stop just before instruction N (the first is 1),\n"
    "                         N - 1 retired; then 'maintenance flush register-cache' shows the new stop\n"
    "  checkpoints            the checkpoints of the past: how many, at which counts, the memory held\n"
    "  det                    the det pipeline: mode, events queued, its counters\n";

// The words are views into line, so they are valid only while the caller's buffer lives. There is
// no quoting: an argument cannot contain a blank.
std::vector<std::string_view> words_of(std::string_view line) {
  std::vector<std::string_view> w;
  size_t i = 0;
  while (i < line.size()) {
    while (i < line.size() && (line[i] == ' ' || line[i] == '\t')) ++i;
    const size_t start = i;
    while (i < line.size() && line[i] != ' ' && line[i] != '\t') ++i;
    // Trailing blanks leave start at the end of the line; without this test "goto 5 " would gain
    // an empty third word and be refused as having one argument too many.
    if (i > start) w.push_back(line.substr(start, i - start));
  }
  return w;
}

// Adds the newline itself, so callers pass the text without one. The empty event leaves the
// session's last stop as it was.
MonitorReply refused(std::string line) { return {false, std::move(line) + "\n", std::nullopt}; }

// A text the terminal shows as it is: bytes outside printable ASCII as \xNN.
std::string shown(std::string_view s) {
  std::string out;
  // Unsigned, so that a byte such as 0xe9 formats as \xe9 and is not sign-extended first.
  for (unsigned char c : s) {
    if (c >= 0x20 && c < 0x7f) {
      out += static_cast<char>(c);
    } else {
      char buf[5];
      std::snprintf(buf, sizeof buf, "\\x%02x", c);
      out += buf;
    }
  }
  return out;
}

std::string number(uint64_t v) { return std::to_string(v); }

// Bytes as KiB or MiB with one decimal.
std::string amount(size_t bytes) {
  char buf[32];
  // 1536 bytes give "1.5 KiB", 1048576 give "1.0 MiB", and 0 gives "0.0 KiB".
  if (bytes >= (size_t{1} << 20))
    std::snprintf(buf, sizeof buf, "%.1f MiB", static_cast<double>(bytes) / (1 << 20));
  else
    std::snprintf(buf, sizeof buf, "%.1f KiB", static_cast<double>(bytes) / (1 << 10));
  return buf;
}

// A decimal count, digits only; nullopt past 2^64 - 1.
std::optional<uint64_t> decimal(std::string_view s) {
  if (s.empty()) return std::nullopt;
  uint64_t v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
    const uint64_t d = static_cast<uint64_t>(c - '0');
    // Tested before the multiplication, which could wrap. With v at 1844674407370955161 a next
    // digit 5 passes and gives exactly 2^64 - 1, while a 6 lowers the limit to 1844674407370955160
    // and is refused.
    if (v > (UINT64_MAX - d) / 10) return std::nullopt;
    v = v * 10 + d;
  }
  return v;
}

MonitorReply calls(MachineTarget& t) {
  const auto& counts = t.machine().dispatcher().counts();
  std::string s = "calls made so far:\n  num name            count\n";
  uint64_t unknown = 0;
  // Runs one past the last valid number: the entry at kMaxCall is read too, without asking
  // call_info for it, and joins the unknown total along with the gaps in the table.
  for (uint64_t n = 0; n <= kMaxCall; ++n) {
    const CallInfo* info = n < kMaxCall ? call_info(n) : nullptr;
    if (!info) {
      unknown += counts[n];
      continue;
    }
    char line[96];
    std::snprintf(line, sizeof line, "  %3" PRIu64 " %-15s %" PRIu64 "\n", n, info->name, counts[n]);
    s += line;
  }
  s += "  calls of numbers no call has: " + number(unknown) + "\n";
  return {true, s, std::nullopt};
}

MonitorReply trace(MachineTarget& t, std::string_view arg) {
  if (arg == "off") {
    if (!t.trace()) return {true, "trace: already off\n", std::nullopt};
    t.set_trace(nullptr);
    return {true, "trace: off\n", std::nullopt};
  }
  if (arg != "on") return refused("trace: want 'on' or 'off', not '" + shown(arg) + "'");
  // The file --trace named, else standard error, as --trace - writes it.
  std::FILE* f = t.machine().options().trace;
  // Worked out before a null f is replaced by stderr, as both cases are described the same way.
  const std::string where = f && f != stderr ? "to the --trace file" : "to the tool's standard error";
  if (!f) f = stderr;
  if (t.trace()) return {true, "trace: already on, " + where + "\n", std::nullopt};
  t.set_trace(f);
  return {true, "trace: on, one JSON line per call " + where + "\n", std::nullopt};
}

MonitorReply inject(MachineTarget& t, std::string_view arg) {
  std::string error;
  const std::optional<Injection> inj = parse_injection(arg, error);
  if (!inj) return refused("inject: " + shown(error));
  Machine& m = t.machine();
  // A replay answers its calls from the record; an injection would leave it.
  if (m.options().replay) return refused("inject: a replay answers every call from its record");
  m.dispatcher().add_injection(*inj);
  // The count over the whole run so far, which is also what #K is measured against.
  const uint64_t made = m.dispatcher().counts()[inj->num];
  std::string s = "inject: " + shown(arg) + " for the calls made from now on (" + number(made) + " " +
                  call_info(inj->num)->name + " call" + (made == 1 ? "" : "s") + " made so far";
  // K counts from the start of the run, not from this command: with 3 calls made, #3 is past and
  // #4 is the next one. An nth of zero skips the test. The command still succeeds, with the
  // warning in its text.
  if (inj->nth && inj->nth <= made) s += ": its #" + number(inj->nth) + " was made already, so it never applies";
  return {true, s + ")\n", std::nullopt};
}

// The text ends in a newline already, so callers put it last and add none.
std::string where_now(MachineTarget& t) {
  const uint64_t r = t.machine().insns();
  std::string s = number(r) + " instructions retired: stopped before instruction " + number(r + 1);
  // The history may be null. While it replays, insns() is the position in the past and present()
  // the furthest count the run has reached.
  if (const History* h = t.history(); h && h->replaying())
    s += " (in the past: the run has reached " + number(h->present()) + " retired)";
  return s + "\n";
}

MonitorReply go_to(MachineTarget& t, std::string_view arg, ResumeControl& control) {
  const std::optional<uint64_t> n = decimal(arg);
  if (!n) return refused("goto: '" + shown(arg) + "' is not an instruction number (a decimal count from 1)");
  // Zero must go before the subtraction below, where it would wrap to 2^64 - 1.
  if (*n == 0) return refused("goto: instructions count from 1");
  using How = MachineTarget::Arrival::How;
  // The target takes instructions retired, one less than the number typed: goto 1 asks for 0
  // retired. The control lets an interrupt from the debugger cut a long move short; q_rcmd marks
  // the session as running beforehand, without which interrupt_requested would answer false at
  // once.
  const MachineTarget::Arrival a = t.go_to(*n - 1, &control);
  // Passed back for each arrival except an interrupt, which reports SIGINT, and a refusal, which
  // reports no move, so that the session keeps its earlier stop.
  std::optional<StopEvent> moved = StopEvent::trap();
  switch (a.how) {
    case How::kThere:
      return {true, "goto: " + where_now(t), moved};
    case How::kEnd:
      return {true, "goto: the run ends before instruction " + number(*n) + ": " + where_now(t), moved};
    case How::kInterrupted:
      return {false, "goto: " + a.why + " at " + where_now(t), StopEvent::signalled(Signal::kInt)};
    case How::kEnded:
      return {false, "goto: the run ended before instruction " + number(*n) + ": " + a.why + "\n", moved};
    case How::kRefused:
      break;
  }
  return refused("goto: " + a.why);
}

MonitorReply checkpoints(MachineTarget& t) {
  const History* h = t.history();
  if (!h) return {true, "checkpoints: none kept (--history-mib 0): the run cannot go back\n", std::nullopt};
  const std::vector<uint64_t> at = h->checkpoint_counts();
  std::string s = "checkpoints: " + number(at.size()) + ", one every " + number(History::kInterval) +
                  " instructions at most, at these counts retired:\n ";
  // The heading ends in a newline and one space, so the counts form a single line indented by two.
  for (uint64_t c : at) s += " " + number(c);
  s += "\ncheckpoints: " + amount(h->bytes()) + " held of " + amount(h->budget()) + " (--history-mib)" + ", and " +
       amount(h->record_bytes()) + " of the calls' record\n";
  return {true, s, std::nullopt};
}

MonitorReply det(MachineTarget& t) {
  const DetPipeline& d = t.machine().det();
  const DetPipeline::Stats& st = d.counters();
  // Room for the widest values: 13 numbers of up to 20 digits and 3 of up to 10 make 290
  // characters, and the fixed text adds fewer than 250. Recheck this when adding a counter, as
  // snprintf would cut the text short.
  char buf[640];
  std::snprintf(buf, sizeof buf,
                "det: mode %u (%s), %" PRIu64
                " events queued\n"
                "  irq_in %" PRIu64 " irq_drop %" PRIu64 " deq %" PRIu64 " worker_drop %" PRIu64 " worker_runs %" PRIu64
                " worker_batches %" PRIu64
                "\n"
                "  read_assists %" PRIu64 " user_out %" PRIu64 " irq_max %" PRIu64 " wake_max %" PRIu64
                " e2e_max %" PRIu64
                "\n"
                "  irq_hwm %u user_hwm %u ring_fault %" PRIu64 "\n",
                d.mode(), d.mode() == 1 ? "deterministic" : "baseline", d.queued(), st.irq_in, st.irq_drop, st.deq,
                st.worker_drop, st.worker_runs, st.worker_batches, st.read_assists, st.user_out, st.irq_max,
                st.wake_max, st.e2e_max, st.irq_hwm, st.user_hwm, st.ring_fault);
  std::string s = buf;
  // Where the events stand: ready for det_read, waiting for the worker,
  // not yet arrived.
  const DetPipeline::State state = d.save();
  // Differences of ring positions: head 4, ready 6 and tail 9 print as 2 ready and 3 waiting. The
  // next arrival and the wake counter are shown only when something is pending or a wake is set.
  s += "  ring: " + number(state.ready - state.head) + " ready, " + number(state.tail - state.ready) +
       " waiting for the worker; " +
       (state.pending ? number(state.pending) + " to come, the next at counter " + number(state.next_arrival)
                      : std::string("none to come")) +
       "; the worker " + (state.wake_pending ? "woken for counter " + number(state.wake_at) : std::string("idle")) +
       "\n";
  return {true, s, std::nullopt};
}

}  // namespace

// Each path returns a reply, a refusal included; q_rcmd would answer an empty optional with an
// empty packet, which tells GDB the command is not supported.
std::optional<MonitorReply> run_monitor_command(MachineTarget& t, std::string_view line, ResumeControl& control) {
  const std::vector<std::string_view> w = words_of(line);
  if (w.empty()) return MonitorReply{true, std::string(kHelp), std::nullopt};
  const std::string_view cmd = w[0];
  // Commands by the number of arguments they take.
  struct Command {
    std::string_view name;
    std::string_view usage;  // empty: no arguments
  };
  static constexpr Command kCommands[] = {
      {"help", ""},   {"calls", ""},      {"trace", "trace on|off"}, {"inject", "inject NAME[#K]=VALUE"},
      {"icount", ""}, {"goto", "goto N"}, {"checkpoints", ""},       {"det", ""},
  };
  // Names must match in full; an abbreviation such as "check" is refused.
  const Command* c = nullptr;
  for (const Command& k : kCommands)
    if (k.name == cmd) c = &k;
  if (!c) return refused("monitor: no command '" + shown(cmd) + "' ('monitor help' lists them)");
  // The usage text doubles as the argument count, none or exactly one. Checking it here is what
  // makes w[1] valid in the calls below.
  const size_t want = c->usage.empty() ? 0 : 1;
  if (w.size() - 1 < want) return refused(std::string(cmd) + ": missing its argument: " + std::string(c->usage));
  if (w.size() - 1 > want)
    return refused(std::string(cmd) + (want ? ": one argument only: " + std::string(c->usage) : ": takes no argument"));
  if (cmd == "help") return MonitorReply{true, std::string(kHelp), std::nullopt};
  if (cmd == "calls") return calls(t);
  if (cmd == "trace") return trace(t, w[1]);
  if (cmd == "inject") return inject(t, w[1]);
  if (cmd == "icount") return MonitorReply{true, "icount: " + where_now(t), std::nullopt};
  if (cmd == "goto") return go_to(t, w[1], control);
  if (cmd == "checkpoints") return checkpoints(t);
  // Reached by elimination, so a new row in kCommands needs its own branch above or it would run
  // det.
  return det(t);
}

}  // namespace vexo::debug
