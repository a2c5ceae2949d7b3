#include "sim/kernel/record.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cinttypes>
#include <cstring>
#include <memory>
#include <new>
#include <stdexcept>

#include "sim/base/errno.h"
#include "sim/kernel/machine.h"

namespace vexo {

// --- SHA-256 ------------------------------------------------------------

namespace {

// One word per round of block(). The digest check in parse() depends on them: a changed entry
// would make existing records fail as corrupt.
constexpr uint32_t kRound[64] = {
    0x428a2f98, 0x71374491, 0xb5c0fbcf, 0xe9b5dba5, 0x3956c25b, 0x59f111f1, 0x923f82a4, 0xab1c5ed5,
    0xd807aa98, 0x12835b01, 0x243185be, 0x550c7dc3, 0x72be5d74, 0x80deb1fe, 0x9bdc06a7, 0xc19bf174,
    0xe49b69c1, 0xefbe4786, 0x0fc19dc6, 0x240ca1cc, 0x2de92c6f, 0x4a7484aa, 0x5cb0a9dc, 0x76f988da,
    0x983e5152, 0xa831c66d, 0xb00327c8, 0xbf597fc7, 0xc6e00bf3, 0xd5a79147, 0x06ca6351, 0x14292967,
    0x27b70a85, 0x2e1b2138, 0x4d2c6dfc, 0x53380d13, 0x650a7354, 0x766a0abb, 0x81c2c92e, 0x92722c85,
    0xa2bfe8a1, 0xa81a664b, 0xc24b8b70, 0xc76c51a3, 0xd192e819, 0xd6990624, 0xf40e3585, 0x106aa070,
    0x19a4c116, 0x1e376c08, 0x2748774c, 0x34b0bcb5, 0x391c0cb3, 0x4ed8aa4a, 0x5b9cca4f, 0x682e6ff3,
    0x748f82ee, 0x78a5636f, 0x84c87814, 0x8cc70208, 0x90befffa, 0xa4506ceb, 0xbef9a3f7, 0xc67178f2};

// `n` must be 1 to 31: at 0 the left shift would be by 32, which is undefined. The callers here
// use 2 to 25.
uint32_t rotr(uint32_t v, unsigned n) { return (v >> n) | (v << (32 - n)); }

}  // namespace

// An object serves one message: finish() pads the state in place and nothing sets it back to these
// values.
Sha256::Sha256()
    : h_{0x6a09e667, 0xbb67ae85, 0x3c6ef372, 0xa54ff53a, 0x510e527f, 0x9b05688c, 0x1f83d9ab, 0x5be0cd19}, buf_{} {}

// Reads exactly 64 bytes at `p`. Words are put together byte by byte, high byte first, so neither
// the alignment of `p` nor the host's byte order matters.
void Sha256::block(const uint8_t* p) {
  uint32_t w[64];
  for (int i = 0; i < 16; ++i)
    w[i] = uint32_t(p[4 * i]) << 24 | uint32_t(p[4 * i + 1]) << 16 | uint32_t(p[4 * i + 2]) << 8 | p[4 * i + 3];
  // Each new word draws on those 16, 15, 7 and 2 places back, so they must be filled in ascending
  // order.
  for (int i = 16; i < 64; ++i) {
    const uint32_t s0 = rotr(w[i - 15], 7) ^ rotr(w[i - 15], 18) ^ (w[i - 15] >> 3);
    const uint32_t s1 = rotr(w[i - 2], 17) ^ rotr(w[i - 2], 19) ^ (w[i - 2] >> 10);
    w[i] = w[i - 16] + s0 + w[i - 7] + s1;
  }
  // The rounds work on copies because the state from before the block is still needed for the sums
  // at the end.
  uint32_t a = h_[0], b = h_[1], c = h_[2], d = h_[3], e = h_[4], f = h_[5], g = h_[6], h = h_[7];
  for (int i = 0; i < 64; ++i) {
    const uint32_t t1 = h + (rotr(e, 6) ^ rotr(e, 11) ^ rotr(e, 25)) + ((e & f) ^ (~e & g)) + kRound[i] + w[i];
    const uint32_t t2 = (rotr(a, 2) ^ rotr(a, 13) ^ rotr(a, 22)) + ((a & b) ^ (a & c) ^ (b & c));
    // Each variable takes its neighbour's old value, so the moves run from h down to a; t1 and t2
    // are computed first, while all eight are still old.
    h = g;
    g = f;
    f = e;
    e = d + t1;
    d = c;
    c = b;
    b = a;
    a = t1 + t2;
  }
  // Adding to the old state, not replacing it, chains this block to the ones before.
  h_[0] += a;
  h_[1] += b;
  h_[2] += c;
  h_[3] += d;
  h_[4] += e;
  h_[5] += f;
  h_[6] += g;
  h_[7] += h;
}

// Between calls used_ stays below 64. On a fresh object, 100 bytes hash one block straight from
// the input and buffer 36; 30 more fill the last 28 places, hash the buffer and leave 2.
void Sha256::add(const void* data, size_t n) {
  const uint8_t* p = static_cast<const uint8_t*>(data);
  total_ += n;
  while (n) {
    if (used_ == 0 && n >= 64) {
      block(p);
      p += 64;
      n -= 64;
      continue;
    }
    const size_t take = std::min(n, 64 - used_);
    std::memcpy(buf_ + used_, p, take);
    used_ += take;
    p += take;
    n -= take;
    if (used_ == 64) {
      block(buf_);
      used_ = 0;
    }
  }
}

// Pads with 0x80, then zeros up to byte 56 of a block, then the length. For a 3-byte message, 0x80
// makes used_ 4, 52 zeros make it 56, and the length completes the block. When 0x80 lands beyond
// byte 56, the zeros run on into one more block.
Digest Sha256::finish() {
  // Taken before the padding, since add() counts the padding in total_ too.
  const uint64_t bits = total_ * 8;
  const uint8_t one = 0x80, zero = 0;
  add(&one, 1);
  while (used_ != 56) add(&zero, 1);
  uint8_t len[8];
  for (int i = 0; i < 8; ++i) len[i] = static_cast<uint8_t>(bits >> (56 - 8 * i));
  add(len, 8);
  Digest d;
  for (int i = 0; i < 8; ++i)
    for (int j = 0; j < 4; ++j) d[4 * i + j] = static_cast<uint8_t>(h_[i] >> (24 - 8 * j));
  return d;
}

Digest sha256(const void* data, size_t n) {
  Sha256 s;
  s.add(data, n);
  return s.finish();
}

// High half of each byte first, so a digest gives 64 lower-case digits.
std::string hex(const Digest& d) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string s;
  for (uint8_t b : d) {
    s += kHex[b >> 4];
    s += kHex[b & 15];
  }
  return s;
}

