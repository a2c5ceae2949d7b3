/*
 * Encodes a run's calls as a compact byte stream closed by a SHA-256 digest, reads that stream
 * back, and answers a later run's calls from it. While recording, begin() hooks guest memory so
 * that wrote() gathers the handler's writes, and end() encodes them with the call, leaving out
 * arguments unchanged since the last call of that number. Recording::parse() rebuilds the same
 * table of last calls to fill those gaps, so encoder and parser must change together. The Replayer
 * walks the parsed calls by index, compares each with the call made now, then applies the recorded
 * writes or runs the handler. The first mismatch is kept as the divergence line and stops the run.
 */
#include "sim/kernel/record.h"

#include <algorithm>
#include <cinttypes>
#include <cstring>
#include <fstream>
#include <sstream>
#include <stdexcept>

#include "sim/kernel/errno.h"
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

constexpr char kCallTag = 'C';
constexpr char kEndTag = 'E';

// Seven bits a byte, lowest group first; a set top bit says more follow. 300 becomes 0xac 0x02.
void put_varint(std::string& out, uint64_t v) {
  while (v >= 0x80) {
    out += static_cast<char>(v | 0x80);
    v >>= 7;
  }
  out += static_cast<char>(v);
}
// Folds the sign into bit 0, so 0, -1, 1, -2 become 0, 1, 2, 3. Small negative results then take
// one byte; as plain unsigned numbers they would take ten.
void put_signed(std::string& out, int64_t v) {
  put_varint(out, (static_cast<uint64_t>(v) << 1) ^ static_cast<uint64_t>(v >> 63));
}
// The length goes first, so the string may hold any byte, NUL included.
void put_string(std::string& out, std::string_view s) {
  put_varint(out, s.size());
  out.append(s);
}

// Reads the format back; the first fault sticks and names its offset.
class Reader {
 public:
  explicit Reader(std::string_view b) : b_(b) {}
  bool ok() const { return error_.empty(); }
  const std::string& error() const { return error_; }
  size_t offset() const { return pos_; }
  bool at_end() const { return pos_ == b_.size(); }

  // The offset is where reading stands now, which is past the item just found bad.
  void fail(const std::string& why) {
    if (error_.empty()) error_ = why + " at byte " + std::to_string(pos_);
  }
  // The file ends before its end record and digest.
  void truncated() {
    if (error_.empty()) error_ = "truncated record (" + std::to_string(b_.size()) + " bytes, no complete end record)";
  }
  // Gives 0 once an error is set, so a caller may read several fields in a row and check ok()
  // afterwards.
  uint64_t varint() {
    uint64_t v = 0;
    for (unsigned shift = 0; ok(); shift += 7) {
      if (pos_ >= b_.size()) {
        truncated();
        break;
      }
      const uint8_t byte = static_cast<uint8_t>(b_[pos_++]);
      // The tenth byte has room for bit 63 alone. A continuation bit also makes it larger than 1,
      // so the shift never passes 63.
      if (shift == 63 && byte > 1) {
        fail("number too large");
        break;
      }
      v |= uint64_t(byte & 0x7f) << shift;
      if (!(byte & 0x80)) return v;
    }
    return 0;
  }
  // Undoes put_signed(): 3 gives 1 xor all ones, which is -2.
  int64_t signed_varint() {
    const uint64_t v = varint();
    return static_cast<int64_t>((v >> 1) ^ (uint64_t{0} - (v & 1)));
  }
  // The result points into the input and lives no longer than it does. `n` is compared with the
  // bytes left because pos_ + n could wrap for a huge `n`.
  std::string_view bytes(uint64_t n) {
    if (!ok()) return {};
    if (n > b_.size() - pos_) {
      truncated();
      return {};
    }
    std::string_view s = b_.substr(pos_, n);
    pos_ += n;
    return s;
  }
  std::string string() { return std::string(bytes(varint())); }
  // Gives 0 at the end of the input, so the caller must check ok() before it trusts the tag.
  char tag() {
    std::string_view t = bytes(1);
    return t.empty() ? 0 : t[0];
  }

 private:
  std::string_view b_;
  size_t pos_ = 0;
  std::string error_;
};

// How a call is answered in replay.
enum class ReplayAs {
  kRecorded,  // from the record: it reached the outside (console input, the file tree)
  kOutput,    // a console write: run for real for its output, the recorded result returned
  kLive,      // run for real: it works on the model's own state; its result is checked
};

