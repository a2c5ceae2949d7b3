// Debugger-protocol fuzzing: arbitrary bytes as if from GDB, through the
// framer and every packet handler of the stub, against the toy target of
// sim/debug/fake_target.h (so resumes, reverse steps, faults and exits are
// reached too). Must hold: no crash or sanitizer report, and everything the
// stub sends is an acknowledgement or a well-framed packet: "$payload#xx"
// with the right checksum, no bare '$', '#' or '*' inside (a '*' would read
// as a repeat count), no longer than the packet size it advertises.
//
// Input: byte 0 sets how the stream is cut into reads (1 to 64 bytes a
// read) and byte 1 the target (bit 0: reverse execution offered); the rest
// is the stream. While the guest runs, the stub's look for an interrupt
// takes the next two bytes of the same stream, so an interrupt (or anything
// else) can arrive mid-run.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "sim/debug/fake_target.h"
#include "sim/debug/rsp.h"

namespace {

using namespace vexo::debug;

[[noreturn]] void fail(const std::string& what, const std::string& out) {
  std::fprintf(stderr, "=== invariant broken: %s\n--- stub sent (%zu bytes): %.2000s\n", what.c_str(), out.size(),
               out.c_str());
  std::abort();
}

class FuzzTransport : public Transport {
 public:
  FuzzTransport(const uint8_t* p, size_t n, size_t chunk) : p_(p), n_(n), chunk_(chunk) {}
  size_t read(uint8_t* buf, size_t cap) override { return take(buf, std::min(cap, chunk_)); }
  size_t read_nowait(uint8_t* buf, size_t cap) override { return take(buf, std::min<size_t>(cap, 2)); }
  void write(std::string_view bytes) override { out.append(bytes); }
  std::string out;

 private:
  size_t take(uint8_t* buf, size_t want) {
    size_t n = std::min(want, n_);
    std::memcpy(buf, p_, n);
    p_ += n, n_ -= n;
    return n;
  }
  const uint8_t* p_;
  size_t n_, chunk_;
};

int hex(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return -1;
}

void check_framing(const std::string& out) {
  size_t i = 0;
  while (i < out.size()) {
    if (out[i] == '+' || out[i] == '-') {
      ++i;
      continue;
    }
    if (out[i] != '$') fail("a byte outside a packet that is not an acknowledgement", out);
    size_t end = out.find('#', i + 1);
    if (end == std::string::npos || end + 3 > out.size()) fail("a packet without its checksum", out);
    std::string_view payload(out.data() + i + 1, end - i - 1);
    if (payload.size() > kMaxPacket) fail("a reply longer than PacketSize", out);
    if (payload.find_first_of("$*") != std::string_view::npos) fail("a bare '$' or '*' in a reply", out);
    for (size_t k = 0; k < payload.size(); ++k) {
      if (payload[k] == '}' && ++k == payload.size()) fail("a reply ending in a lone escape", out);
    }
    int hi = hex(out[end + 1]), lo = hex(out[end + 2]);
    if (hi < 0 || lo < 0 || (hi << 4 | lo) != checksum(payload)) fail("a wrong checksum", out);
    i = end + 3;
  }
}

FakeTarget make_target(bool reverse) {
  FakeTarget t;
  t.map(0x400000, std::vector<uint8_t>(64));
  // Reaches a store, a load, an exit and a fault depending on the registers
  // the input sets; the branch back makes a loop that only an interrupt or
  // the budget ends.
  t.put_code(0x400000, {FakeTarget::kNop, FakeTarget::kAddX1, FakeTarget::kStrX1, FakeTarget::kLdrX2, FakeTarget::kNop,
                        FakeTarget::kSvc, 0, FakeTarget::branch(-7)});
  t.map(0x10000, std::vector<uint8_t>(32, 0x5a));
  t.regs.pc = 0x400000;
  t.regs.x[0] = 0x10000;
  t.reverse = reverse;
  // Short runs and a short history keep an input cheap; neither changes
  // what the stub can be made to do.
  t.run_budget = 512;
  t.history_limit = 64;
  return t;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 2) return 0;
  size_t chunk = 1 + (data[0] & 63);
  FakeTarget target = make_target(data[1] & 1);
  FuzzTransport transport(data + 2, size - 2, chunk);
  RspSession session(target, transport);
  session.serve();
  check_framing(transport.out);
  return 0;
}