// --- encoding -----------------------------------------------------------

namespace {

// Call flags: bits 0..5 say which of x0..x5 differ from the last call of
// the same number (only those are stored), then:
constexpr uint64_t kPcChanged = 1 << 6;
constexpr uint64_t kInjected = 1 << 7;
constexpr uint64_t kHasWrites = 1 << 8;
// parse() refuses a call with a bit outside this mask, so a new flag must widen it.
constexpr uint64_t kKnownFlags = (1 << 9) - 1;

// A write that took bytes from the guest (not injected, a positive result)
// carries a tag of them, by this rule rather than by a flag: a flag past
// bit 6 would cost every such call a second byte of flags.
bool carries_output(uint64_t num, bool injected, int64_t ret) { return num == sys::write && !injected && ret > 0; }

constexpr char kCallTag = 'C';
constexpr char kEndTag = 'E';
// How often a long walk or digest asks whether to go on.
constexpr size_t kChunk = size_t{1} << 20;

void put_varint(std::string& out, uint64_t v) {
  while (v >= 0x80) {
    out += static_cast<char>(v | 0x80);
    v >>= 7;
  }
  out += static_cast<char>(v);
}
void put_signed(std::string& out, int64_t v) {
  put_varint(out, (static_cast<uint64_t>(v) << 1) ^ static_cast<uint64_t>(v >> 63));
}
void put_string(std::string& out, std::string_view s) {
  put_varint(out, s.size());
  out.append(s);
}
void put_u64(std::string& out, uint64_t v) {
  for (int i = 0; i < 8; ++i) out += static_cast<char>(v >> (8 * i));
}
uint64_t get_u64(const char* p) {
  uint64_t v = 0;
  for (int i = 0; i < 8; ++i) v |= uint64_t(static_cast<uint8_t>(p[i])) << (8 * i);
  return v;
}
// Where the head's length field is: after the magic and the version (one
// byte while the version is below 128).
constexpr size_t kLengthAt = sizeof record_format::kMagic + 1;
static_assert(record_format::kVersion < 0x80);

// Reads the fields; the first fault sticks and names its offset.
class Reader {
 public:
  Reader(std::string_view b, size_t at) : b_(b), pos_(at) {}
  bool ok() const { return error_.empty(); }
  const std::string& error() const { return error_; }
  size_t offset() const { return pos_; }
  size_t fault_at() const { return fault_at_; }
  bool at_end() const { return pos_ == b_.size(); }
  size_t left() const { return b_.size() - pos_; }

  void fail(const std::string& why, size_t at) {
    if (!error_.empty()) return;
    error_ = why;
    fault_at_ = at;
  }
  void fail(const std::string& why) { fail(why, pos_); }
  uint64_t varint() {
    uint64_t v = 0;
    for (unsigned shift = 0; ok(); shift += 7) {
      if (pos_ >= b_.size()) {
        fail("a number past the end of the calls", b_.size());
        break;
      }
      const uint8_t byte = static_cast<uint8_t>(b_[pos_]);
      if (shift == 63 && byte > 1) {
        fail("number too large");
        break;
      }
      ++pos_;
      v |= uint64_t(byte & 0x7f) << shift;
      if (!(byte & 0x80)) return v;
    }
    return 0;
  }
  int64_t signed_varint() {
    const uint64_t v = varint();
    return static_cast<int64_t>((v >> 1) ^ (uint64_t{0} - (v & 1)));
  }
  std::string_view bytes(uint64_t n) {
    if (!ok()) return {};
    if (n > left()) {
      fail("a field past the end of the calls", b_.size());
      return {};
    }
    std::string_view s = b_.substr(pos_, n);
    pos_ += n;
    return s;
  }
  std::string string() { return std::string(bytes(varint())); }
  // A field just read that no valid record holds there: named by its last
  // byte, where its value became what it is.
  void fail_last(const std::string& why) { fail(why, pos_ - 1); }
  // A count of items of at least `min_bytes` each: never more than the
  // bytes left could hold.
  uint64_t count(uint64_t min_bytes) {
    const uint64_t n = varint();
    if (ok() && n > left() / min_bytes) fail_last("corrupt count");
    return ok() ? n : 0;
  }
  char tag() {
    std::string_view t = bytes(1);
    return t.empty() ? 0 : t[0];
  }