// The default is kLive, so a new call that takes anything from outside the model must be listed
// here, or its handler will run in replay.
ReplayAs replay_as(const Call& c, const CallInfo* info) {
  // Without a CallInfo there is no handler to run, which leaves only the record. It also means
  // answer() never reaches for a handler through a null `info`.
  if (!info) return ReplayAs::kRecorded;
  switch (c.num) {
    case 1:
      return c.i32(0) == 1 || c.i32(0) == 2 ? ReplayAs::kOutput : ReplayAs::kRecorded;
    case 0:   // read: the console or the tree
    case 2:   // openat
    case 3:   // close
    case 4:   // lseek
    case 5:   // newfstatat
    case 6:   // getdents64
    case 32:  // chdir
    case 33:  // getcwd
    case 34:  // mkdirat
      return ReplayAs::kRecorded;
    default:
      return ReplayAs::kLive;
  }
}

}  // namespace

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
  // parse() reads these fields in this same order. Nothing reaches the file yet: the header waits
  // in buf_ for a flush.
  buf_.append(record_format::kMagic, sizeof record_format::kMagic);
  put_varint(buf_, record_format::kVersion);
  put_string(buf_, h.elf_path);
  // Stored without a length, since both sides know the digest's fixed size.
  buf_.append(reinterpret_cast<const char*>(h.elf_digest.data()), h.elf_digest.size());
  put_string(buf_, h.engine);
  put_varint(buf_, h.words.size());
  for (const std::string& w : h.words) put_string(buf_, w);
  put_varint(buf_, h.argv.size());
  for (const std::string& a : h.argv) put_string(buf_, a);
  for (RecordedCall& l : last_) l.num = UINT64_MAX;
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
  // The log comes off first, so writes made between calls are not charged to the next one.
  if (mem_) mem_->set_write_log(nullptr);
  // Numbers from kMaxCall up share the last slot, so last.num must be compared before anything in
  // the slot is reused.
  RecordedCall& last = last_[c.num < kMaxCall ? c.num : kMaxCall];
  uint64_t flags = 0;
  // If a call repeats the last one of its number but for x1, only bit 1 is set and only x1 is
  // stored. A slot held by another number sets all six bits.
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
  // Stored as a step from the previous call of any number: calls at 1000 and 1250 instructions
  // store 1000 and 250.
  put_varint(buf_, insns - last_insns_);
  put_signed(buf_, ret);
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
  // The mirror gets full values, not differences, in the same form that parse() produces.
  if (mirror_) {
    RecordedCall m;
    m.num = c.num;
    std::copy(std::begin(c.x), std::end(c.x), m.x.begin());
    m.pc = c.pc;
    m.insns = insns;
    m.ret = ret;
    m.injected = injected;
    // Taken before this call's runs are appended, so it indexes the first of them.
    m.first_write = mirror_->writes.size();
    m.writes = pending_.size();
    uint64_t at = mirror_->data.size();
    for (auto [addr, len] : pending_) {
      mirror_->writes.push_back({addr, at, len});
      at += len;
    }
    mirror_->data += pending_data_;
    mirror_->calls.push_back(m);
  }
  // Updated only now, since the flags above compare with the previous call.
  last.num = c.num;
  std::copy(std::begin(c.x), std::end(c.x), last.x.begin());
  last.pc = c.pc;
  last_insns_ = insns;
  ++calls_;
  // Writes go out in batches of at least 64 KiB. Without a file buf_ keeps growing, and is hashed
  // in one go by finish().
  if (out_ && buf_.size() >= (1u << 16)) flush(false);
}

// hashed_ marks how much of buf_ the digest has taken in, so bytes that stay in the buffer are not
// hashed twice.
void Recorder::flush(bool all) {
  sha_.add(buf_.data() + hashed_, buf_.size() - hashed_);
  hashed_ = buf_.size();
  if (!out_ || (!all && buf_.size() < (1u << 16))) return;
  // A refused write only clears ok_; the run goes on and finish() reports it.
  if (std::fwrite(buf_.data(), 1, buf_.size(), out_) != buf_.size()) ok_ = false;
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
  // Brings the end record into the hash before the digest is taken. The digest thus covers
  // everything from the magic through the end record, but not itself.
  flush(false);
  const Digest d = sha_.finish();
  buf_.append(reinterpret_cast<const char*>(d.data()), d.size());
  flush(true);
  // stdio may still hold bytes that fwrite accepted, so a host error can first show here.
  if (out_ && std::fflush(out_) != 0) ok_ = false;
  return ok_;
}

