// Debugger-protocol fuzzing: arbitrary bytes as if from GDB, through the
// framer and every packet handler of the stub, against the toy target of
// testing/fake_target.h (so resumes, reverse steps, faults and exits are
// reached too). Must hold: no crash or sanitizer report, and everything the
// stub sends is an acknowledgement or a well-framed packet: "$payload#xx"
// with the right checksum, no bare '$', '#' or '*' inside (a '*' would read
// as a repeat count), no longer than the packet size it advertises.
//
// Input: byte 0 sets how the stream is cut into reads (1 to 64 bytes a
// read) and byte 1 the target (bit 0: reverse execution offered; bit 1: a
// process view, so that the process ids, qXfer:auxv and exec-file and the
// host I/O on its virtual files are served; bit 2: calls can be caught,
// QCatchSyscalls); the rest is the stream. While the guest runs, the stub's look for an
// interrupt takes the next two bytes of the same stream, so an interrupt (or anything else) can arrive mid-run.
//
// With bit 7 of byte 1 set, the input goes to the TCP door instead: after
// it come our uid (4 bytes), a byte whose bit 0 is --gdb-allow-any-user,
// the connection's ends (the peer's address, ours, the peer's port, ours:
// 4, 4, 2, 2 bytes), the request's sequence number (4), and then the bytes
// taken for the kernel's sock_diag answer. Must hold: a uid is read only
// from a whole inet_diag_msg answering that request about exactly that
// socket, and it is the one the message holds; the connection is served
// only with --gdb-allow-any-user or when that uid is ours.
#include <linux/inet_diag.h>
#include <linux/netlink.h>
#include <linux/sock_diag.h>
#include <netinet/in.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "sim/debug/rsp.h"
#include "sim/debug/server.h"
#include "testing/fake_target.h"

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

// A process whose files hold every byte a reply must escape, and a maps
// text longer than one reply, so that reads are cut and escaped.
struct FuzzView : ProcessView {
  uint64_t pid() const override { return 7; }
  std::string exec_file() const override { return "/bin/t}#$*"; }
  std::string maps() const override {
    std::string s;
    for (int i = 0; i < 400; ++i) s += "00400000-00401000 r-xp 00000000 00:00 0      /bin/t}#$*\n";
    return s;
  }
  std::string cmdline() const override { return std::string("t\0}#$*\0", 7); }
  std::string cwd() const override { return "/"; }
  std::string auxv() const override { return {}; }
  uint64_t generation() const override { return gen; }
  uint64_t gen = 0;
};

class FuzzTarget : public FakeTarget {
 public:
  bool with_view = false;
  FuzzView view;
  const ProcessView* process_view() const override { return with_view ? &view : nullptr; }
};

FuzzTarget make_target(bool reverse) {
  FuzzTarget t;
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

template <typename T>
T take_value(const uint8_t*& p) {
  T v;
  std::memcpy(&v, p, sizeof v);
  p += sizeof v;
  return v;
}

void fuzz_door(const uint8_t* data, size_t size) {
  constexpr size_t kHead = 4 + 1 + 4 + 4 + 2 + 2 + 4;
  if (size < kHead) return;
  const uint8_t* p = data;
  const uint32_t mine = take_value<uint32_t>(p);
  const bool any_user = take_value<uint8_t>(p) & 1;
  PeerTuple t;
  t.peer_addr = take_value<uint32_t>(p);
  t.local_addr = take_value<uint32_t>(p);
  t.peer_port = take_value<uint16_t>(p);
  t.local_port = take_value<uint16_t>(p);
  const uint32_t seq = take_value<uint32_t>(p);
  // A copy of exactly the answer's bytes, so that a read past them is seen.
  const std::vector<uint8_t> reply(p, data + size);
  const std::optional<uint32_t> uid = peer_diag_uid(reply.data(), reply.size(), t, seq);
  if (uid) {
    nlmsghdr h;
    inet_diag_msg d;
    if (reply.size() < NLMSG_HDRLEN + sizeof d) fail("a uid from an answer shorter than its message", "");
    std::memcpy(&h, reply.data(), sizeof h);
    std::memcpy(&d, reply.data() + NLMSG_HDRLEN, sizeof d);
    if (h.nlmsg_len > reply.size() || h.nlmsg_len < NLMSG_HDRLEN + sizeof d) fail("a uid from a cut message", "");
    if (h.nlmsg_type != SOCK_DIAG_BY_FAMILY || h.nlmsg_seq != seq) fail("a uid from another message", "");
    if (d.idiag_family != AF_INET || d.id.idiag_sport != htons(t.peer_port) ||
        d.id.idiag_dport != htons(t.local_port) || d.id.idiag_src[0] != t.peer_addr ||
        d.id.idiag_dst[0] != t.local_addr)
      fail("a uid from an answer about another socket", "");
    if (d.idiag_uid != *uid) fail("a uid that is not the message's", "");
  }
  const Door door = door_for(mine, uid, any_user);
  const bool served = any_user || (uid && *uid == mine);
  if ((door == Door::kServe) != served) fail("a door open to whom it should be shut, or shut to its user", "");
  if (door == Door::kUnknownUser && uid) fail("a known user refused as unknown", "");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 2) return 0;
  if (data[1] & 0x80) {
    fuzz_door(data + 2, size - 2);
    return 0;
  }
  size_t chunk = 1 + (data[0] & 63);
  FuzzTarget target = make_target(data[1] & 1);
  target.with_view = data[1] & 2;
  target.catch_calls = data[1] & 4;
  FuzzTransport transport(data + 2, size - 2, chunk);
  RspSession session(target, transport);
  session.serve();
  check_framing(transport.out);
  return 0;
}
