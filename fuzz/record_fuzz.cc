// Record fuzzing: any bytes as a record for --replay. The first byte picks
// the form: even, the rest as the file; odd, the rest sealed as a writer
// would (the head's length, a trailer, the digest), so that the fields
// behind the digest are read too. A record is refused with one non-empty
// line, or read within the memory its size allows, with its counts and
// offsets consistent; a whole record cut by a byte is truncated.
#include <cstring>

#include "fuzz/common.h"
#include "sim/kernel/record.h"

namespace {

using namespace vexo;
using namespace vexo::fuzz;

// Where the head's length field is: after the magic and the one-byte
// version.
constexpr size_t kLengthAt = sizeof record_format::kMagic + 1;

void put_u64_at(std::string& s, size_t at, uint64_t v) {
  for (int i = 0; i < 8; ++i) s[at + i] = static_cast<char>(v >> (8 * i));
}

// `body` (a head and its fields) closed by a trailer and sealed.
std::string sealed(std::string body) {
  if (body.size() < kLengthAt + 8) body.resize(kLengthAt + 8);
  std::memcpy(body.data(), record_format::kMagic, sizeof record_format::kMagic);
  body[sizeof record_format::kMagic] = static_cast<char>(record_format::kVersion);
  body.append(record_format::kTrailerTag, sizeof record_format::kTrailerTag);
  body.append(8 + 32, '\0');
  const size_t size = body.size();
  put_u64_at(body, size - 40, size);
  std::string hashed = body.substr(0, size - 32);
  put_u64_at(hashed, kLengthAt, 0);
  std::string length(8, '\0');
  put_u64_at(length, 0, size);
  hashed += length;
  put_u64_at(body, kLengthAt, size);
  const Digest d = sha256(hashed.data(), hashed.size());
  std::memcpy(body.data() + size - 32, d.data(), 32);
  return body;
}

void check_refusal(const std::string& error) {
  if (error.empty()) fail("a record refused without a reason");
  if (error.find('\n') != std::string::npos) fail("refusal of more than one line: " + error);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  std::string bytes(reinterpret_cast<const char*>(data) + 1, size - 1);
  if (data[0] & 1) bytes = sealed(std::move(bytes));
  std::string error;
  const std::optional<Recording> r = Recording::parse(bytes, error);
  if (!r) {
    check_refusal(error);
    return 0;
  }
  if (r->held_bytes() + bytes.size() >
      record_format::kMemoryPerFileByte * bytes.size() + record_format::kHeaderAllowance)
    fail("a record of " + std::to_string(bytes.size()) + " bytes holds " + std::to_string(r->held_bytes()));
  if (r->end.calls != r->calls.size()) fail("the end's call count is not the calls read");
  uint64_t writes = 0, insns = 0;
  for (const RecordedCall& c : r->calls) {
    if (c.first_write != writes) fail("a call's writes do not follow the previous call's");
    writes += c.writes;
    if (c.insns < insns) fail("instruction counts that go back");
    insns = c.insns;
  }
  if (writes != r->writes.size()) fail("writes not owned by a call");
  uint64_t at = 0;
  for (const RecordedWrite& w : r->writes) {
    if (w.offset != at || w.len > r->data.size() - at) fail("a write's bytes outside the data");
    at += w.len;
  }
  if (at != r->data.size()) fail("data that no write holds");
  // The same file one byte short is a cut file, whatever the cut lands on.
  error.clear();
  if (Recording::parse(std::string_view(bytes).substr(0, bytes.size() - 1), error))
    fail("a record cut by a byte was read");
  if (error.rfind("truncated record at byte ", 0) != 0) fail("a record cut by a byte is not truncated: " + error);
  return 0;
}