 private:
  std::string_view b_;
  size_t pos_;
  size_t fault_at_ = 0;
  std::string error_;
};

// What a walk of the fields finds; with a Recording it fills it too.
struct Counts {
  uint64_t calls = 0, writes = 0, data = 0;
};

// Walks `body` (the record without its trailer) from the field after the
// head's length on. Fills `r` when given (its vectors are reserved from a
// walk without). False at the first field no valid record holds: `in`
// then names it.
bool walk(Reader& in, Recording* r, Counts& n, const std::function<bool()>& interrupted) {
  RecordHeader h;
  h.elf_path = in.string();
  std::string_view digest = in.bytes(h.elf_digest.size());
  if (in.ok()) std::memcpy(h.elf_digest.data(), digest.data(), digest.size());
  h.engine = in.string();
  for (std::vector<std::string>* list : {&h.words, &h.argv}) {
    const uint64_t k = in.count(1);
    if (k > record_format::kMaxHeaderEntries) in.fail_last("corrupt count");
    if (in.ok()) list->reserve(k);
    for (uint64_t i = 0; i < k && in.ok(); ++i) list->push_back(in.string());
  }
  if (r) r->header = std::move(h);

  std::array<RecordedCall, kMaxCall + 1> last{};
  for (RecordedCall& l : last) l.num = UINT64_MAX;
  uint64_t insns = 0;
  while (in.ok()) {
    if (in.at_end()) {
      in.fail("no end record");
      break;
    }
    if ((n.calls & 0xffff) == 0xffff && interrupted && interrupted()) {
      in.fail("interrupted");
      break;
    }
    const size_t tag_at = in.offset();
    const char tag = in.tag();
    if (tag == kCallTag) {
      RecordedCall c;
      c.num = in.varint();
      const uint64_t flags = in.varint();
      if (flags & ~kKnownFlags) in.fail_last("corrupt call flags");
      RecordedCall& l = last[c.num < kMaxCall ? c.num : kMaxCall];
      if (l.num != c.num && (flags & (63 | kPcChanged)) != (63 | kPcChanged)) in.fail_last("corrupt call arguments");
      for (int i = 0; i < 6; ++i) c.x[i] = flags >> i & 1 ? in.varint() : l.x[i];
      c.pc = flags & kPcChanged ? in.varint() : l.pc;
      insns += in.varint();
      c.insns = insns;
      c.ret = in.signed_varint();
      c.injected = flags & kInjected;
      if (carries_output(c.num, c.injected, c.ret)) {
        std::string_view d = in.bytes(2);
        if (in.ok()) c.output = static_cast<uint16_t>(uint8_t(d[0]) | uint8_t(d[1]) << 8);
        c.has_output = true;
      }
      c.first_write = n.writes;
      if (flags & kHasWrites) {
        for (uint64_t i = 0, k = in.count(2); i < k && in.ok(); ++i) {
          RecordedWrite w;
          w.addr = in.varint();
          w.len = in.varint();
          w.offset = n.data;
          std::string_view bytes = in.bytes(w.len);
          if (!in.ok()) break;
          if (r) {
            r->data.append(bytes);
            r->writes.push_back(w);
          }
          ++n.writes;
          n.data += w.len;
        }
      }
      c.writes = static_cast<uint32_t>(n.writes - c.first_write);
      if (n.writes - c.first_write > UINT32_MAX) in.fail("corrupt count");
      if (!in.ok()) break;
      l = c;
      if (r) r->calls.push_back(c);
      ++n.calls;
    } else if (tag == kEndTag) {
      RecordEnd e;
      const uint64_t stop = in.varint();
      if (stop > static_cast<uint64_t>(Stop::kPaused)) in.fail_last("corrupt end record");
      e.stop = static_cast<Stop>(stop);
      e.status = static_cast<int>(in.signed_varint());
      e.message = in.string();
      e.calls = in.varint();
      if (in.ok() && e.calls != n.calls) in.fail_last("corrupt end record (call count)");
      e.insns = in.varint();
      if (in.ok() && !in.at_end()) in.fail("bytes after the end record");
      if (r && in.ok()) r->end = std::move(e);
      break;
    } else if (in.ok()) {
      in.fail("corrupt record (unknown tag)", tag_at);
    }
  }
  return in.ok();
}

bool stop_asked(const std::function<bool()>& interrupted) { return interrupted && interrupted(); }

// How a call is answered in replay.
enum class ReplayAs {
  kRecorded,  // from the record: it reached the outside (console input, the file tree)
  kOutput,    // a console write: run for real for its output, the recorded result returned
  kLive,      // run for real: it works on the model's own state; its result is checked
};

ReplayAs replay_as(const Call& c, const CallInfo* info) {
  if (!info) return ReplayAs::kRecorded;
  switch (c.num) {
    case sys::write:
      return c.i32(0) == 1 || c.i32(0) == 2 ? ReplayAs::kOutput : ReplayAs::kRecorded;
    case sys::read:  // the console or the tree
    case sys::openat:
    case sys::close:
    case sys::lseek:
    case sys::newfstatat:
    case sys::getdents64:
    case sys::chdir:
    case sys::getcwd:
    case sys::mkdirat:
      return ReplayAs::kRecorded;
    default:
      return ReplayAs::kLive;
  }
}

}  // namespace

