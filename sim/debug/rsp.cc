#include "sim/debug/rsp.h"

#include <algorithm>
#include <vector>

#include "sim/debug/tdesc.h"

namespace vexo::debug {
namespace {

// Replies use lowercase digits; hex_value() takes either case on input.
constexpr char kDigits[] = "0123456789abcdef";
// Errors are bare codes to GDB; these two tell a malformed packet from a
// refused guest access (EFAULT).
constexpr std::string_view kMalformed = "E01";
constexpr std::string_view kFault = "E0e";
// Events that can wait while the guest runs. In all-stop mode GDB sends
// nothing but the interrupt byte then, so a longer queue is noise.
constexpr size_t kMaxDeferred = 16;

// Gives -1 for a non-digit, so callers test the sign before they shift or combine the result.
int hex_value(uint8_t c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Uses the low eight bits and always gives two digits, so 5 becomes "05"; checksums and byte
// strings depend on that fixed width.
std::string hex2(unsigned v) { return {kDigits[(v >> 4) & 15], kDigits[v & 15]}; }

// "ADDR,LEN" followed by sep and the rest (returned in tail), or the end
// when sep is 0.
bool parse_range(std::string_view s, char sep, uint64_t& addr, uint64_t& len, std::string_view& tail) {
  size_t comma = s.find(',');
  if (comma == std::string_view::npos) return false;
  // Looked for only after the comma: "1000,4:dead" with ':' ends the length at index 6, giving
  // address 0x1000, length 4 and tail "dead".
  size_t end = sep ? s.find(sep, comma + 1) : s.size();
  if (end == std::string_view::npos) return false;
  if (!parse_hex(s.substr(0, comma), addr) || !parse_hex(s.substr(comma + 1, end - comma - 1), len)) return false;
  tail = end < s.size() ? s.substr(end + 1) : std::string_view{};
  return true;
}

// substr() clamps to the string's end, so a string shorter than the prefix compares unequal
// instead of throwing.
bool starts_with(std::string_view s, std::string_view prefix) { return s.substr(0, prefix.size()) == prefix; }

}  // namespace

// Takes the lowest digit first and inserts each at the front, without leading zeros. The do-while
// makes 0 come out as "0" rather than as an empty string.
std::string hex_number(uint64_t v) {
  std::string s;
  do {
    s.insert(s.begin(), kDigits[v & 15]);
    v >>= 4;
  } while (v);
  return s;
}

// Sixteen digits fill 64 bits, so the shift never loses any; leading zeros count towards that
// limit. "1f" goes 1, then 1 << 4 | 15 = 31. After a failure v may hold a partial value.
bool parse_hex(std::string_view s, uint64_t& v) {
  if (s.empty() || s.size() > 16) return false;
  v = 0;
  for (char c : s) {
    int d = hex_value(static_cast<uint8_t>(c));
    if (d < 0) return false;
    v = v << 4 | static_cast<uint64_t>(d);
  }
  return true;
}

// The sum of the bytes modulo 256: "OK" is 0x4f + 0x4b = 0x9a, so frame() gives "$OK#9a".
uint8_t checksum(std::string_view payload) {
  uint8_t sum = 0;
  for (char c : payload) sum = static_cast<uint8_t>(sum + static_cast<uint8_t>(c));
  return sum;
}

std::string frame(std::string_view payload) {
  std::string s;
  // The four extra bytes are '$', '#' and the two checksum digits.
  s.reserve(payload.size() + 4);
  s += '$';
  s += payload;
  s += '#';
  s += hex2(checksum(payload));
  return s;
}

std::string to_hex(const uint8_t* p, size_t n) {
  std::string s;
  s.reserve(2 * n);
  for (size_t i = 0; i < n; ++i) s += hex2(p[i]);
  return s;
}

// Empty input succeeds with empty output. On a bad digit out keeps the bytes decoded so far, so it
// is to be used only after true.
bool from_hex(std::string_view hex, std::string& out) {
  if (hex.size() % 2) return false;
  out.clear();
  out.reserve(hex.size() / 2);
  for (size_t i = 0; i < hex.size(); i += 2) {
    int hi = hex_value(static_cast<uint8_t>(hex[i])), lo = hex_value(static_cast<uint8_t>(hex[i + 1]));
    if (hi < 0 || lo < 0) return false;
    out += static_cast<char>(hi << 4 | lo);
  }
  return true;
}

std::string escape_binary(std::string_view data) {
  std::string s;
  s.reserve(data.size());
  for (char c : data) {
    if (c == '#' || c == '$' || c == '}' || c == '*') {
      s += '}';
      // A '#' (0x23) goes out as '}' and 0x03. Output can thus reach twice the input's size, which
      // q_xfer_features() allows for.
      s += static_cast<char>(c ^ 0x20);
    } else {
      s += c;
    }
  }
  return s;
}

bool unescape_binary(std::string_view data, std::string& out) {
  out.clear();
  out.reserve(data.size());
  for (size_t i = 0; i < data.size(); ++i) {
    if (data[i] != '}') {
      out += data[i];
    } else {
      // Steps onto the escaped byte, which is then taken whatever it is, even another '}'.
      if (++i == data.size()) return false;
      out += static_cast<char>(data[i] ^ 0x20);
    }
  }
  return true;
}

// Example: in "0* " the count byte is a space, 32, so 32 - 29 = 3 more zeros follow and the result
// is "0000".
bool expand_rle(std::string_view data, std::string& out) {
  out.clear();
  out.reserve(data.size());
  for (size_t i = 0; i < data.size(); ++i) {
    if (data[i] != '*') {
      out += data[i];
      continue;
    }
    // A count byte n stands for n - 29 more of the byte before: printable,
    // from ' ' (3 more) up, never '#' or '$'.
    if (out.empty() || i + 1 == data.size()) return false;
    uint8_t n = static_cast<uint8_t>(data[++i]);
    if (n < ' ' || n > '~' || n == '#' || n == '$') return false;
    // The check above keeps n within 32 to 126, so this lies between 3 and 97 and cannot wrap
    // below zero.
    size_t repeats = n - 29u;
    // Tested before the append, so that a short packet with many repeat counts cannot grow the
    // buffer past the limit.
    if (out.size() + repeats > kMaxPacket) return false;
    out.append(repeats, out.back());
  }
  // Literal bytes were appended without a check, so the limit is tested once more here.
  return out.size() <= kMaxPacket;
}

// The state lives in members, so a packet may arrive split over any number of reads. The event for
// a packet comes with its second checksum digit.
std::optional<Framer::Event> Framer::push(uint8_t byte) {
  using Kind = Event::Kind;
  if (byte == '$') {
    // Also in the middle of a packet: '$' never occurs inside one (binary data
    // escapes it), so the packet before it was cut short.
    state_ = State::kData;
    payload_.clear();
    sum_ = 0;
    overlong_ = false;
    return std::nullopt;
  }
  switch (state_) {
    case State::kIdle:
      // Only outside a packet is 0x03 an interrupt; in kData it is an ordinary payload byte, such
      // as an escaped '#'.
      if (byte == 0x03) return Event{Kind::kInterrupt, {}};
      if (byte == '+') return Event{Kind::kAck, {}};
      if (byte == '-') return Event{Kind::kNak, {}};
      return std::nullopt;
    case State::kData:
      if (byte == '#') {
        state_ = State::kSum1;
        return std::nullopt;
      }
      // Summed over the bytes as sent, before unescaping or expansion, and also past the size
      // limit, so that an overlong packet's checksum can still be verified.
      sum_ = static_cast<uint8_t>(sum_ + byte);
      if (payload_.size() < kMaxPacket) {
        payload_ += static_cast<char>(byte);
      } else {
        overlong_ = true;
      }
      return std::nullopt;
    case State::kSum1:
      // A bad first digit is remembered as -1 and the second is still consumed, so the pair yields
      // one kBadChecksum and framing goes on after it.
      sent_sum_ = hex_value(byte) < 0 ? -1 : hex_value(byte) << 4;
      state_ = State::kSum2;
      return std::nullopt;
    case State::kSum2: {
      state_ = State::kIdle;
      // For "9a" this is 0x90 | 0x0a = 0x9a. The sign tests come first because an OR with -1 means
      // nothing.
      bool ok = sent_sum_ >= 0 && hex_value(byte) >= 0 && (sent_sum_ | hex_value(byte)) == sum_;
      // Tested before the length: a damaged packet is asked for again, whereas an intact overlong
      // one would only come back the same.
      if (!ok) return Event{Kind::kBadChecksum, {}};
      if (overlong_) return Event{Kind::kOverlong, {}};
      // Moving the buffer out is fine because the next '$' clears payload_ before it is used
      // again.
      return Event{Kind::kPacket, std::move(payload_)};
    }
  }
  return std::nullopt;
}

const RspSession::Route RspSession::kRoutes[] = {
    // Walked in order: a longer prefix comes before a shorter one it extends.
    {"qSupported", &RspSession::q_supported},
    {"qXfer:features:read:", &RspSession::q_xfer_features},
    {"qXfer:auxv:read:", &RspSession::q_xfer_auxv},
    {"qXfer:exec-file:read:", &RspSession::q_xfer_exec_file},
    // Host I/O is never run-length encoded by GDB, and pwrite carries binary.
    {"vFile:", &RspSession::v_file, true},
    {"qAttached", &RspSession::q_attached},
    {"qC", &RspSession::q_current_thread},
    {"qfThreadInfo", &RspSession::q_first_thread},
    {"qsThreadInfo", &RspSession::q_next_thread},
    {"qRcmd,", &RspSession::q_rcmd},
    {"QStartNoAckMode", &RspSession::start_no_ack},
    {"QCatchSyscalls:", &RspSession::catch_syscalls},
    {"vCont?", &RspSession::v_cont_query},
    {"vCont;", &RspSession::v_cont},
    {"vKill", &RspSession::v_kill},
    {"?", &RspSession::halt_reason},
    {"H", &RspSession::set_thread},
    {"T", &RspSession::thread_alive},
    {"g", &RspSession::read_registers},
    {"G", &RspSession::write_registers},
    {"p", &RspSession::read_register},
    {"P", &RspSession::write_register},
    {"m", &RspSession::read_memory},
    {"M", &RspSession::write_memory_hex},
    {"X", &RspSession::write_memory_binary, true},
    {"Z", &RspSession::insert_point},
    {"z", &RspSession::remove_point},
    {"c", &RspSession::cont},
    {"s", &RspSession::step},
    {"C", &RspSession::cont_signal},
    {"S", &RspSession::step_signal},
    {"bc", &RspSession::reverse_cont},
    {"bs", &RspSession::reverse_step},
    {"k", &RspSession::kill},
    {"D", &RspSession::detach},
};

RspSession::RspSession(DebugTarget& target, Transport& transport)
    : target_(target), transport_(transport), process_(target.process_view()) {
  if (process_) host_io_ = std::make_unique<HostIo>(*process_, kMaxPacket);
}

// Takes one event at a time from the deferred queue, then the inbox, then a blocking read. ended_
// is looked at after each event, so nothing that follows a detach or kill is handled.
SessionEnd RspSession::serve() {
  uint8_t buf[4096];
  while (!ended_) {
    // Deferred events were read before anything now in the inbox, so they go first to keep the
    // debugger's order.
    if (!deferred_.empty()) {
      // Moved out and popped before it is handled: the handler may resume the guest, and
      // interrupt_requested() then pushes onto this same queue.
      Framer::Event e = std::move(deferred_.front());
      deferred_.pop_front();
      on_event(e);
      continue;
    }
    if (inbox_pos_ < inbox_.size()) {
      // The position advances before on_event() runs, because a resume in there may frame the rest
      // of the inbox and clear it.
      if (auto e = framer_.push(static_cast<uint8_t>(inbox_[inbox_pos_++]))) on_event(*e);
      continue;
    }
    inbox_.clear();
    inbox_pos_ = 0;
    size_t n = transport_.read(buf, sizeof buf);
    if (n == 0) return SessionEnd::kDisconnected;
    inbox_.append(reinterpret_cast<const char*>(buf), n);
  }
  return *ended_;
}

void RspSession::on_event(const Framer::Event& e) {
  using Kind = Framer::Event::Kind;
  switch (e.kind) {
    case Kind::kPacket: {
      // Sent before handle(), which may not return until the guest stops. It also means that
      // QStartNoAckMode is itself still acknowledged, as the handler clears ack_mode_ only
      // afterwards.
      if (ack_mode_) transport_.write("+");
      std::string reply = handle(e.payload);
      // An empty reply is still sent, as "$#00"; only no_reply_ suppresses it.
      if (!no_reply_) send(reply);
      break;
    }
    case Kind::kOverlong:
      // Intact but longer than we said we take: refused, not retransmitted.
      if (ack_mode_) transport_.write("+");
      send(kMalformed);
      break;
    case Kind::kBadChecksum:
      if (ack_mode_) transport_.write("-");
      break;
    case Kind::kNak:
      // Resends the stored frame without running the handler again, so a lost reply does not
      // repeat a write or a step.
      if (ack_mode_ && !last_sent_.empty()) transport_.write(last_sent_);
      break;
    case Kind::kAck:
    case Kind::kInterrupt:  // the guest is already stopped
      break;
  }
}

void RspSession::send(std::string_view payload) {
  last_sent_ = frame(payload);
  transport_.write(last_sent_);
}

std::string RspSession::handle(std::string_view packet) {
  // Reset for each packet, as the handler for 'k' is the one that sets it.
  no_reply_ = false;
  for (const Route& r : kRoutes) {
    if (!starts_with(packet, r.prefix)) continue;
    std::string_view args = packet.substr(r.prefix.size());
    // Binary data ('X') may hold a literal '*'; the arguments of every
    // other packet may come run-length encoded. Packets not served are
    // left alone, whatever their bytes.
    std::string expanded;
    if (!r.binary) {
      if (!expand_rle(args, expanded)) return std::string(kMalformed);
      // args now points into expanded, which is declared outside this block so that it outlives
      // the handler call.
      args = expanded;
    }
    return (this->*r.handler)(args);
  }
  // No route matched: the empty reply tells the debugger that the packet is unknown.
  return {};
}

bool RspSession::interrupt_requested() {
  // Outside a run nothing is read, so that serve() alone takes the bytes and keeps their order.
  if (!running_) return false;
  uint8_t buf[1024];
  size_t n = transport_.read_nowait(buf, sizeof buf);
  inbox_.append(reinterpret_cast<const char*>(buf), n);
  while (inbox_pos_ < inbox_.size()) {
    auto e = framer_.push(static_cast<uint8_t>(inbox_[inbox_pos_++]));
    if (!e) continue;
    if (e->kind == Framer::Event::Kind::kInterrupt) {
      // Stays set until run() clears it, so each later poll in the same run also returns true.
      interrupted_ = true;
    } else if (deferred_.size() < kMaxDeferred) {
      deferred_.push_back(std::move(*e));
    }
  }
  // Everything read is framed by now; a long run must not pile up bytes.
  inbox_.clear();
  inbox_pos_ = 0;
  if (transport_.peer_gone()) interrupted_ = true;
  return interrupted_;
}

std::string RspSession::stop_reply(const StopEvent& e) {
  using Reason = StopEvent::Reason;
  const std::string process = multiprocess_ ? ";process:" + hex_number(process_->pid()) : "";
  if (e.reason == Reason::kExited) return "W" + hex2(static_cast<unsigned>(e.exit_status) & 0xff) + process;
  if (e.reason == Reason::kTerminated) return "X" + hex2(static_cast<unsigned>(e.signal)) + process;
  Signal sig = e.reason == Reason::kSignal ? e.signal : Signal::kTrap;
  std::string s = "T" + hex2(static_cast<unsigned>(sig));
  switch (e.reason) {
    case Reason::kSoftwareBreak:
      s += "swbreak:;";
      break;
    case Reason::kHardwareBreak:
      s += "hwbreak:;";
      break;
    case Reason::kWatch:
      s += e.watch_kind == WatchKind::kWrite ? "watch:" : e.watch_kind == WatchKind::kRead ? "rwatch:" : "awatch:";
      s += hex_number(e.address) + ";";
      break;
    case Reason::kNoHistory:
      s += reverse_ ? "replaylog:begin;" : "replaylog:end;";
      break;
    case Reason::kCallEntry:
      s += "syscall_entry:" + hex_number(e.call) + ";";
      break;
    case Reason::kCallReturn:
      s += "syscall_return:" + hex_number(e.call) + ";";
      break;
    case Reason::kSignal:
    case Reason::kExited:
    case Reason::kTerminated:
      break;
  }
  s += "thread:" + thread_id() + ";";
  uint8_t pc[8];
  if (target_.read_register(kRegPc, pc)) s += hex2(kRegPc) + ":" + to_hex(pc, 8) + ";";
  return s;
}

std::string RspSession::run(Resume kind) {
  reverse_ = kind == Resume::kReverseContinue || kind == Resume::kReverseStep;
  running_ = true;
  interrupted_ = false;
  StopEvent e = target_.resume(kind, *this);
  running_ = false;
  interrupted_ = false;
  last_stop_ = stop_reply(e);
  if (e.reason == StopEvent::Reason::kExited || e.reason == StopEvent::Reason::kTerminated)
    ended_ = SessionEnd::kExited;
  return last_stop_;
}

std::string RspSession::resume_at(std::string_view addr, Resume kind) {
  if (!addr.empty()) {
    uint64_t pc;
    if (!parse_hex(addr, pc)) return std::string(kMalformed);
    uint8_t bytes[8];
    // Least significant byte first: 0x1234 becomes 34 12 followed by six zero bytes.
    for (int i = 0; i < 8; ++i) bytes[i] = static_cast<uint8_t>(pc >> (8 * i));
    // The pc is set before the run starts; if the target refuses it, the guest stays stopped.
    if (!target_.write_register(kRegPc, bytes)) return std::string(kMalformed);
  }
  return run(kind);
}

std::string RspSession::q_supported(std::string_view args) {
  std::string s = "PacketSize=" + hex_number(kMaxPacket) +
                  ";qXfer:features:read+;swbreak+;hwbreak+;vContSupported+;QStartNoAckMode+";
  if (target_.supports_reverse()) s += ";ReverseStep+;ReverseContinue+";
  if (process_) {
    s += ";qXfer:auxv:read+;qXfer:exec-file:read+";
    // The debugger's features, "name+" among others separated by ';'.
    multiprocess_ = false;
    if (!args.empty() && args[0] == ':') args.remove_prefix(1);
    while (!args.empty()) {
      const size_t semi = args.find(';');
      if (args.substr(0, semi) == "multiprocess+") multiprocess_ = true;
      args = semi == std::string_view::npos ? std::string_view{} : args.substr(semi + 1);
    }
    if (multiprocess_) s += ";multiprocess+";
  }
  if (target_.supports_call_catch()) s += ";QCatchSyscalls+";
  return s;
}

std::string RspSession::thread_id() const { return multiprocess_ ? "p" + hex_number(process_->pid()) + ".1" : "1"; }

namespace {

// A qXfer read of `data`: "OFFSET,LENGTH" in args; the reply is a chunk
// that fits a packet once escaped (escaping can double a byte), 'l' when
// it ends the data.
std::string xfer_chunk(std::string_view data, std::string_view args) {
  uint64_t offset, length;
  std::string_view tail;
  if (!parse_range(args, 0, offset, length, tail)) return std::string(kMalformed);
  if (offset >= data.size()) return "l";
  length = std::min<uint64_t>(length, (kMaxPacket - 1) / 2);
  std::string_view chunk = data.substr(offset, length);
  return (offset + chunk.size() < data.size() ? "m" : "l") + escape_binary(chunk);
}

}  // namespace

std::string RspSession::q_xfer_auxv(std::string_view args) {
  // "ANNEX:OFFSET,LENGTH" with an empty annex: the one process's vector.
  if (!process_) return {};
  if (args.empty() || args[0] != ':') return "E00";
  return xfer_chunk(process_->auxv(), args.substr(1));
}

std::string RspSession::q_xfer_exec_file(std::string_view args) {
  // "PID:OFFSET,LENGTH", the pid in hex or empty for the current process.
  if (!process_) return {};
  const size_t colon = args.find(':');
  if (colon == std::string_view::npos) return std::string(kMalformed);
  uint64_t pid = process_->pid();
  if (colon && !parse_hex(args.substr(0, colon), pid)) return std::string(kMalformed);
  if (pid != process_->pid()) return "E00";
  return xfer_chunk(process_->exec_file(), args.substr(colon + 1));
}

std::string RspSession::v_file(std::string_view args) { return host_io_ ? host_io_->handle(args) : std::string(); }

std::string RspSession::q_xfer_features(std::string_view args) {
  // "ANNEX:OFFSET,LENGTH"; the one annex is target.xml.
  size_t colon = args.find(':');
  if (colon == std::string_view::npos) return std::string(kMalformed);
  if (args.substr(0, colon) != "target.xml") return "E00";
  return xfer_chunk(target_xml(), args.substr(colon + 1));
}

std::string RspSession::q_attached(std::string_view args) {
  // Attached to a guest that was there before us: when GDB quits it
  // detaches and the guest runs on, rather than being killed.
  if (!args.empty() && args[0] != ':') return {};
  return "1";
}

std::string RspSession::q_current_thread(std::string_view args) { return args.empty() ? "QC" + thread_id() : ""; }
std::string RspSession::q_first_thread(std::string_view args) { return args.empty() ? "m" + thread_id() : ""; }
std::string RspSession::q_next_thread(std::string_view args) { return args.empty() ? "l" : ""; }

// "qRcmd,HEX": a `monitor` command. Its output goes out as 'O' packets
// before the reply, "OK" when done; a refused command is its one line,
// then E01, which GDB shows as an error of the command.
std::string RspSession::q_rcmd(std::string_view args) {
  std::string command;
  if (!from_hex(args, command)) return std::string(kMalformed);
  running_ = true;
  interrupted_ = false;
  std::optional<MonitorReply> r = target_.monitor(command, *this);
  running_ = false;
  interrupted_ = false;
  if (!r) return {};
  if (r->moved) last_stop_ = stop_reply(*r->moved);
  // Each 'O' holds what fits a packet: two hex digits a byte after the 'O'.
  constexpr size_t kChunk = (kMaxPacket - 1) / 2;
  for (size_t at = 0; at < r->text.size(); at += kChunk) {
    const std::string_view part = std::string_view(r->text).substr(at, kChunk);
    send("O" + to_hex(reinterpret_cast<const uint8_t*>(part.data()), part.size()));
  }
  return r->ok ? "OK" : std::string(kMalformed);
}

std::string RspSession::start_no_ack(std::string_view args) {
  if (!args.empty()) return {};
  // This packet was acknowledged already; from here on neither side does.
  ack_mode_ = false;
  return "OK";
}

// "0" catches no call, "1" every call, "1;N;N..." those numbered (hex). A
// refused packet leaves the catch as it was.
std::string RspSession::catch_syscalls(std::string_view args) {
  if (!target_.supports_call_catch()) return {};
  CallCatch c;
  if (args == "1") {
    c.on = c.all = true;
  } else if (starts_with(args, "1;")) {
    c.on = true;
    std::string_view rest = args.substr(2);
    while (true) {
      const size_t semi = rest.find(';');
      uint64_t num;
      if (!parse_hex(rest.substr(0, semi), num)) return std::string(kMalformed);
      c.numbers.push_back(num);
      if (semi == std::string_view::npos) break;
      rest = rest.substr(semi + 1);
    }
    std::sort(c.numbers.begin(), c.numbers.end());
    c.numbers.erase(std::unique(c.numbers.begin(), c.numbers.end()), c.numbers.end());
  } else if (args != "0") {
    return std::string(kMalformed);
  }
  return target_.set_call_catch(c) ? "OK" : std::string(kMalformed);
}

std::string RspSession::v_cont_query(std::string_view args) { return args.empty() ? "vCont;c;C;s;S;t" : ""; }

std::string RspSession::v_cont(std::string_view args) {
  // Actions "a[:thread]" separated by ';'. With one thread the first
  // resuming action is the one that applies to it; 't' has nothing to stop.
  if (args.empty()) return std::string(kMalformed);
  std::optional<Resume> kind;
  while (!args.empty()) {
    size_t semi = args.find(';');
    std::string_view action = args.substr(0, semi);
    args = semi == std::string_view::npos ? std::string_view{} : args.substr(semi + 1);
    // Drops the ":thread" part, which is not checked since there is one thread; without a colon,
    // substr() takes the whole action.
    std::string_view verb = action.substr(0, action.find(':'));
    std::optional<Resume> k;
    // Three characters are the letter and two signal digits, as in "C05"; the digits are ignored
    // because no signal is delivered.
    if (verb == "c" || (verb.size() == 3 && verb[0] == 'C')) {
      k = Resume::kContinue;
    } else if (verb == "s" || (verb.size() == 3 && verb[0] == 'S')) {
      k = Resume::kStep;
    } else if (verb != "t") {
      return std::string(kMalformed);
    }
    // For "s:1;c" the step is kept and the later continue ignored. The loop still goes on, so a
    // bad action further along refuses the packet before the guest has moved.
    if (k && !kind) kind = k;
  }
  if (!kind) return "OK";
  return run(*kind);
}

// Unlike 'k', this form is answered, so no_reply_ stays false.
std::string RspSession::v_kill(std::string_view args) {
  if (!args.empty() && args[0] != ';') return {};
  target_.kill();
  ended_ = SessionEnd::kKilled;
  return "OK";
}

std::string RspSession::halt_reason(std::string_view args) {
  if (!args.empty()) return {};
  // Before the first run there is no stop to repeat, so a plain trap is made up and remembered.
  if (last_stop_.empty()) last_stop_ = stop_reply(StopEvent::trap());
  return last_stop_;
}

std::string RspSession::set_thread(std::string_view) { return "OK"; }

std::string RspSession::thread_alive(std::string_view args) {
  // "pPID.TID" (the pid ours or -1, the thread 1 or -1) with the process
  // extensions, else the thread alone.
  if (multiprocess_ && !args.empty() && args[0] == 'p') {
    const size_t dot = args.find('.');
    const std::string_view pid = args.substr(1, dot == std::string_view::npos ? dot : dot - 1);
    uint64_t n;
    const bool ours = pid == "-1" || (parse_hex(pid, n) && n == process_->pid());
    args = dot == std::string_view::npos ? std::string_view("-1") : args.substr(dot + 1);
    if (!ours) return std::string(kMalformed);
  }
  return args == "1" || args == "01" || args == "-1" ? "OK" : std::string(kMalformed);
}

std::string RspSession::read_all_registers() {
  std::string s;
  s.reserve(2 * kRegisterFileBytes);
  uint8_t buf[16];
  for (unsigned r = 0; r < kRegisterCount; ++r) {
    size_t n = register_size(r);
    // "xx" marks a register whose value cannot be had.
    s += target_.read_register(r, buf) ? to_hex(buf, n) : std::string(2 * n, 'x');
  }
  return s;
}

std::string RspSession::read_registers(std::string_view args) { return args.empty() ? read_all_registers() : ""; }

std::string RspSession::write_registers(std::string_view args) {
  std::string bytes;
  // The length must match the whole register file exactly, since the loop below advances through
  // bytes without further checks.
  if (!from_hex(args, bytes) || bytes.size() != kRegisterFileBytes) return std::string(kMalformed);
  size_t at = 0;
  bool ok = true;
  for (unsigned r = 0; r < kRegisterCount; ++r) {
    // Uses &= so that a refused register does not keep the later ones from being written; an error
    // reply can therefore follow a partial write.
    ok &= target_.write_register(r, reinterpret_cast<const uint8_t*>(bytes.data() + at));
    at += register_size(r);
  }
  return ok ? "OK" : std::string(kMalformed);
}

std::string RspSession::read_register(std::string_view args) {
  uint64_t r;
  // The number is hex, so "10" means register 16. It is checked as 64 bits, before the narrowing
  // casts below could wrap a large one into range.
  if (!parse_hex(args, r) || r >= kRegisterCount) return std::string(kMalformed);
  uint8_t buf[16];
  size_t n = register_size(static_cast<unsigned>(r));
  return target_.read_register(static_cast<unsigned>(r), buf) ? to_hex(buf, n) : std::string(2 * n, 'x');
}

std::string RspSession::write_register(std::string_view args) {
  size_t eq = args.find('=');
  uint64_t r;
  std::string bytes;
  // The order matters: the '=' must be found before the split, and r be in range before
  // register_size() is asked about it.
  if (eq == std::string_view::npos || !parse_hex(args.substr(0, eq), r) || r >= kRegisterCount ||
      !from_hex(args.substr(eq + 1), bytes) || bytes.size() != register_size(static_cast<unsigned>(r)))
    return std::string(kMalformed);
  return target_.write_register(static_cast<unsigned>(r), reinterpret_cast<const uint8_t*>(bytes.data()))
             ? "OK"
             : std::string(kMalformed);
}

std::string RspSession::read_memory(std::string_view args) {
  uint64_t addr, len;
  std::string_view tail;
  // A read of nothing is refused: its empty answer would read as "unknown
  // packet".
  if (!parse_range(args, 0, addr, len, tail) || len == 0) return std::string(kMalformed);
  // A shorter answer than asked is allowed, and GDB asks for the rest.
  len = std::min<uint64_t>(len, kMaxPacket / 2);
  // The cap of 8192 bytes bounds this allocation and makes at most 16384 hex digits, exactly
  // kMaxPacket.
  std::vector<uint8_t> buf(len);
  size_t n = target_.read_memory(addr, buf.data(), buf.size());
  // Only a read that got nothing is a fault; a partial one returns the bytes before the unreadable
  // address.
  if (n == 0) return std::string(kFault);
  return to_hex(buf.data(), std::min<size_t>(n, buf.size()));
}

std::string RspSession::write_memory_hex(std::string_view args) {
  uint64_t addr, len;
  std::string_view hex;
  std::string bytes;
  // The declared length must equal the decoded bytes, as in "1000,2:beef"; a mismatch is refused
  // before memory is touched.
  if (!parse_range(args, ':', addr, len, hex) || !from_hex(hex, bytes) || bytes.size() != len)
    return std::string(kMalformed);
  if (len == 0) return "OK";
  return target_.write_memory(addr, reinterpret_cast<const uint8_t*>(bytes.data()), len) ? "OK" : std::string(kFault);
}

std::string RspSession::write_memory_binary(std::string_view args) {
  uint64_t addr, len;
  std::string_view data;
  std::string bytes;
  // The length counts bytes after unescaping, so '}' and 0x03 together count as one.
  if (!parse_range(args, ':', addr, len, data) || !unescape_binary(data, bytes) || bytes.size() != len)
    return std::string(kMalformed);
  // "X addr,0:" is how GDB asks whether X is understood.
  if (len == 0) return "OK";
  return target_.write_memory(addr, reinterpret_cast<const uint8_t*>(bytes.data()), len) ? "OK" : std::string(kFault);
}

std::string RspSession::point(std::string_view args, bool insert) {
  // "TYPE,ADDR,KIND[;conditions]": conditions are not offered, so ignored.
  if (args.size() < 2 || args[1] != ',' || args[0] < '0' || args[0] > '4') return {};
  // 0 and 1 are software and hardware breakpoints, 2 a write watch, 3 a read watch and 4 an access
  // watch. Other types have already got the empty reply.
  int type = args[0] - '0';
  uint64_t addr, kind;
  std::string_view body = args.substr(2), tail;
  // Anything from ';' on is cut off first. For "2,1000,4" the body is "1000,4": a write watch of
  // four bytes at 0x1000.
  if (!parse_range(body.substr(0, body.find(';')), 0, addr, kind, tail)) return std::string(kMalformed);
  bool ok;
  if (type <= 1) {
    BreakKind k = type == 0 ? BreakKind::kSoftware : BreakKind::kHardware;
    ok = insert ? target_.insert_breakpoint(k, addr) : target_.remove_breakpoint(k, addr);
  } else {
    // For a watchpoint this field is the length watched, so zero would cover nothing; for
    // breakpoints it is parsed but not passed on.
    if (kind == 0) return std::string(kMalformed);
    WatchKind k = type == 2 ? WatchKind::kWrite : type == 3 ? WatchKind::kRead : WatchKind::kAccess;
    ok = insert ? target_.insert_watchpoint(k, addr, kind) : target_.remove_watchpoint(k, addr, kind);
  }
  return ok ? "OK" : std::string(kMalformed);
}

std::string RspSession::insert_point(std::string_view args) { return point(args, true); }
std::string RspSession::remove_point(std::string_view args) { return point(args, false); }

std::string RspSession::cont(std::string_view args) { return resume_at(args, Resume::kContinue); }
std::string RspSession::step(std::string_view args) { return resume_at(args, Resume::kStep); }

// "Csig[;addr]": the model delivers no signals, so the signal is dropped and
// the guest resumes as by 'c' (after a fault it stops on the same instruction).
std::string RspSession::resume_with_signal(std::string_view args, Resume kind) {
  // For "05;1000" the signal 05 is checked and dropped, and the guest resumes at 0x1000. Without a
  // ';' the address is empty and the pc is left as it is.
  size_t semi = args.find(';');
  uint64_t sig;
  if (!parse_hex(args.substr(0, semi), sig) || sig > 0xff) return std::string(kMalformed);
  return resume_at(semi == std::string_view::npos ? std::string_view{} : args.substr(semi + 1), kind);
}
std::string RspSession::cont_signal(std::string_view args) { return resume_with_signal(args, Resume::kContinue); }
std::string RspSession::step_signal(std::string_view args) { return resume_with_signal(args, Resume::kStep); }

std::string RspSession::reverse_cont(std::string_view args) {
  if (!args.empty() || !target_.supports_reverse()) return {};
  // Goes straight to run() because the reverse packets carry no address.
  return run(Resume::kReverseContinue);
}
std::string RspSession::reverse_step(std::string_view args) {
  if (!args.empty() || !target_.supports_reverse()) return {};
  return run(Resume::kReverseStep);
}

std::string RspSession::kill(std::string_view args) {
  if (!args.empty()) return {};
  target_.kill();
  ended_ = SessionEnd::kKilled;
  // Without this, on_event() would send the empty string below as an "unsupported" reply.
  no_reply_ = true;
  return {};
}

std::string RspSession::detach(std::string_view args) {
  if (!args.empty() && args[0] != ';') return {};
  target_.detach();
  // serve() returns only after on_event() has sent the "OK".
  ended_ = SessionEnd::kDetached;
  return "OK";
}

}  // namespace vexo::debug
