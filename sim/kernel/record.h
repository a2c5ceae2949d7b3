// The record of a whole run and its replay. A record holds everything the
// run took from outside the guest: the options that shape it, the ELF's
// digest, the guest's arguments, and every call in order with its
// arguments, result and the bytes its handler wrote into guest memory
// (console input among them). The format is below (record_format).
// Without a Recorder or Replayer in the machine's options none of this
// runs.
//
// A Replayer plans how the dispatcher makes each call of a run from a
// Recording; it runs no handler itself. Calls that reach the outside
// (console input, the file tree) are answered from the record: their
// writes are made again and their result returned, the handler is not run.
// Calls on the model's own state (mappings, the break, the det pipeline,
// CPU roles, ids, power-off, exit) run for real, and a result other than
// the recorded one is a divergence. Console writes run for real (output is
// not input) unless live output is turned off.
#pragma once
#include <array>
#include <cstdint>
#include <cstdio>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "sim/base/guest_memory.h"
#include "sim/base/run_control.h"
#include "sim/kernel/call_table.h"

namespace vexo {

struct CallInfo;
struct RunResult;

using Digest = std::array<uint8_t, 32>;

// SHA-256 (FIPS 180-4), streamed.
class Sha256 {
 public:
  Sha256();
  void add(const void* data, size_t n);
  Digest finish();

 private:
  void block(const uint8_t* p);
  uint32_t h_[8];
  uint8_t buf_[64];
  size_t used_ = 0;
  uint64_t total_ = 0;
};
Digest sha256(const void* data, size_t n);
std::string hex(const Digest& d);

// The file, version 2. Binary; `varint` is LEB128 (7 bits a byte, low
// first, at most 10 bytes), `zigzag` a signed value as a varint
// ((v << 1) ^ (v >> 63)), `string` a varint length and that many bytes,
// `u64` 8 bytes little-endian.
//
//   magic     8 bytes  "VEXOREC\n"
//   version   varint   2
//   length    u64      the file's size; 0 until the trailer is written
//   elf_path  string   the ELF as recorded (absolute)
//   elf_sha   32 bytes SHA-256 of the ELF file
//   engine    string   dynarmic | unicorn | tiered: the engine the run was on
//   words     varint N, N strings: the option words, as given
//   argv      varint N, N strings: the guest's argv, argv[0] included
//   then one 'C' record per call, in order:
//     'C' num:varint flags:varint
//         x[i]:varint for each bit i (0..5) set in flags
//         pc:varint              when flags bit 6 is set
//         insns:varint           instructions retired since the previous call's trap
//         ret:zigzag
//         out:2 bytes            for a write that took bytes (below)
//         when flags bit 8 is set: varint N, then N times addr:varint len:varint len bytes
//     flags: bit i (0..5) x[i] differs from the last call of the same number
//     (all set for a number's first call; numbers from 64 share one slot),
//     bit 6 the pc differs likewise, bit 7 the result was injected, bit 8
//     the call wrote guest memory (consecutive writes kept as one). A write
//     not injected and with a positive result has `out`: the first 2 bytes
//     (little-endian) of the SHA-256 of the ret bytes it took from the
//     guest. A replay that gives a write other bytes is told at that write
//     but for a chance of 1 in 65,536 (then at a later call, or not), which
//     keeps a console write's cost in the record at a few bytes
//   then the end record:
//     'E' stop:varint status:zigzag message:string calls:varint insns:varint
//     stop: 0 power-off, 1 end of input, 2 exit, 3 return, 4 fault, 5 budget,
//     6 model error, 7 output failed, 8 signal (status: its number), 9 paused
//   then the trailer:
//     "VEXOEND\n" length:u64 sha:32 bytes
//     sha: SHA-256 of every byte before it, the head's length counted as
//     zeros, then the head's length (u64)
//
// A whole file has its trailer at its end or a head length equal to its
// size (one changed byte leaves one of the two); it is then checked
// against its digest, and any changed byte is "corrupt record (digest
// mismatch) at byte N", N the first byte that no valid record holds there
// when a field shows it, else the file's size. A file with neither is
// "truncated record at byte N" (its size; "its writer did not finish it"
// when the head length is 0, as in the temporary file of a killed run);
// bytes after a whole record are "trailing bytes after the end at byte N".
namespace record_format {
inline constexpr char kMagic[8] = {'V', 'E', 'X', 'O', 'R', 'E', 'C', '\n'};
inline constexpr uint64_t kVersion = 2;
// The trailer that closes a whole record: this tag, the file's length
// (8 bytes, little-endian) and the digest.
inline constexpr char kTrailerTag[8] = {'V', 'E', 'X', 'O', 'E', 'N', 'D', '\n'};
inline constexpr size_t kTrailerSize = 8 + 8 + 32;
// Bytes of the bare minimum of one call in a file ('C', number, flags,
// instructions, result), and the most a Recording holds in memory per
// byte of the file it was read from (the file's bytes, the calls' fixed
// fields at sizeof(RecordedCall) per kMinCallBytes, the written bytes),
// besides the option words and the arguments: at most kMaxHeaderEntries
// of each (more than any run can have), kHeaderAllowance bytes in all
// beyond their own bytes.
inline constexpr size_t kMinCallBytes = 5;
inline constexpr size_t kMemoryPerFileByte = 24;
inline constexpr size_t kMaxHeaderEntries = 65536;
inline constexpr size_t kHeaderAllowance = 2 * kMaxHeaderEntries * sizeof(std::string);
}  // namespace record_format

// What a run is, before its first instruction.
struct RecordHeader {
  std::string elf_path;            // the ELF as recorded (absolute)
  Digest elf_digest{};             // SHA-256 of the ELF file
  std::string engine;              // the CPU engine's name
  std::vector<std::string> words;  // the tool's options that shape the run, as given
  std::vector<std::string> argv;   // the guest's argument vector, argv[0] included
};

struct RecordedWrite {
  uint64_t addr;
  uint64_t offset;  // into Recording::data
  uint64_t len;
};

struct RecordedCall {
  uint64_t num = 0;
  std::array<uint64_t, 6> x{};
  uint64_t pc = 0;
  uint64_t insns = 0;  // guest instructions retired before the trap
  int64_t ret = 0;
  uint64_t first_write = 0;  // into Recording::writes
  // A write's bytes as the guest gave them (the first 2 bytes of their
  // SHA-256), when has_output.
  uint16_t output = 0;
  uint32_t writes = 0;
  bool injected = false;
  bool has_output = false;
};

// How the run ended.
struct RecordEnd {
  Stop stop = Stop::kError;
  int status = 0;
  std::string message;
  uint64_t calls = 0;
  uint64_t insns = 0;  // retired when the run ended
};

// A record read back whole; positions in it are call indices.
struct Recording {
  RecordHeader header;
  std::vector<RecordedCall> calls;
  std::vector<RecordedWrite> writes;
  std::string data;  // the written bytes of every call, in order
  RecordEnd end;