std::optional<uint16_t> output_digest(const GuestMemory& mem, uint64_t addr, uint64_t n) {
  Sha256 s;
  char buf[4096];
  while (n) {
    const size_t take = static_cast<size_t>(std::min<uint64_t>(n, sizeof buf));
    if (!mem.read(addr, buf, take)) return std::nullopt;
    s.add(buf, take);
    addr += take;
    n -= take;
  }
  const Digest d = s.finish();
  return static_cast<uint16_t>(d[0] | d[1] << 8);
}

std::string describe_call(uint64_t num, const std::array<uint64_t, 6>& x) {
  const CallInfo* info = call_info(num);
  char buf[224];
  // The temporary name built for an unknown number lives until this whole statement ends, so its
  // c_str() holds during the call.
  std::snprintf(buf, sizeof buf,
                "%s(%#" PRIx64 ", %#" PRIx64 ", %#" PRIx64 ", %#" PRIx64 ", %#" PRIx64 ", %#" PRIx64 ")",
                info ? info->name : ("call " + std::to_string(num)).c_str(), x[0], x[1], x[2], x[3], x[4], x[5]);
  return buf;
}

// --- Recorder -----------------------------------------------------------

Recorder::Recorder(const RecordHeader& h, std::FILE* out) : out_(out), header_(h) {
  buf_.append(record_format::kMagic, sizeof record_format::kMagic);
  put_varint(buf_, record_format::kVersion);
  put_u64(buf_, 0);  // the length: set once the trailer is written
  put_string(buf_, h.elf_path);
  buf_.append(reinterpret_cast<const char*>(h.elf_digest.data()), h.elf_digest.size());
  put_string(buf_, h.engine);
  put_varint(buf_, h.words.size());
  for (const std::string& w : h.words) put_string(buf_, w);
  put_varint(buf_, h.argv.size());
  for (const std::string& a : h.argv) put_string(buf_, a);
  for (RecordedCall& l : last_) l.num = UINT64_MAX;
  // The head goes out at once: a run killed before its end leaves a file
  // that says it is a record its writer did not finish.
  if (out_) {
    flush(true);
    if (std::fflush(out_) != 0) ok_ = false;
  }
}

// The header is copied once, here. `r` must stay alive while calls are recorded; null ends the
// mirroring.
void Recorder::keep_in(Recording* r) {
  mirror_ = r;
  if (r) r->header = header_;
}

// Clears what the previous call left, so that each run of bytes belongs to one call. With no
// memory attached no log is set.
void Recorder::begin() {
  pending_.clear();
  pending_data_.clear();
  if (mem_) mem_->set_write_log(this);
}

// Four bytes at 0x1000 and then four at 0x1004 become one run of eight at 0x1000. Only the latest
// run is extended, so the order of writes is kept and overlapping ones replay with the same final
// bytes.
void Recorder::wrote(uint64_t addr, const void* src, size_t n) {
  if (n == 0) return;
  // A handler writing a buffer piece by piece keeps one run.
  if (!pending_.empty() && pending_.back().first + pending_.back().second == addr)
    pending_.back().second += n;
  else
    pending_.emplace_back(addr, n);
  // Bytes are joined in the order of the runs; end() cuts them apart again by the run lengths
  // alone.
  pending_data_.append(static_cast<const char*>(src), n);
}

