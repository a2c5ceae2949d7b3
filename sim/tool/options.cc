#include "sim/tool/options.h"

#include <sys/stat.h>
#include <unicorn/unicorn.h>

#include <CLI/CLI.hpp>
#include <charconv>
#include <cstdint>
#include <cstdlib>
#include <limits>

#include "sim/kernel/record.h"
#include "sim/services/sandbox.h"

namespace vexo {

namespace {

// The det pipeline adds its tick counts to the counter and to each other
// (an arrival, its latency, a worker delay and its tail); with each below
// 2^40 and the counter below 2^62, every sum stays inside 64 bits.
constexpr uint64_t kMaxTicks = uint64_t{1} << 40;
constexpr uint64_t kU64Max = std::numeric_limits<uint64_t>::max();
// The tree's bounds are compared with sums of small counts: 2^62 leaves
// room for every sum.
constexpr uint64_t kMaxTreeLimit = uint64_t{1} << 62;
constexpr const char* kEngineNames = "must be dynarmic, unicorn or tiered";

// A number from `lo` to `hi`, decimal or 0x-prefixed hexadecimal, nothing
// before or after it.
bool parse_number(std::string_view s, uint64_t lo, uint64_t hi, uint64_t& out) {
  // The prefix needs a digit after it: a bare "0x" stays decimal and is refused, because
  // from_chars stops at the x.
  int base = 10;
  if (s.size() > 2 && s[0] == '0' && (s[1] == 'x' || s[1] == 'X')) {
    s.remove_prefix(2);
    base = 16;
  }
  uint64_t v = 0;
  const char* end = s.data() + s.size();
  // For an unsigned type from_chars takes no sign, no leading space and no prefix of its own, and
  // reports overflow through ec. Comparing ptr with end refuses trailing text such as "12k". `out`
  // is written only after every test has passed, so a refused number leaves it alone.
  const auto r = std::from_chars(s.data(), end, v, base);
  if (s.empty() || r.ec != std::errc() || r.ptr != end || v < lo || v > hi) return false;
  out = v;
  return true;
}

// The items of a comma-separated list, empty ones included; false when
// there are more than `most`.
bool split_list(std::string_view text, size_t most, std::vector<std::string_view>& items) {
  // "1,,2" gives "1", "" and "2", and an empty text gives one empty item, so callers that want
  // numbers refuse both through parse_number. The items are views into the caller's text and must
  // not outlive it.
  while (true) {
    const size_t comma = text.find(',');
    items.push_back(text.substr(0, comma));
    // Tested after the push, so exactly `most` items pass and an overlong list stops at the first
    // item too many instead of being split to its end.
    if (items.size() > most) return false;
    if (comma == std::string_view::npos) return true;
    text.remove_prefix(comma + 1);
  }
}

// Both bounds are inclusive, as in parse_number, and are shown in decimal even when the refused
// text was hexadecimal.
std::string range_text(uint64_t lo, uint64_t hi) {
  return "must be from " + std::to_string(lo) + " to " + std::to_string(hi);
}

// A number option of one value, refused with one line that names the
// option and its range.
template <typename T>
CLI::Option* add_number(CLI::App& app, const std::string& name, T& target, uint64_t lo, uint64_t hi,
                        const std::string& help) {
  // The callback runs during app.parse and holds `target` by reference, so the target must outlive
  // the parse; the name and bounds are copied. The default shown in the help is read from `target`
  // now, so it must already hold its default at registration. Without the option the target is not
  // touched.
  return app
      .add_option_function<std::string>(
          name,
          [&target, name, lo, hi](const std::string& text) {
            uint64_t v = 0;
            if (!parse_number(text, lo, hi, v)) throw CLI::ValidationError(name, range_text(lo, hi));
            // The cast does not check anything: `hi` must fit in T, or a value accepted by the
            // range test would be cut short.
            target = static_cast<T>(v);
          },
          help)
      ->default_str(std::to_string(target));
}

// The position in the list is the CPU's index: "0,0,1" gives three CPUs, the third with role 1. An
// empty text is refused, since its one empty item is not a number, so a successful parse yields at
// least one role.
bool parse_cpu_roles(std::string_view text, std::vector<uint8_t>& out, std::string& error) {
  std::vector<std::string_view> items;
  if (!split_list(text, CpuRoles::kMaxCpus, items)) {
    error = "more than " + std::to_string(CpuRoles::kMaxCpus) + " CPUs";
    return false;
  }
  // Collected aside and moved at the end, so that an error halfway leaves `out` as it was.
  std::vector<uint8_t> roles;
  for (std::string_view item : items) {
    uint64_t v = 0;
    if (!parse_number(item, 0, 255, v)) {
      error = "CPU role '" + std::string(item) + "': want a number from 0 to 255";
      return false;
    }
    roles.push_back(static_cast<uint8_t>(v));
  }
  out = std::move(roles);
  return true;
}

// ---- Where the tool's words end and the guest's begin.

// The command line as the tool takes it: its options (each with its value),
// then the ELF, the first word that is neither an option nor an option's
// value (or the word after "--"), then the guest's arguments, every word
// after the ELF whatever it looks like (as qemu-user, strace and gdb --args
// take them).
struct SplitLine {
  std::vector<std::string> tool;  // the options and their values, as given
  std::optional<std::string> elf;
  std::vector<std::string> guest;
};

// Whether the option word `word` takes its value from the next word: an
// option of `app` that takes one, written without "=VALUE". An unknown
// option takes none (CLI11 refuses it).
bool takes_next_word(const CLI::App& app, std::string_view word) {
  if (word.find('=') != std::string_view::npos) return false;
  const CLI::Option* opt = app.get_option_no_throw(std::string(word));
  return opt && opt->get_expected_min() > 0;
}

SplitLine split_line(const CLI::App& app, int argc, const char* const* argv) {
  SplitLine line;
  int i = 1;
  for (; i < argc; ++i) {
    const std::string_view w = argv[i];
    if (w == "--") {
      ++i;
      break;
    }
    if (w.size() < 2 || w[0] != '-') break;
    line.tool.emplace_back(w);
    if (takes_next_word(app, w) && i + 1 < argc) line.tool.emplace_back(argv[++i]);
  }
  if (i < argc) line.elf = argv[i++];
  for (; i < argc; ++i) line.guest.emplace_back(argv[i]);
  return line;
}

// The words CLI11 parses: the options and the ELF ("--" before an ELF that
// begins with '-'), and, when `with_guest`, the guest's words after it (a
// replay takes none: CLI11 refuses them).
std::vector<const char*> cli_words(const char* argv0, const SplitLine& line, bool with_guest) {
  std::vector<const char*> words{argv0};
  for (const std::string& w : line.tool) words.push_back(w.c_str());
  if (line.elf) {
    if (line.elf->rfind('-', 0) == 0) words.push_back("--");
    words.push_back(line.elf->c_str());
  }
  if (with_guest)
    for (const std::string& w : line.guest) words.push_back(w.c_str());
  return words;
}

// The options a record does not keep: where the record and the trace go,
// the host tree (a replay runs without it), and the debugger's (it does not
// change the run).
bool shapes_run(std::string_view name) {
  for (std::string_view other : {"--record", "--replay", "--trace", "--root", "--gdb", "--gdb-allow-any-user",
                                 "--history-mib", "--goto", "--coverage"})
    if (name == other) return false;
  return true;
}

std::vector<std::string> run_words(const CLI::App& app, const std::vector<std::string>& tool) {
  std::vector<std::string> words;
  for (size_t i = 0; i < tool.size(); ++i) {
    const std::string_view w = tool[i];
    const bool keep = shapes_run(w.substr(0, w.find('=')));
    if (keep) words.emplace_back(w);
    if (takes_next_word(app, w) && i + 1 < tool.size()) {
      if (keep) words.push_back(tool[i + 1]);
      ++i;
    }
  }
  return words;
}

bool asks_replay(const SplitLine& line) {
  for (const std::string& w : line.tool)
    if (w == "--replay" || w.rfind("--replay=", 0) == 0) return true;
  return false;
}

// The tool's version and its engines': dynarmic's as the build found its
// package (it is linked in, or loaded from the module built with it), and
// Unicorn's as the library linked or loaded reports it (uc_version gives the major
// and minor version only) beside the one the build's header names.
std::string version_text() {
  unsigned major = 0, minor = 0;
  uc_version(&major, &minor);
  return "vexo-sim " VEXO_TOOL_VERSION " (record format " + std::to_string(record_format::kVersion) +
         ")\ndynarmic " VEXO_DYNARMIC_VERSION " (built with)\nUnicorn " + std::to_string(major) + "." +
         std::to_string(minor) + " (as the library reports it; built with " + std::to_string(UC_API_MAJOR) + "." +
         std::to_string(UC_API_MINOR) + "." + std::to_string(UC_API_PATCH) + ")";
}

// --gdb and --history-mib, for a run and for a replay alike.
void add_debugger_options(CLI::App& app, ToolCommand& out) {
  CLI::Option* gdb = app.add_option_function<std::string>(
      "--gdb",
      [&out](const std::string& text) {
        std::string error;
        debug::ListenAddress where;
        if (!debug::parse_listen_address(text, where, error)) {
          if (error.rfind("gdb: ", 0) == 0) error.erase(0, 5);  // the option names itself
          throw CLI::ValidationError("--gdb", error);
        }
        out.gdb = where;
      },
      "PORT|unix:PATH: wait for a GDB remote debugger on 127.0.0.1:PORT (0: a free port, printed) or a unix "
      "socket before the first instruction; served only to the user who started the tool");
  // Defined after --gdb, so that its callback (CLI11 runs them in the
  // order defined) finds the address to mark.
  app.add_flag_callback(
         "--gdb-allow-any-user", [&out] { out.gdb->any_user = true; },
         "with --gdb PORT: serve a connection from any local user, not only the user who started the tool (it "
         "gives the guest's files and the tool's rights to anyone who connects)")
      ->needs(gdb);
  add_number(app, "--history-mib", out.history_mib, 1, 1 << 20,
             "with --gdb: MiB of checkpoints kept for going back (the oldest go first)");
  app.add_option_function<std::string>(
      "--goto",
      [&out](const std::string& text) {
        uint64_t n = 0;
        if (!parse_number(text, 1, kU64Max, n)) throw CLI::ValidationError("--goto", range_text(1, kU64Max));
        out.goto_insn = n;
      },
      "with --replay and --gdb: the debugger finds the guest stopped just before its instruction N (the first "
      "is 1), or before the call (or the last instruction) that ends the run when it ends first");
}

// --goto goes with a replay under the debugger only.
std::optional<int> check_goto(const ToolCommand& out, bool replay) {
  if (!out.goto_insn || (replay && out.gdb)) return std::nullopt;
  std::fprintf(stderr, "vexo-sim: --goto: needs --replay FILE and --gdb\n");
  return exit_status::kUsage;
}

// Parses argv with `app`: nullopt when the run may go ahead, else the exit
// status (help printed, or one line naming the fault).
std::optional<int> parse_app(CLI::App& app, const std::vector<const char*>& words) {
  try {
    app.parse(static_cast<int>(words.size()), words.data());
  } catch (const CLI::Success& e) {  // --help or --version
    return app.exit(e);
  } catch (const CLI::ParseError& e) {
    std::fprintf(stderr, "vexo-sim: %s\n", e.what());
    return exit_status::kUsage;
  }
  return std::nullopt;
}

// vexo-sim --replay FILE [--trace FILE] [ELF]: everything else comes from
// the record.
std::optional<int> parse_replay_line(const char* argv0, const SplitLine& line, ToolCommand& out) {
  CLI::App app{
      "vexo-sim --replay: runs a recorded run again, with its options, arguments and every\n"
      "call's answer taken from the record (no file tree, no console input).",
      "vexo-sim"};
  app.set_version_flag("--version", version_text, "print the tool's version and its engines' and exit");
  app.add_option("--replay", out.replay_path, "the record written by --record")->required();
  app.add_option("--trace", out.trace_path, "write one JSON object per call to FILE ('-' for standard error)");
  app.add_option("elf", out.elf, "the executable (default: the recorded path; it must be the recorded file)");
  add_debugger_options(app, out);
  return parse_app(app, cli_words(argv0, line, true));
}

}  // namespace

std::optional<int> parse_recorded_command(const std::vector<std::string>& words, const std::string& elf,
                                          const std::vector<std::string>& argv, ToolCommand& out) {
  // The line holds pointers into `words`, `elf` and `argv`, which stay alive through the call. The
  // "--" keeps an ELF path or guest argument that starts with '-' from being taken as an option.
  std::vector<const char*> line{"vexo-sim"};
  for (const std::string& w : words) line.push_back(w.c_str());
  line.push_back("--");
  line.push_back(elf.c_str());
  // Starts at 1 because parse_command_line makes the ELF path argv[0]. With argv {"sh", "-c"} the
  // line ends in "-- ELF -c", and the recorded argv, "sh" included, is put back below.
  for (size_t i = 1; i < argv.size(); ++i) line.push_back(argv[i].c_str());
  if (auto status = parse_command_line(static_cast<int>(line.size()), line.data(), out)) return status;
  if (!argv.empty()) out.options.argv = argv;
  return std::nullopt;
}

bool parse_det_script(std::string_view text, std::vector<DetScriptEvent>& out, std::string& error) {
  std::vector<std::string_view> items;
  if (!split_list(text, DetPipeline::kMaxBurst, items)) {
    error = "det script: more than " + std::to_string(DetPipeline::kMaxBurst) + " events";
    return false;
  }
  std::vector<DetScriptEvent> events;
  for (std::string_view item : items) {
    const std::string shown(item);
    DetScriptEvent e;
    if (!item.empty() && item[0] == 'k') {
      const size_t colon = item.find(':');
      uint64_t kind = 0;
      // The missing colon must be tested first, since the length passed to substr is computed from
      // it. "k5:100" has its colon at 2 and yields the one character "5"; "k:100" yields an empty
      // kind, which is refused.
      if (colon == std::string_view::npos || !parse_number(item.substr(1, colon - 1), 0, 0xFFFF, kind)) {
        error = "det script entry '" + shown + "': want kK:LATENCY with K from 0 to 65535";
        return false;
      }
      e.kind = static_cast<uint16_t>(kind);
      item.remove_prefix(colon + 1);
    }
    // Looked for after the kind is cut off, so "k2:-8" works. Only one '-' is taken; a second is
    // refused by parse_number.
    const bool ahead = !item.empty() && item[0] == '-';
    if (ahead) item.remove_prefix(1);
    uint64_t v = 0;
    if (!parse_number(item, 0, kU64Max, v)) {
      error = "det script entry '" + shown + "': want a decimal latency, or -D";
      return false;
    }
    // Unsigned negation wraps: "-8" becomes 2^64 - 8, the same value the guest gets when it
    // subtracts a stamp 8 ticks ahead of the counter.
    e.latency = ahead ? uint64_t{0} - v : v;
    events.push_back(e);
  }
  out = std::move(events);
  return true;
}

std::optional<int> parse_command_line(int argc, const char* const* argv, ToolCommand& out) {
  CLI::App app{
      "vexo-sim: the VEXO kernel model. Runs an AArch64 VEXO executable with the\n"
      "console on standard input and output.",
      "vexo-sim"};
  app.set_version_flag("--version", version_text, "print the tool's version and its engines' and exit");
  Options& o = out.options;
  std::string clock = "virtual";
  std::vector<std::string> guest_args;  // listed in --help; the words come from split_line
  app.add_option("elf", out.elf, "the executable (a static AArch64 ELF at 0x20000000)")->required();
  app.add_option("args", guest_args,
                 "the guest's further arguments: every word after the ELF, options or not, is the guest's");
  add_number(app, "--seed", o.seed, 0, kU64Max, "seed of the det jitter and the random devices");
  app.add_option("--trace", out.trace_path, "write one JSON object per call to FILE ('-' for standard error)");
  // One value per --inject, so that the word after it is the ELF (or the
  // next option); every --inject given applies, in order.
  app.add_option(
         "--inject",
         [&o](const CLI::results_t& texts) {
           for (const std::string& text : texts) {
             std::string error;
             auto inj = parse_injection(text, error);
             if (!inj) throw CLI::ValidationError(error);
             o.injections.push_back(*inj);
           }
           return true;
         },
         "NAME[#K]=VALUE: the K-th call of NAME (every call without #K) returns VALUE, no effect (repeatable)")
      ->type_name("TEXT")
      ->type_size(1)
      ->expected(1)
      ->multi_option_policy(CLI::MultiOptionPolicy::TakeAll);
  add_number(app, "--max-insns", o.max_insns, 0, kU64Max, "stop after N guest instructions (0: no limit)");
  app.add_option("--clock", clock, "what CNTVCT_EL0 counts: virtual (retired instructions) or host (ns)")
      ->check(CLI::IsMember({"virtual", "host"}))
      ->capture_default_str();

  app.add_option("--record", out.record_path,
                 "write the run's record to FILE: its options, the ELF's digest, every call's effects");
  app.add_option_function<std::string>(
      "--root",
      [&o](const std::string& dir) {
        struct stat st;
        if (::stat(dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode))
          throw CLI::ValidationError("--root", shown_host_name(dir) + ": not a directory");
        o.files.root = dir;
      },
      "host directory served as the guest's file tree (default: a fresh demo tree)");
  add_number(app, "--tree-limit-entries", o.files.max_entries, 0, kMaxTreeLimit,
             "most entries the guest may add to the tree in one run");
  add_number(app, "--tree-limit-bytes", o.files.max_bytes, 0, kMaxTreeLimit,
             "most bytes the guest may add to the tree in one run (a directory: 4096 and its name)");
  // An empty VEXO_ENGINE is one not set; any other name than an engine's
  // is refused, as --engine refuses it.
  const char* env_engine = std::getenv("VEXO_ENGINE");
  const bool env_engine_named = env_engine && *env_engine;
  if (auto e = engine_from_name(env_engine)) {
    out.engine = *e;
    out.engine_given = true;
  }
  app.add_option_function<std::string>(
         "--engine",
         [&out](const std::string& text) {
           auto e = engine_from_name(text.c_str());
           if (!e) throw CLI::ValidationError("--engine", kEngineNames);
           out.engine = *e;
           out.engine_given = true;
         },
         "the CPU engine: dynarmic, unicorn, or tiered (Unicorn first, dynarmic once the guest has run 2,000,000 "
         "instructions since it last read the console)")
      ->default_str(engine_name(out.engine));

  DetOptions& d = o.det;
  add_number(app, "--det-queue", d.queue, 1, DetPipeline::kMaxBurst, "baseline depth of the det pipeline");
  add_number(app, "--det-latency", d.latency, 0, kMaxTicks,
             "deterministic mode: ticks from an event's stamp to its delivery");
  add_number(app, "--det-interval", d.interval, 1, kMaxTicks,
             "deterministic mode: ticks between the events of a burst");
  add_number(app, "--det-irq-interval", d.irq_interval, 1, kMaxTicks, "baseline: ticks between the events of a burst");
  add_number(app, "--det-wake", d.wake, 0, kMaxTicks, "baseline: the worker's delay before its tail, in ticks");
  add_number(app, "--det-jitter", d.jitter, 0, kMaxTicks,
             "baseline: scale of the worker delay's Pareto tail, in ticks");
  add_number(app, "--det-stall-max", d.stall_max, 0, kMaxTicks, "baseline: largest tail of one worker delay, in ticks");
  app.add_option_function<std::string>(
      "--det-script",
      [&d](const std::string& text) {
        std::string error;
        if (!parse_det_script(text, d.script, error)) throw CLI::ValidationError("--det-script", error);
      },
      "L1,L2,...: a burst delivers these events at once, with latencies Li as the guest computes them "
      "(kK:L sets the kind, -D a stamp ahead of the counter); the counter then reads --det-script-now");
  add_number(app, "--det-script-now", d.script_now, 0, kU64Max, "the counter value held while a det script is set");
  app.add_option_function<std::string>(
      "--det-stats-fill",
      [&d](const std::string& text) {
        uint64_t v = 0;
        if (!parse_number(text, 0, kU64Max, v)) throw CLI::ValidationError("--det-stats-fill", range_text(0, kU64Max));
        d.stats_fill = v;
      },
      "det_stats reports every field with this value (for tests of the statistics line)");

  app.add_option_function<std::string>(
         "--cpus",
         [&o](const std::string& text) {
           std::string error;
           if (!parse_cpu_roles(text, o.cpus.roles, error)) throw CLI::ValidationError("--cpus", error);
         },
         "R0,R1,...: one role per CPU, 0 for control, 1 to 255 for isolated")
      ->default_str("0,0,1,1");

  add_debugger_options(app, out);

  app.add_option("--coverage", out.coverage_path,
                 "write the guest blocks the run executed to FILE (the run is on Unicorn, whose block hook sees them)");
  // Listed here, parsed apart: a replay takes its own few options.
  app.add_option("--replay", out.replay_path,
                 "run the record in FILE again (vexo-sim --replay FILE --help: the options it takes)");

  const SplitLine line = split_line(app, argc, argv);
  const bool replay = asks_replay(line);
  if (auto status = replay ? parse_replay_line(argv[0], line, out) : parse_app(app, cli_words(argv[0], line, false)))
    return status;
  if (auto status = check_goto(out, replay)) return status;
  if (env_engine_named && !engine_from_name(env_engine)) {
    std::fprintf(stderr, "vexo-sim: VEXO_ENGINE: %s\n", kEngineNames);
    return exit_status::kUsage;
  }
  if (replay) return std::nullopt;
  o.clock = clock == "host" ? ClockSource::kHost : ClockSource::kVirtual;
  if (!out.record_path.empty() && o.clock == ClockSource::kHost) {
    std::fprintf(stderr, "vexo-sim: --record: needs --clock virtual (host time is not recorded)\n");
    return exit_status::kUsage;
  }
  out.run_words = run_words(app, line.tool);
  o.argv = {out.elf};
  o.argv.insert(o.argv.end(), line.guest.begin(), line.guest.end());
  if (std::string e = Process::check_args(o.argv); !e.empty()) {
    std::fprintf(stderr, "vexo-sim: %s\n", e.c_str());
    return exit_status::kUsage;
  }
  return std::nullopt;
}

}  // namespace vexo
