/*
 * Carries one guest call from the trap to its result. The dispatcher first lets the console hook
 * and the input wait act, then gets a result either live, from an injection, the test's answer or
 * the handler, or as the replayer plans it. The recorder brackets that work, and the trace line is
 * written inside the same try block, so a standard exception from either becomes a stop of the
 * run. Live and replayed calls share one set of counters, which the K of an injection is matched
 * against.
 */
#include "sim/kernel/dispatch.h"

#include <cerrno>
#include <cinttypes>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <stdexcept>

#include "sim/base/errno.h"
#include "sim/kernel/record.h"

namespace vexo {

// Splits at the first '='. For example, "mkdir#2=-17" gives num 34, nth 2 and value -17: the
// second mkdirat returns -17. Without a '#', nth stays 0 and every call of that name matches.
std::optional<Injection> parse_injection(std::string_view text, std::string& error) {
  const size_t eq = text.find('=');
  if (eq == std::string_view::npos) {
    error = "injection '" + std::string(text) + "' has no '='";
    return std::nullopt;
  }
  std::string name(text.substr(0, eq));
  Injection inj;
  if (size_t hash = name.find('#'); hash != std::string::npos) {
    const std::string k = name.substr(hash + 1);
    char* end = nullptr;
    errno = 0;
    inj.nth = std::strtoull(k.c_str(), &end, 10);
    // strtoull turns "-1" into a huge count without reporting an error, hence the test of the
    // first character. Zero is refused because nth 0 already means every call.
    if (k.empty() || *end || errno || inj.nth == 0 || k[0] == '-') {
      error = "injection '" + std::string(text) + "': #K must be a count from 1";
      return std::nullopt;
    }
    name.resize(hash);
  }
  const CallInfo* info = call_by_name(name.c_str());
  if (!info) {
    error = "injection '" + std::string(text) + "': no call named '" + name + "'";
    return std::nullopt;
  }
  inj.num = info->num;
  const std::string v(text.substr(eq + 1));
  char* end = nullptr;
  errno = 0;
  // Base 0 accepts prefixes: 0x10 is 16 and 010 is 8.
  inj.value = static_cast<int64_t>(std::strtoll(v.c_str(), &end, 0));
  if (v.empty() || *end || errno) {
    // Values above INT64_MAX are taken as the unsigned 64-bit pattern.
    errno = 0;
    // For example, 0xffffffffffffffda overflows strtoll, and read here as unsigned it becomes -38.
    inj.value = static_cast<int64_t>(std::strtoull(v.c_str(), &end, 0));
    // Without the '-' test, -9223372036854775809 would wrap round to INT64_MAX.
    if (v.empty() || *end || errno || v[0] == '-') {
      error = "injection '" + std::string(text) + "': bad value";
      return std::nullopt;
    }
  }
  return inj;
}

Dispatcher::Dispatcher(Services services, ConsoleHook& console, Stopper& stopper, InputWait* wait, DispatchOptions o,
                       Answer answer)
    : services_(services),
      console_(console),
      stopper_(stopper),
      wait_(wait),
      o_(std::move(o)),
      answer_(std::move(answer)) {}

// The order decides who wins: injections, then the test's answer, then the unknown-number report,
// then the handler. The call is counted before all of them, so injected calls use up a number too.
int64_t Dispatcher::answer(const Call& c, const CallInfo* info, bool& injected) {
  const uint64_t nth = ++counts_[c.num < kMaxCall ? c.num : kMaxCall];
  for (const Injection& inj : o_.injections) {
    // The first match in the list wins, so a #K entry placed after an unnumbered one for the same
    // call has no effect.
    if (inj.num == c.num && (inj.nth == 0 || inj.nth == nth)) {
      injected = true;
      return inj.value;
    }
  }
  int64_t ret = 0;
  if (answer_ && answer_(c, ret)) {
    injected = true;
    return ret;
  }
  if (!info) {
    // Once the map is full, numbers already in it keep their own counts; only new ones go to the
    // shared counter.
    if (unknown_.size() >= kMaxUnknown && !unknown_.count(c.num)) {
      if (other_unknown_++ == 0 && !o_.quiet) {
        console_.flush();
        std::fprintf(stderr,
                     "vexo-sim: unknown call %" PRIu64 " at pc %#" PRIx64
                     " is the %zuth unknown number; further new ones are counted together, not shown\n",
                     c.num, c.pc, kMaxUnknown + 1);
      }
      return err::kNoSys;
    }
    UnknownCall& u = unknown_[c.num];
    if (u.count++ == 0) {
      u.first_pc = c.pc;
      if (!o_.quiet) {
        // The console's held-back bytes come first, so that a shared
        // terminal or file shows both in the order they were made.
        console_.flush();
        std::fprintf(stderr,
                     "vexo-sim: unknown call %" PRIu64 " at pc %#" PRIx64
                     " (it returns -38; later calls of it are counted, not shown)\n",
                     c.num, c.pc);
      }
    }
    return err::kNoSys;
  }
  if (o_.throw_in && *o_.throw_in == c.num) throw std::runtime_error("the handler was made to throw (test hook)");
  return run_handler(c, *info);
}

// The replayer decides how the call is made and checks what it gave; the
// handler, when the plan runs one, is run here.
int64_t Dispatcher::replayed(const Call& c, uint64_t insns, const CallInfo* info, bool& injected) {
  // Counted as in answer(), so that #K still fits when set_replay switches the run back to live.
  ++counts_[c.num < kMaxCall ? c.num : kMaxCall];
  const ReplayPlan p = o_.replay->plan(c, insns, info, stopper_);
  injected = p.injected;
  if (p.settled) return p.ret;
  // A null info cannot be run, so for an unknown number the plan must be settled or ask for no
  // run.
  const int64_t got = p.run == ReplayPlan::Run::kNone ? 0 : run_handler(c, *info);
  return o_.replay->settle(c, p, got, stopper_);
}

bool Dispatcher::dispatch(const Call& c, uint64_t insns, int64_t& ret) {
  // Returning here leaves the call uncounted, unrecorded and untraced, so making it again on
  // resume does not count it twice.
  if (console_.before_call(c) && wait_ && !wait_->wait_input()) return false;
  const CallInfo* info = call_info(c.num);
  bool injected = false;
  if (o_.record) o_.record->begin();
  try {
    ret = o_.replay ? replayed(c, insns, info, injected) : answer(c, info, injected);
    if (o_.keep_trace || o_.trace) write_trace(c, info, ret, insns, injected);
  } catch (const std::exception& e) {
    // The run ends here, so the guest never sees what x0 holds.
    stopper_.stop_with(Stop::kError, std::string("call ") + (info ? info->name : "unknown") + " failed: " + e.what());
    ret = err::kIo;
  } catch (...) {
    stopper_.stop_with(Stop::kError, std::string("call ") + (info ? info->name : "unknown") + " failed");
    ret = err::kIo;
  }
  // Reached after a caught exception as well, so each begin() is matched by an end() and a failed
  // call is recorded with kIo.
  if (o_.record) o_.record->end(c, insns, ret, injected);
  return true;
}

// Called only while a trace is kept or written.
void Dispatcher::write_trace(const Call& c, const CallInfo* info, int64_t ret, uint64_t insns, bool injected) {
  const TraceRecord r{c.num, {c.x[0], c.x[1], c.x[2], c.x[3], c.x[4], c.x[5]}, ret, c.pc, insns, injected};
  if (o_.keep_trace) trace_.push_back(r);
  if (o_.trace && !trace_failed_) {
    if (o_.trace == stderr) console_.flush();
    std::fprintf(o_.trace,
                 "{\"num\":%" PRIu64 ",\"name\":\"%s\",\"x\":[%" PRIu64 ",%" PRIu64 ",%" PRIu64 ",%" PRIu64 ",%" PRIu64
                 ",%" PRIu64 "],\"ret\":%" PRId64 ",\"pc\":%" PRIu64 ",\"insns\":%" PRIu64 "%s}\n",
                 c.num, info ? info->name : "unknown", c.x[0], c.x[1], c.x[2], c.x[3], c.x[4], c.x[5], ret, c.pc, insns,
                 injected ? ",\"injected\":true" : "");
    // The flag ends further writes, so the stop is raised once; records kept in memory still grow.
    if (std::ferror(o_.trace)) {
      trace_failed_ = true;
      stopper_.stop_with(Stop::kOutputFailed, std::string("trace: ") + std::strerror(errno));
    }
  }
}

}  // namespace vexo