void Recorder::end(const Call& c, uint64_t insns, int64_t ret, bool injected) {
  if (mem_) mem_->set_write_log(nullptr);
  RecordedCall& last = last_[c.num < kMaxCall ? c.num : kMaxCall];
  // What a write took from the guest, so that a replay can tell other
  // bytes written in the same call.
  // (A recorder is always attached to the run's memory; without it the
  // tag is 0, which a replay would report.)
  std::optional<uint16_t> output;
  if (carries_output(c.num, injected, ret))
    output = (mem_ ? output_digest(*mem_, c.x[1], static_cast<uint64_t>(ret)) : std::nullopt).value_or(0);
  uint64_t flags = 0;
  for (int i = 0; i < 6; ++i)
    if (last.num != c.num || last.x[i] != c.x[i]) flags |= uint64_t{1} << i;
  if (last.num != c.num || last.pc != c.pc) flags |= kPcChanged;
  if (injected) flags |= kInjected;
  if (!pending_.empty()) flags |= kHasWrites;
  buf_ += kCallTag;
  put_varint(buf_, c.num);
  put_varint(buf_, flags);
  for (int i = 0; i < 6; ++i)
    if (flags >> i & 1) put_varint(buf_, c.x[i]);
  if (flags & kPcChanged) put_varint(buf_, c.pc);
  put_varint(buf_, insns - last_insns_);
  put_signed(buf_, ret);
  if (output) {
    buf_ += static_cast<char>(*output & 0xff);
    buf_ += static_cast<char>(*output >> 8);
  }
  if (flags & kHasWrites) {
    put_varint(buf_, pending_.size());
    size_t at = 0;
    for (auto [addr, len] : pending_) {
      put_varint(buf_, addr);
      put_varint(buf_, len);
      buf_.append(pending_data_, at, len);
      at += len;
    }
  }
  if (mirror_) {
    RecordedCall m;
    m.num = c.num;
    std::copy(std::begin(c.x), std::end(c.x), m.x.begin());
    m.pc = c.pc;
    m.insns = insns;
    m.ret = ret;
    m.injected = injected;
    m.has_output = output.has_value();
    m.output = output.value_or(0);
    m.first_write = mirror_->writes.size();
    m.writes = static_cast<uint32_t>(pending_.size());
    uint64_t at = mirror_->data.size();
    for (auto [addr, len] : pending_) {
      mirror_->writes.push_back({addr, at, len});
      at += len;
    }
    mirror_->data += pending_data_;
    mirror_->calls.push_back(m);
  }
  last.num = c.num;
  std::copy(std::begin(c.x), std::end(c.x), last.x.begin());
  last.pc = c.pc;
  last_insns_ = insns;
  ++calls_;
  if (out_ && buf_.size() >= (1u << 16)) flush(false);
}

void Recorder::flush(bool all) {
  sha_.add(buf_.data() + hashed_, buf_.size() - hashed_);
  hashed_ = buf_.size();
  if (!out_ || (!all && buf_.size() < (1u << 16))) return;
  if (std::fwrite(buf_.data(), 1, buf_.size(), out_) != buf_.size()) ok_ = false;
  written_ += buf_.size();
  buf_.clear();
  hashed_ = 0;
}

// The machine may be gone by now: the memory is not touched.
bool Recorder::finish(const RunResult& r, uint64_t insns) {
  buf_ += kEndTag;
  put_varint(buf_, static_cast<uint64_t>(r.stop));
  put_signed(buf_, r.status);
  put_string(buf_, r.message);
  put_varint(buf_, calls_);
  put_varint(buf_, insns);
  if (mirror_) mirror_->end = {r.stop, r.status, r.message, calls_, insns};
  const uint64_t total = written_ + buf_.size() + record_format::kTrailerSize;
  buf_.append(record_format::kTrailerTag, sizeof record_format::kTrailerTag);
  put_u64(buf_, total);
  flush(false);
  // The digest counts the head's length field as zeros (it is written
  // last), then its value.
  std::string length;
  put_u64(length, total);
  sha_.add(length.data(), length.size());
  const Digest d = sha_.finish();
  buf_.append(reinterpret_cast<const char*>(d.data()), d.size());
  const bool head_out = written_ > 0;
  if (!head_out) buf_.replace(kLengthAt, 8, length);
  flush(true);
  if (out_ && std::fflush(out_) != 0) ok_ = false;
  if (out_ && head_out) {
    if (std::fseek(out_, kLengthAt, SEEK_SET) != 0 || std::fwrite(length.data(), 1, 8, out_) != 8 ||
        std::fflush(out_) != 0)
      ok_ = false;
  }
  return ok_;
}

// --- Recording ----------------------------------------------------------