  // The record in `bytes`, or nullopt with one line in `error` (a bad
  // magic, another version, a truncated or corrupt file). The magic, the
  // version and the digest of the whole file are checked before any other
  // field is read; the counts are walked once without allocating, so that
  // what is held is reserved once and is at most
  // record_format::kMemoryPerFileByte times the file's size (and
  // kHeaderAllowance). `interrupted`,
  // when given, is asked now and then; true ends the parse ("interrupted").
  static std::optional<Recording> parse(std::string_view bytes, std::string& error,
                                        const std::function<bool()>& interrupted = {});
  // The record in the regular file at `path` (anything else is refused
  // naming what it is), read into exactly its fstat size.
  static std::optional<Recording> load(const std::string& path, std::string& error,
                                       const std::function<bool()>& interrupted = {});
  // What the record holds in memory (its vectors' capacity included).
  size_t held_bytes() const;
  // Index of the first call made at or after `insns` retired instructions
  // (calls.size() when none).
  size_t call_at_insns(uint64_t insns) const;
};

// Writes the record of a run as it goes: told of each call by the
// dispatcher, and of each checked guest write between begin() and end().
class Recorder final : public GuestMemory::WriteLog {
 public:
  // To `out` when given (buffered; the caller closes it), else kept in
  // bytes().
  Recorder(const RecordHeader& header, std::FILE* out = nullptr);
  Recorder(const Recorder&) = delete;
  Recorder& operator=(const Recorder&) = delete;

  // The machine's memory, used between begin() and end() only.
  void attach(GuestMemory& mem) { mem_ = &mem; }
  // Also appends each call to `r` as it is made (the history a debugger
  // replays while going back); its header is this record's.
  void keep_in(Recording* r);
  // One call: its writes are kept from begin() to end().
  void begin();
  void end(const Call& c, uint64_t insns, int64_t ret, bool injected);
  // The end record and the trailer; flushes, and sets the head's length
  // field, so that a file without it is one its writer did not finish.
  // False when the host refused a write of the file.
  bool finish(const RunResult& r, uint64_t insns);
  uint64_t calls() const { return calls_; }
  const std::string& bytes() const { return buf_; }