// --- Recording ----------------------------------------------------------

std::optional<Recording> Recording::parse(std::string_view bytes, std::string& error) {
  Reader in(bytes);
  if (bytes.size() < sizeof record_format::kMagic ||
      std::memcmp(bytes.data(), record_format::kMagic, sizeof record_format::kMagic) != 0) {
    error = "not a vexo-sim record (bad magic)";
    return std::nullopt;
  }
  in.bytes(sizeof record_format::kMagic);
  const uint64_t version = in.varint();
  // Checked before any later field is read, because another version may lay them out differently.
  if (in.ok() && version != record_format::kVersion) {
    error = "record format version " + std::to_string(version) + ", this vexo-sim reads version " +
            std::to_string(record_format::kVersion);
    return std::nullopt;
  }
  Recording r;
  RecordHeader& h = r.header;
  h.elf_path = in.string();
  std::string_view digest = in.bytes(h.elf_digest.size());
  // After a failed read `digest` is empty, hence the check; the error is reported at the end.
  if (in.ok()) std::memcpy(h.elf_digest.data(), digest.data(), digest.size());
  h.engine = in.string();
  // Every count is bounded by the bytes left, so a corrupt one cannot ask
  // for more memory than the file's size.
  auto count = [&] {
    const uint64_t n = in.varint();
    // This works as a bound because each counted item takes at least one byte: with 10 bytes left,
    // a count of 11 must be false.
    if (n > bytes.size() - in.offset()) in.fail("corrupt count");
    return in.ok() ? n : 0;
  };
  for (uint64_t i = 0, n = count(); i < n && in.ok(); ++i) h.words.push_back(in.string());
  for (uint64_t i = 0, n = count(); i < n && in.ok(); ++i) h.argv.push_back(in.string());

  // Must start and change just as Recorder::last_ does, or omitted arguments would be filled with
  // wrong values. UINT64_MAX marks an unused slot, so that call 0 does not match an empty slot 0.
  std::array<RecordedCall, kMaxCall + 1> last{};
  for (RecordedCall& l : last) l.num = UINT64_MAX;
  uint64_t insns = 0;
  bool ended = false;
  while (in.ok() && !ended) {
    const char tag = in.tag();
    if (!in.ok()) break;
    if (tag == kCallTag) {
      RecordedCall c;
      c.num = in.varint();
      const uint64_t flags = in.varint();
      if (flags & ~kKnownFlags) in.fail("corrupt call flags");
      RecordedCall& l = last[c.num < kMaxCall ? c.num : kMaxCall];
      // A slot held by another number has nothing to lend, so all six arguments and the pc must be
      // present.
      if (l.num != c.num && (flags & (63 | kPcChanged)) != (63 | kPcChanged)) in.fail("corrupt call arguments");
      for (int i = 0; i < 6; ++i) c.x[i] = flags >> i & 1 ? in.varint() : l.x[i];
      c.pc = flags & kPcChanged ? in.varint() : l.pc;
      // Sums the steps back into a count from the start of the run.
      insns += in.varint();
      c.insns = insns;
      c.ret = in.signed_varint();
      c.injected = flags & kInjected;
      c.first_write = r.writes.size();
      if (flags & kHasWrites) {
        for (uint64_t i = 0, n = count(); i < n && in.ok(); ++i) {
          RecordedWrite w;
          w.addr = in.varint();
          w.len = in.varint();
          w.offset = r.data.size();
          r.data.append(in.bytes(w.len));
          r.writes.push_back(w);
        }
      }
      c.writes = r.writes.size() - c.first_write;
      // The next call in this slot takes its omitted arguments from here.
      l = c;
      r.calls.push_back(c);
    } else if (tag == kEndTag) {
      const uint64_t stop = in.varint();
      // Checked before the cast, so that a corrupt number does not become a Stop value above
      // kError.
      if (stop > static_cast<uint64_t>(Stop::kError)) in.fail("corrupt end record");
      r.end.stop = static_cast<Stop>(stop);
      r.end.status = static_cast<int>(in.signed_varint());
      r.end.message = in.string();
      r.end.calls = in.varint();
      r.end.insns = in.varint();
      if (in.ok() && r.end.calls != r.calls.size()) in.fail("corrupt end record (call count)");
      ended = true;
    } else {
      in.fail("corrupt record (unknown tag)");
    }
  }
  if (in.ok()) {
    // Noted before the digest is read, because the digest covers only the bytes ahead of it.
    const size_t covered = in.offset();
    std::string_view digest_bytes = in.bytes(32);
    if (in.ok()) {
      const Digest want = sha256(bytes.data(), covered);
      if (std::memcmp(want.data(), digest_bytes.data(), 32) != 0) in.fail("corrupt record (digest mismatch)");
      if (in.ok() && !in.at_end()) in.fail("trailing bytes after the end");
    }
  }
  if (!in.ok()) {
    error = in.error();
    return std::nullopt;
  }
  return r;
}