namespace {

// The frame of a file of `size` bytes: the magic, the version, the head's
// length and the trailer, each read through `get` (n bytes at an offset),
// so that a file can be judged before it is read whole. Empty when the
// file is whole (its digest still to be checked), else the one line.
std::string check_frame(size_t size, const std::function<std::string(size_t, size_t)>& get, size_t& length_at,
                        uint64_t& length) {
  const std::string at_size = " at byte " + std::to_string(size);
  constexpr size_t kMagicSize = sizeof record_format::kMagic;
  // The magic, the longest version a varint holds, the length.
  const std::string head = get(0, kMagicSize + 10 + 8);
  if (size == 0 || std::memcmp(head.data(), record_format::kMagic, std::min(size, kMagicSize)) != 0)
    return "not a vexo-sim record (bad magic)";
  Reader version_field(head, kMagicSize);
  const uint64_t version = version_field.varint();
  if (!version_field.ok() && version_field.offset() >= size) return "truncated record" + at_size;
  if (!version_field.ok() || version != record_format::kVersion)
    return "record format version " + (version_field.ok() ? std::to_string(version) : std::string("(too large)")) +
           ", this vexo-sim reads version " + std::to_string(record_format::kVersion);
  length_at = version_field.offset();
  if (size < length_at + 8) return "truncated record" + at_size;
  length = get_u64(head.data() + length_at);
  const size_t least = length_at + 8 + record_format::kTrailerSize;
  constexpr size_t kTrailer = record_format::kTrailerSize;
  // A trailer that says the record ends at `end`.
  auto trailer_at = [&](uint64_t end) {
    if (end < least || end > size) return false;
    const std::string t = get(end - kTrailer, 16);
    return t.size() == 16 && std::memcmp(t.data(), record_format::kTrailerTag, 8) == 0 && get_u64(t.data() + 8) == end;
  };
  // A whole file has its trailer at its end, or a head that says its size:
  // one changed byte leaves one of the two. A cut file has neither.
  if (trailer_at(size) || length == size) return size < least ? "corrupt record (digest mismatch)" + at_size : "";
  if (length != 0 && length < size && trailer_at(length))
    return "trailing bytes after the end at byte " + std::to_string(length);
  if (length == 0) return "truncated record" + at_size + " (its writer did not finish it)";
  if (length > size) return "truncated record" + at_size + " (of " + std::to_string(length) + ")";
  return "corrupt record (its head says " + std::to_string(length) + " bytes, the file holds " + std::to_string(size) +
         ") at byte " + std::to_string(length_at);
}

}  // namespace

std::optional<Recording> Recording::parse(std::string_view bytes, std::string& error,
                                          const std::function<bool()>& interrupted) {
  const size_t size = bytes.size();
  constexpr size_t kTrailer = record_format::kTrailerSize;
  size_t length_at = 0;
  uint64_t length = 0;
  error = check_frame(
      size, [&](size_t at, size_t n) { return std::string(bytes.substr(std::min(at, size), n)); }, length_at, length);
  if (!error.empty()) return std::nullopt;
  // The digest of the whole file before any other field is read.
  Sha256 sha;
  sha.add(bytes.data(), length_at);
  const char zeros[8] = {};
  sha.add(zeros, 8);
  for (size_t at = length_at + 8, end = size - 32; at < end; at += kChunk) {
    if (stop_asked(interrupted)) {
      error = "interrupted";
      return std::nullopt;
    }
    sha.add(bytes.data() + at, std::min(kChunk, end - at));
  }
  sha.add(bytes.data() + length_at, 8);
  const Digest want = sha.finish();
  const std::string_view body = bytes.substr(0, size - kTrailer);
  Counts n;
  Reader walked(body, length_at + 8);
  if (std::memcmp(want.data(), bytes.data() + size - 32, 32) != 0) {
    // Where the damage is, when a field shows it: the first byte that no
    // valid record holds there.
    std::string want_length;
    put_u64(want_length, size);
    auto differs = [&](size_t from, const char* want) {
      for (size_t i = 0; i < 8; ++i)
        if (bytes[from + i] != want[i]) return from + i;
      return size_t{0};
    };
    size_t at = size;
    if (size_t d = differs(length_at, want_length.data()))
      at = d;
    else if (!walk(walked, nullptr, n, interrupted))
      at = walked.fault_at();
    else if (size_t t = differs(size - kTrailer, record_format::kTrailerTag))
      at = t;
    else if (size_t l = differs(size - kTrailer + 8, want_length.data()))
      at = l;
    if (walked.error() == "interrupted") {
      error = "interrupted";
      return std::nullopt;
    }
    error = "corrupt record (digest mismatch) at byte " + std::to_string(at);
    return std::nullopt;
  }
  // Sealed as written: the fields are walked once to size what they hold,
  // then read.
  auto refused = [&](const Reader& in) {
    error = in.error() == "interrupted" ? in.error() : in.error() + " at byte " + std::to_string(in.fault_at());
    return std::nullopt;
  };
  if (!walk(walked, nullptr, n, interrupted)) return refused(walked);
  Recording r;
  r.calls.reserve(n.calls);
  r.writes.reserve(n.writes);
  r.data.reserve(n.data);
  Counts again;
  Reader in(body, length_at + 8);
  if (!walk(in, &r, again, interrupted)) return refused(in);
  return r;
}