  void wrote(uint64_t addr, const void* src, size_t n) override;

 private:
  void flush(bool all);

  std::FILE* out_;
  GuestMemory* mem_ = nullptr;
  std::string buf_;       // not yet written to out_ (everything without out_)
  uint64_t written_ = 0;  // to out_ so far
  size_t hashed_ = 0;
  Sha256 sha_;
  bool ok_ = true;
  uint64_t calls_ = 0, last_insns_ = 0;
  // The last call of each number (one slot for numbers past the table):
  // a call stores only the arguments and pc that differ from it.
  std::array<RecordedCall, kMaxCall + 1> last_{};
  std::vector<std::pair<uint64_t, uint64_t>> pending_;  // addr, len
  std::string pending_data_;
  RecordHeader header_;
  Recording* mirror_ = nullptr;
};

// How the dispatcher makes one call in replay (Replayer::plan).
struct ReplayPlan {
  enum class Run : uint8_t {
    kNone,    // not run: answered from the record, its writes made again
    kOutput,  // run for its output (a console write); the recorded result is returned
    kLive,    // run on the model's own state; its result must be the recorded one
  };
  Run run = Run::kNone;
  bool injected = false;  // the recorded call was injected
  // The replay has left the record (or had before): `ret` is the answer,
  // nothing is run and settle() is not asked.
  bool settled = false;
  int64_t ret = 0;
  size_t index = 0;  // of the recorded call
};

class Replayer {
 public:
  explicit Replayer(const Recording& rec) : rec_(rec) {}
  void attach(GuestMemory& mem) { mem_ = &mem; }
  // On (the default), console writes run for real; off, they are answered
  // from the record like the outside calls (going back over a stretch of
  // the run writes nothing again).
  void set_live_output(bool on) { live_output_ = on; }

  // How to make call `c` at `insns`: checks it against the next recorded
  // call, else stops the run with the divergence line (a settled plan).
  // A call answered from the record has its writes made here.
  ReplayPlan plan(const Call& c, uint64_t insns, const CallInfo* info, Stopper& stopper);
  // After the plan was carried out (`got` the handler's result when it
  // ran): checks a live result, asks for the stop the recorded run ended
  // with when this was its last call, and gives the call's answer.
  int64_t settle(const Call& c, const ReplayPlan& p, int64_t got, Stopper& stopper);

  // The index of the next call to answer; seek() moves it (after the
  // guest was restored to a checkpoint taken before that call).
  size_t position() const { return pos_; }
  void seek(size_t index) { pos_ = index; }
  // Every recorded call is answered: what comes next runs live.
  bool at_end() const { return pos_ >= rec_.calls.size(); }
  const Recording& recording() const { return rec_; }

  bool diverged() const { return !divergence_.empty(); }
  // The one line that names where the run left the record.
  const std::string& divergence() const { return divergence_; }
  // After the run: empty when it ended as recorded, else the divergence line.
  std::string finish(const RunResult& r);
  // The same, `insns` the instructions the run retired. A run the host
  // ended (a signal, a failed output) after it retired exactly the
  // recorded instructions and answered every call becomes the recorded end
  // in `r`; a run the host of the replay itself ended is left as it ended
  // (not a divergence).
  std::string finish(RunResult& r, uint64_t insns);
  // The instruction budget a replay runs with: the recorded end's count
  // when the host ended the run between calls, so that it stops there
  // again; 0 (none) otherwise.
  uint64_t budget() const;

 private:
  // Not a std::exception: the boundary names no reason for it.
  struct RecordedFailure {};
  void fail_as_recorded(const CallInfo* info);
  int64_t diverge(Stopper& stopper, std::string line);
  void apply_writes(const RecordedCall& r);
  bool same_output(const Call& c, const RecordedCall& r) const;

  const Recording& rec_;
  GuestMemory* mem_ = nullptr;
  bool live_output_ = true;
  size_t pos_ = 0;
  std::string divergence_;
};

// Ends the host imposes on a run rather than the guest: a signal, a
// failed output.
inline bool host_end(Stop s) { return s == Stop::kInterrupted || s == Stop::kOutputFailed; }

// The first 8 bytes of the SHA-256 of [addr, addr+n) of guest memory;
// nullopt when some byte cannot be read.
std::optional<uint16_t> output_digest(const GuestMemory& mem, uint64_t addr, uint64_t n);

// "write(0x1, 0x2000f000, 0x2, 0x0, 0x0, 0x0)".
std::string describe_call(uint64_t num, const std::array<uint64_t, 6>& x);

}  // namespace vexo
