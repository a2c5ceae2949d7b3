// The console behind descriptors 0, 1 and 2. Output goes to a host
// descriptor (standard output), to a capture string, or nowhere; to a host
// descriptor that is not a terminal it is gathered and written in large
// pieces, the bytes and their order unchanged. Input comes from a host
// descriptor, one line per read, or from a script of chunks, one chunk (or
// the part of it that fits) per read.
#pragma once
#include <cstdint>
#include <string>
#include <vector>

#include "sim/base/call.h"
#include "sim/base/guest_addr.h"
#include "sim/base/guest_memory.h"
#include "sim/base/run_control.h"

namespace vexo {

// One scripted read of descriptor 0: the bytes it delivers, or, when
// `is_result` is set, a bare result (0, -4, ...) that delivers nothing.
struct InputChunk {
  std::string bytes;
  int64_t result = 0;
  bool is_result = false;

  static InputChunk data(std::string b) { return {std::move(b), 0, false}; }
  static InputChunk ret(int64_t r) { return {{}, r, true}; }
};

struct ConsoleOptions {
  int input_fd = -1;  // host descriptor to read lines from; -1: the script
  std::vector<InputChunk> script;
  int output_fd = -1;     // host descriptor for output; -1: capture or discard
  bool capture = true;    // keep output in Console::output() when output_fd is -1
  bool terminal = false;  // output is a terminal: byte 12 clears the screen, nothing is held back
  // Input is a terminal: an end of input there (Ctrl-D) is one event, and
  // the next read waits for the terminal again.
  bool input_terminal = false;
  // Readable once the run must end (the tool's signal handler writes it): a
  // read waiting for input, or a write waiting for room, gives up then.
  int wake_fd = -1;
};

// Ends the run (kInputEnded) when the guest waits for a line after its
// input has ended, (kOutputFailed) when standard output cannot be written,
// and (kInterrupted) when woken through `wake_fd`.
class Console final : public ConsoleHook {
 public:
  // Output gathered for a host descriptor is written once this much is held.
  static constexpr size_t kBufferSize = 64 * 1024;

  Console(GuestMemory& mem, Stopper& stopper, const ConsoleOptions& o);
  // Descriptor 0: at most `count` bytes, never past the first line feed.
  int64_t read(GuestAddr buf, uint64_t count);
  // Descriptors 1 and 2.
  int64_t write(GuestAddr buf, uint64_t count);
  const std::string& output() const { return state_.out; }
  void clear_output() { state_.out.clear(); }
  // True when a read of descriptor 0 would wait for the host input: no
  // whole line is at hand and the input has not ended.
  bool would_block() const {
    return o_.input_fd >= 0 && !state_.ended && state_.pending.find('\n') == std::string::npos;
  }
  // The dispatcher's hook before each call: any call but a read of
  // descriptor 0 means the guest is not merely waiting for a line (so an
  // empty read after it is not the second in a row). True when the call is
  // such a read and would_block().
  bool before_call(const Call& c) override {
    const bool reads_input = c.num == sys::read && c.i32(0) == 0;
    if (!reads_input) state_.waited = false;
    return reads_input && would_block();
  }
  // Writes what is held back; false when standard output failed (now or
  // before), the run then stopped with kOutputFailed and failure() saying why.
  bool flush() override;
  const std::string& failure() const { return failure_; }
  // On a terminal whose last byte written was not a line feed, writes one,
  // so that what the host prints next starts on a line of its own.
  void finish_line();

  // Where the input stands and what was written so far: everything the
  // calls change but the host's side of output (below), and all that a
  // snapshot (sim/kernel/snapshot.h) keeps. Host input already read cannot
  // be given back, so a console reading a host descriptor restores its
  // position in the script only.
  struct State {
    std::string out;        // output kept for output()
    size_t next_chunk = 0;  // the scripted chunk the next read takes
    std::string pending;    // bytes of the current chunk or host line not yet read
    bool ended = false;     // the input has ended
    bool waited = false;    // the last call read descriptor 0 at its end
  };
  State save() const { return state_; }
  void restore(const State& s) { state_ = s; }
  // Replaces the scripted chunks not yet read by `rest`.
  void set_script_rest(std::vector<InputChunk> rest);

 private:
  enum class Fill { kData, kEnd, kWoken };
  void emit(const uint8_t* p, size_t n);
  bool write_all(const char* p, size_t n);
  bool woken() const;
  Fill fill_from_host();
  int64_t read_host(uint64_t count, std::string& chunk);

  GuestMemory& mem_;
  Stopper& stopper_;
  // The options; the script's chunks not yet read are replaced by
  // set_script_rest, never by a restore.
  ConsoleOptions o_;
  State state_;
  std::vector<uint8_t> buf_;  // room for one piece of a write; holds nothing between calls
  // The host's side of output, which no restore can take back: what was
  // gathered for the host descriptor is still owed to it, a failed
  // descriptor stays failed, and the host's terminal is where the bytes
  // last written left it.
  std::string held_;     // output gathered for the host descriptor
  std::string failure_;  // why standard output failed; empty while it works
  bool at_line_start_ = true;
};

}  // namespace vexo