std::optional<Recording> Recording::load(const std::string& path, std::string& error,
                                         const std::function<bool()>& interrupted) {
  // Not blocking: a FIFO with no writer is refused, not waited for.
  const int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
  if (fd < 0) {
    error = std::string("cannot read the record: ") + std::strerror(errno);
    return std::nullopt;
  }
  struct Closer {
    int fd;
    ~Closer() { ::close(fd); }
  } closer{fd};
  struct stat st;
  if (::fstat(fd, &st) != 0) {
    error = std::string("cannot read the record: ") + std::strerror(errno);
    return std::nullopt;
  }
  if (!S_ISREG(st.st_mode)) {
    const char* what = S_ISDIR(st.st_mode)    ? "a directory"
                       : S_ISFIFO(st.st_mode) ? "a FIFO"
                       : S_ISCHR(st.st_mode)  ? "a character device"
                       : S_ISBLK(st.st_mode)  ? "a block device"
                       : S_ISSOCK(st.st_mode) ? "a socket"
                                              : "not a file";
    error = std::string("not a regular file (") + what + ")";
    return std::nullopt;
  }
  const size_t size = static_cast<size_t>(st.st_size);
  // Judged by its frame first: a file that cannot be whole is refused
  // without being read.
  auto get = [&](size_t at, size_t n) {
    std::string part(n, '\0');
    ssize_t got;
    do got = ::pread(fd, part.data(), n, static_cast<off_t>(at));
    while (got < 0 && errno == EINTR && !stop_asked(interrupted));
    part.resize(got > 0 ? static_cast<size_t>(got) : 0);
    return part;
  };
  size_t length_at = 0;
  uint64_t length = 0;
  error = check_frame(size, get, length_at, length);
  if (!error.empty()) return std::nullopt;
  // Exactly the size fstat gives, not initialised: the reads fill it. A
  // file that shrinks meanwhile is read as far as it goes.
  std::unique_ptr<char[]> buf(new (std::nothrow) char[size ? size : 1]);
  if (!buf) {
    error = "cannot read the record: no memory for its " + std::to_string(size) + " bytes";
    return std::nullopt;
  }
  size_t got = 0;
  while (got < size) {
    if (stop_asked(interrupted)) {
      error = "interrupted";
      return std::nullopt;
    }
    const ssize_t n = ::pread(fd, buf.get() + got, std::min(kChunk, size - got), static_cast<off_t>(got));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      error = std::string("cannot read the record: ") + std::strerror(errno);
      return std::nullopt;
    }
    if (n == 0) break;
    got += static_cast<size_t>(n);
  }
  return parse(std::string_view(buf.get(), got), error, interrupted);
}

size_t Recording::held_bytes() const {
  size_t n = sizeof *this + calls.capacity() * sizeof(RecordedCall) + writes.capacity() * sizeof(RecordedWrite) +
             data.capacity() + header.elf_path.capacity() + header.engine.capacity() + end.message.capacity();
  for (const std::string& w : header.words) n += sizeof w + w.capacity();
  for (const std::string& a : header.argv) n += sizeof a + a.capacity();
  return n;
}

size_t Recording::call_at_insns(uint64_t insns) const {
  // The search relies on instruction counts that never fall from call to call. With calls at 100,
  // 250 and 250, asking for 250 gives index 1 and asking for 251 gives 3.
  auto it = std::lower_bound(calls.begin(), calls.end(), insns,
                             [](const RecordedCall& c, uint64_t n) { return c.insns < n; });
  return static_cast<size_t>(it - calls.begin());
}

// --- Replayer -----------------------------------------------------------

void Replayer::fail_as_recorded(const CallInfo* info) {
  // Throws what leads to the recorded message: "call read failed: no data" throws a runtime_error
  // with "no data", while a bare "call read failed" throws RecordedFailure. It returns normally
  // when the message has neither form.
  const std::string& m = rec_.end.message;
  const std::string failed = std::string("call ") + (info ? info->name : "unknown") + " failed";
  if (m == failed) throw RecordedFailure{};
  if (m.rfind(failed + ": ", 0) == 0) throw std::runtime_error(m.substr(failed.size() + 2));
}

// Only the first divergence is kept, since later ones follow from it. The guest's call gets kIo.
int64_t Replayer::diverge(Stopper& stopper, std::string line) {
  if (divergence_.empty()) divergence_ = std::move(line);
  stopper.stop_with(Stop::kError, divergence_);
  return err::kIo;
}

void Replayer::apply_writes(const RecordedCall& r) {
  // Applied in recorded order, so that where runs overlap the later bytes win, as they did before.
  // Needs attach() first.
  for (uint64_t i = r.first_write; i < r.first_write + r.writes; ++i) {
    const RecordedWrite& w = rec_.writes[i];
    // A write refused part way in the recorded run is refused at the same
    // byte here: the mappings are the same.
    mem_->write(w.addr, rec_.data.data() + w.offset, w.len);
  }
}