std::optional<Recording> Recording::load(const std::string& path, std::string& error) {
  std::ifstream f(path, std::ios::binary);
  if (!f) {
    error = "cannot read the record";
    return std::nullopt;
  }
  std::stringstream s;
  s << f.rdbuf();
  // The temporary string lasts through the call, and the Recording holds its own copies of what it
  // keeps.
  return parse(s.str(), error);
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

int64_t Replayer::answer(const Call& c, uint64_t insns, const CallInfo* info, Services& s, Stopper& stopper,
                         bool& injected) {
  // Once the run has left the record, nothing more is compared or run.
  if (diverged()) return err::kIo;
  std::array<uint64_t, 6> x;
  std::copy(std::begin(c.x), std::end(c.x), x.begin());
  const size_t index = pos_;
  auto where = [](uint64_t pc, uint64_t n) {
    char buf[96];
    std::snprintf(buf, sizeof buf, " at pc %#" PRIx64 " after %" PRIu64 " instructions", pc, n);
    return std::string(buf);
  };
  if (index >= rec_.calls.size())
    return diverge(stopper, "replay diverged at call " + std::to_string(index) + ": the record ends before it, got " +
                                describe_call(c.num, x) + where(c.pc, insns));
  const RecordedCall& r = rec_.calls[index];
  // The instruction count must match too, which catches a guest that took another path to the same
  // call.
  if (r.num != c.num || r.x != x || r.pc != c.pc || r.insns != insns)
    return diverge(stopper, "replay diverged at call " + std::to_string(index) + ": recorded " +
                                describe_call(r.num, r.x) + where(r.pc, r.insns) + ", got " + describe_call(c.num, x) +
                                where(c.pc, insns));
  // Moved on before the call is answered, so that a throw below still counts it; finish() expects
  // every recorded call to be counted.
  ++pos_;
  const bool last = pos_ == rec_.calls.size();
  if (r.injected) {
    // Neither the handler nor any recorded write is used here; the caller learns of the injection
    // and gets the recorded result.
    injected = true;
  } else {
    ReplayAs how = replay_as(c, info);
    // The call that ended the run with a model error fails again, the same
    // way, at the dispatcher's boundary; it is not run.
    if (last && rec_.end.stop == Stop::kError) {
      fail_as_recorded(info);
      // Reached only when nothing was thrown; the handler still must not run, so the record
      // answers.
      how = ReplayAs::kRecorded;
    }
    if (how == ReplayAs::kOutput && !live_output_) how = ReplayAs::kRecorded;
    switch (how) {
      case ReplayAs::kRecorded:
        apply_writes(r);
        break;
      case ReplayAs::kOutput:
        // The handler's result is dropped and the recorded one returned below, so the guest sees
        // the same value as before.
        info->handler(s, c);
        break;
      case ReplayAs::kLive:
        // The handler makes its own writes to guest memory; only its result is compared, not those
        // bytes.
        if (const int64_t got = info->handler(s, c); got != r.ret)
          return diverge(stopper, "replay diverged at call " + std::to_string(index) + ": " + describe_call(c.num, x) +
                                      " returned " + std::to_string(got) + ", the record says " +
                                      std::to_string(r.ret));
        break;
    }
  }
  if (last) {
    // The run ended in its last call: the stop a call asked for is asked
    // for again (a live one has already; the first request wins).
    switch (rec_.end.stop) {
      // A call answered from the record ran no handler that could have asked for the stop, so it
      // is asked for here.
      case Stop::kPowerOff:
      case Stop::kInputEnded:
      case Stop::kExit:
        stopper.stop(rec_.end.stop, rec_.end.status);
        break;
      case Stop::kError:
        stopper.stop_with(Stop::kError, rec_.end.message);
        break;
      default:
        break;
    }
  }
  return r.ret;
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
