// The GDB remote protocol on a byte stream: the packet codec, the framer
// that finds packets, acknowledgements and the interrupt byte in what the
// debugger sends, and the session that answers each packet by driving a
// DebugTarget. Nothing here touches a socket: a Transport carries the
// bytes, so that tests and the fuzzer run a session on byte strings.
#pragma once
#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "sim/debug/host_io.h"
#include "sim/debug/target.h"

namespace vexo::debug {

// The largest packet payload either side sends, advertised as PacketSize.
// It holds a 'G' of the whole register file (2 * kRegisterFileBytes + 1) with
// room to spare, and bounds what the framer keeps of an incoming packet.
constexpr size_t kMaxPacket = 0x4000;

uint8_t checksum(std::string_view payload);
// "$payload#cs", the payload sent as it is (the caller escapes binary data).
std::string frame(std::string_view payload);
std::string to_hex(const uint8_t* p, size_t n);
// A number in lower-case hex without leading zeros ("0" for zero).
std::string hex_number(uint64_t v);
// 1 to 16 hex digits, either case; false on anything else.
bool parse_hex(std::string_view s, uint64_t& v);
// Whole hex bytes only; false on an odd length or a non-hex digit.
bool from_hex(std::string_view hex, std::string& out);
// Binary data as sent in a reply: '#', '$', '}' and '*' escaped by '}' and
// the byte xor 0x20 (the '*' so that it cannot be read as a repeat count).
std::string escape_binary(std::string_view data);
// Undoes the '}' escape of binary data (an 'X' payload); false when the data
// ends on a lone '}'.
bool unescape_binary(std::string_view data, std::string& out);
// Expands run-length encoding ("c*n": c repeated n - 29 more times); false
// on a '*' with nothing before it, a count outside ' ' .. '~' or one of '#'
// and '$', or an expansion past kMaxPacket.
bool expand_rle(std::string_view data, std::string& out);

// Splits the debugger's bytes into events. Outside a packet, 0x03 is an
// interrupt and '+'/'-' are acknowledgements; anything else there is noise
// and skipped. A '$' always starts a packet, also in the middle of one (a
// packet cut short is dropped: its sender retransmits on our '-').
class Framer {
 public:
  struct Event {
    enum class Kind { kPacket, kBadChecksum, kOverlong, kInterrupt, kAck, kNak };
    Kind kind;
    std::string payload;  // kPacket: the raw bytes between '$' and '#'
  };
  // At most one event per byte.
  std::optional<Event> push(uint8_t byte);
  bool idle() const { return state_ == State::kIdle; }

 private:
  enum class State { kIdle, kData, kSum1, kSum2 };
  State state_ = State::kIdle;
  std::string payload_;
  uint8_t sum_ = 0;
  bool overlong_ = false;
  int sent_sum_ = 0;
};

// What carries the bytes: a socket in the server, a string in tests.
class Transport {
 public:
  virtual ~Transport() = default;
  // Waits for bytes; 0 when the peer has gone.
  virtual size_t read(uint8_t* buf, size_t cap) = 0;
  // What has already arrived, without waiting; 0 when nothing has.
  virtual size_t read_nowait(uint8_t* buf, size_t cap) = 0;
  virtual void write(std::string_view bytes) = 0;
  virtual int wake_fd() const { return -1; }
  // True once the peer has closed: a running guest is then stopped as if
  // interrupted, rather than left running for nobody.
  virtual bool peer_gone() const { return false; }
};

// How a session ended, for the machine to act on: after kDetached the guest
// runs on without a debugger; after kKilled and kExited the run is over;
// kDisconnected (the debugger vanished) is the machine's to decide.
enum class SessionEnd { kDetached, kKilled, kExited, kDisconnected };

// One debugger connection driving one target, in all-stop mode, with one
// thread (id 1). The guest is taken to be stopped when the session starts.
// With a target that has a process view, a debugger that offers the
// process extensions (multiprocess+) gets them: threads are "pPID.1".
class RspSession : private ResumeControl {
 public:
  RspSession(DebugTarget& target, Transport& transport);

  // Serves packets until the debugger detaches or kills, the guest exits,
  // or the connection closes.
  SessionEnd serve();

  // The packet handler alone: the reply payload for one packet (unframed).
  // Used by serve(); public so that tests can check replies packet by packet.
  std::string handle(std::string_view packet);
  std::optional<SessionEnd> ended() const { return ended_; }

 private:
  using Handler = std::string (RspSession::*)(std::string_view args);
  struct Route {
    std::string_view prefix;
    Handler handler;
    bool binary = false;  // the arguments hold escaped binary data
  };
  static const Route kRoutes[];

  void on_event(const Framer::Event& e);
  void send(std::string_view payload);
  bool interrupt_requested() override;
  int wake_fd() const override { return transport_.wake_fd(); }

  std::string stop_reply(const StopEvent& e);
  std::string run(Resume kind);
  std::string read_all_registers();

  std::string q_supported(std::string_view);
  std::string q_xfer_features(std::string_view);
  std::string q_attached(std::string_view);
  std::string q_current_thread(std::string_view);
  std::string q_first_thread(std::string_view);
  std::string q_next_thread(std::string_view);
  std::string q_rcmd(std::string_view);
  std::string start_no_ack(std::string_view);
  std::string catch_syscalls(std::string_view);
  std::string v_cont_query(std::string_view);
  std::string v_cont(std::string_view);
  std::string v_kill(std::string_view);
  std::string halt_reason(std::string_view);
  std::string set_thread(std::string_view);
  std::string thread_alive(std::string_view);
  std::string read_registers(std::string_view);
  std::string write_registers(std::string_view);
  std::string read_register(std::string_view);
  std::string write_register(std::string_view);
  std::string read_memory(std::string_view);
  std::string write_memory_hex(std::string_view);
  std::string write_memory_binary(std::string_view);
  std::string insert_point(std::string_view);
  std::string remove_point(std::string_view);
  std::string cont(std::string_view);
  std::string step(std::string_view);
  std::string cont_signal(std::string_view);
  std::string step_signal(std::string_view);
  std::string reverse_cont(std::string_view);
  std::string reverse_step(std::string_view);
  std::string kill(std::string_view);
  std::string detach(std::string_view);
  std::string q_xfer_auxv(std::string_view);
  std::string q_xfer_exec_file(std::string_view);
  std::string v_file(std::string_view);
  std::string thread_id() const;
  std::string point(std::string_view args, bool insert);
  std::string resume_at(std::string_view addr, Resume kind);
  std::string resume_with_signal(std::string_view args, Resume kind);

  DebugTarget& target_;
  Transport& transport_;
  Framer framer_;
  bool ack_mode_ = true;
  bool running_ = false;
  bool interrupted_ = false;
  bool no_reply_ = false;  // 'k' is answered by closing, not by a packet
  bool reverse_ = false;   // the direction of the last resume
  std::optional<SessionEnd> ended_;
  const ProcessView* process_;       // null: no process extensions
  bool multiprocess_ = false;        // both sides said multiprocess+
  std::unique_ptr<HostIo> host_io_;  // with a process view
  std::string last_sent_;
  std::string last_stop_;
  // Bytes read and not yet framed; the interrupt check frames them too, so
  // that an interrupt read together with the packet before it is seen.
  std::string inbox_;
  size_t inbox_pos_ = 0;
  // Events that arrived while the guest ran, handled once it stops.
  std::deque<Framer::Event> deferred_;
};

}  // namespace vexo::debug