ReplayPlan Replayer::plan(const Call& c, uint64_t insns, const CallInfo* info, Stopper& stopper) {
  ReplayPlan p;
  p.settled = true;
  p.ret = err::kIo;
  if (diverged()) return p;
  std::array<uint64_t, 6> x;
  std::copy(std::begin(c.x), std::end(c.x), x.begin());
  const size_t index = pos_;
  auto where = [](uint64_t pc, uint64_t n) {
    char buf[96];
    std::snprintf(buf, sizeof buf, " at pc %#" PRIx64 " after %" PRIu64 " instructions", pc, n);
    return std::string(buf);
  };
  if (index >= rec_.calls.size()) {
    p.ret = diverge(stopper, "replay diverged at call " + std::to_string(index) + ": the record ends before it, got " +
                                 describe_call(c.num, x) + where(c.pc, insns));
    return p;
  }
  const RecordedCall& r = rec_.calls[index];
  if (r.num != c.num || r.x != x || r.pc != c.pc || r.insns != insns) {
    p.ret = diverge(stopper, "replay diverged at call " + std::to_string(index) + ": recorded " +
                                 describe_call(r.num, r.x) + where(r.pc, r.insns) + ", got " + describe_call(c.num, x) +
                                 where(c.pc, insns));
    return p;
  }
  if (r.has_output && !same_output(c, r)) {
    p.ret = diverge(stopper, "replay diverged at call " + std::to_string(index) + ": " + describe_call(c.num, x) +
                                 " writes other bytes than the recorded call" + where(c.pc, insns));
    return p;
  }
  ++pos_;
  p.settled = false;
  p.ret = r.ret;
  p.index = index;
  if (r.injected) {
    p.injected = true;
    return p;
  }
  ReplayAs how = replay_as(c, info);
  // The call that ended the run with a model error fails again, the same
  // way, at the dispatcher's boundary; it is not run.
  if (pos_ == rec_.calls.size() && rec_.end.stop == Stop::kError) {
    fail_as_recorded(info);
    how = ReplayAs::kRecorded;
  }
  if (how == ReplayAs::kOutput && !live_output_) how = ReplayAs::kRecorded;
  switch (how) {
    case ReplayAs::kRecorded:
      apply_writes(r);
      break;
    case ReplayAs::kOutput:
      p.run = ReplayPlan::Run::kOutput;
      break;
    case ReplayAs::kLive:
      p.run = ReplayPlan::Run::kLive;
      break;
  }
  return p;
}

int64_t Replayer::settle(const Call& c, const ReplayPlan& p, int64_t got, Stopper& stopper) {
  const RecordedCall& r = rec_.calls[p.index];
  if (p.run == ReplayPlan::Run::kLive && got != r.ret) {
    std::array<uint64_t, 6> x;
    std::copy(std::begin(c.x), std::end(c.x), x.begin());
    return diverge(stopper, "replay diverged at call " + std::to_string(p.index) + ": " + describe_call(c.num, x) +
                                " returned " + std::to_string(got) + ", the record says " + std::to_string(r.ret));
  }
  if (p.index + 1 == rec_.calls.size()) {
    // The run ended in its last call: the stop a call asked for is asked
    // for again (a live one has already; the first request wins).
    switch (rec_.end.stop) {
      case Stop::kPowerOff:
      case Stop::kInputEnded:
      case Stop::kExit:
        stopper.stop(rec_.end.stop, rec_.end.status);
        break;
      case Stop::kError:
        stopper.stop_with(Stop::kError, rec_.end.message);
        break;
      // The host ended the run in this call (or before the guest ran on
      // after it): the same end here.
      case Stop::kOutputFailed:
        if (budget() == 0) stopper.stop_with(Stop::kOutputFailed, rec_.end.message);
        break;
      case Stop::kInterrupted:
        if (budget() == 0) stopper.stop(Stop::kInterrupted, rec_.end.status);
        break;
      default:
        break;
    }
  }
  return r.ret;
}

bool Replayer::same_output(const Call& c, const RecordedCall& r) const {
  if (!mem_ || r.ret <= 0) return false;
  const std::optional<uint16_t> d = output_digest(*mem_, c.x[1], static_cast<uint64_t>(r.ret));
  return d && *d == r.output;
}

uint64_t Replayer::budget() const {
  const RecordEnd& e = rec_.end;
  if (!host_end(e.stop)) return 0;
  // A call's count is of the instructions before its svc; the svc retires
  // with the call.
  const uint64_t after_last = rec_.calls.empty() ? 0 : rec_.calls.back().insns + 1;
  return e.insns > after_last ? e.insns : 0;
}

std::string Replayer::finish(RunResult& r, uint64_t insns) {
  if (diverged()) return divergence_;
  const RecordEnd& e = rec_.end;
  const bool answered = pos_ == rec_.calls.size();
  if (host_end(e.stop) && answered && insns == e.insns &&
      (r.stop == Stop::kBudget || r.stop == Stop::kInterrupted || r.stop == e.stop)) {
    r = {e.stop, e.status, e.message};
    return "";
  }
  std::string d = finish(static_cast<const RunResult&>(r));
  // The replay's own host stopped it (a signal, its output refused): that
  // is how it ends, not a divergence.
  if (!d.empty() && host_end(r.stop) && !(answered && r.stop == e.stop)) {
    divergence_.clear();
    return "";
  }
  return d;
}

// An earlier divergence takes precedence. Otherwise the stop, status, message and number of calls
// answered must all match; a difference is stored, so diverged() is true afterwards as well.
std::string Replayer::finish(const RunResult& r) {
  if (diverged()) return divergence_;
  const RecordEnd& e = rec_.end;
  if (r.stop != e.stop || r.status != e.status || r.message != e.message || pos_ != rec_.calls.size()) {
    divergence_ = "replay diverged at the end: recorded " + std::string(stop_name(e.stop)) + " after " +
                  std::to_string(rec_.calls.size()) + " calls, got " + stop_name(r.stop) + " after " +
                  std::to_string(pos_) + " calls";
    if (!r.message.empty()) divergence_ += " (" + r.message + ")";
  }
  return divergence_;
}

}  // namespace vexo
