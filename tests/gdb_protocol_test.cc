// The debugger stub on byte strings against a toy target: exact wire bytes
// for every packet it answers (checksums included), the framing's edge cases,
// the target description as GDB reads it, and Debian's gdb-multiarch driving
// the stub over a loopback socket.
#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <linux/inet_diag.h>
#include <linux/netlink.h>
#include <linux/sock_diag.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <deque>
#include <filesystem>
#include <functional>
#include <future>
#include <map>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "sim/debug/rsp.h"
#include "sim/debug/server.h"
#include "sim/debug/tdesc.h"
#include "testing/fake_target.h"
#include "testing/tree.h"

namespace vexo::debug {
namespace {

using test::SocketDir;

// Runs `call`, which must not block, and fails naming `what` if it has not
// returned within 20 s. A call that never returns cannot be abandoned, so
// the suite then ends at once rather than hanging.
void returns_promptly(const char* what, std::function<void()> call) {
  // std::launch::async forces a thread of its own. With the default policy the call could be
  // deferred, and wait_for would then report deferred instead of running it.
  auto done = std::async(std::launch::async, std::move(call));
  // get() also rethrows whatever the call threw, so an exception inside it reaches the test as if
  // it had been called directly.
  if (done.wait_for(std::chrono::seconds(20)) == std::future_status::ready) return done.get();
  std::fprintf(stderr, "FAILED: %s did not return within 20 s\n", what);
  std::fflush(stderr);
  // Returning or throwing here would destroy the future, and the destructor of a future from
  // std::async waits for its thread, which is the very hang being reported. _Exit runs no
  // destructors or exit handlers, and it need not flush stdio, hence the explicit flush above.
  std::_Exit(1);
}

// Reads come from a script, chunk by chunk; what the stub reads without
// waiting (while the guest runs) comes from during_run.
class ScriptTransport : public Transport {
 public:
  // One element is what one read() can deliver at most, so a test decides where the byte stream is
  // cut: {"$q", "C#", "b", "4"} reaches the session in four reads.
  std::deque<std::string> reads;
  std::string during_run;
  std::string out;

  // Returns 0 once the script is used up, which the session takes as the peer having gone: it is
  // how a script without a detach, kill or exit ends as kDisconnected. An empty string in the
  // script would read as the same thing, so chunks must not be empty.
  size_t read(uint8_t* buf, size_t cap) override {
    if (reads.empty()) return 0;
    std::string& s = reads.front();
    size_t n = std::min(cap, s.size());
    std::memcpy(buf, s.data(), n);
    // A chunk longer than cap is handed out over several reads. It leaves the queue only when its
    // last byte is taken, and two chunks are never joined in one read.
    s.erase(0, n);
    if (s.empty()) reads.pop_front();
    return n;
  }
  // Here 0 means that nothing is waiting, not that the peer has gone. With during_run empty the
  // guest simply runs on, as the quiet half of InterruptIsPolledWhileRunning relies on.
  size_t read_nowait(uint8_t* buf, size_t cap) override {
    size_t n = std::min(cap, during_run.size());
    std::memcpy(buf, during_run.data(), n);
    during_run.erase(0, n);
    return n;
  }
  void write(std::string_view bytes) override { out += bytes; }
};

// The toy program: 0x400000 nop; add x1, x1, #1; str x1, [x0]; ldr x2, [x0];
// nop; svc #0; nop; b 0x400000. Data at 0x10000, 16 bytes; x0 points there.
FakeTarget make_target() {
  FakeTarget t;
  // The eight instructions fill the first 32 of these 64 bytes. The branch sits at index 7,
  // address 0x40001c, and its offset counts instructions from itself, so -7 leads back to
  // 0x400000.
  t.map(0x400000, std::vector<uint8_t>(64));
  t.put_code(0x400000, {FakeTarget::kNop, FakeTarget::kAddX1, FakeTarget::kStrX1, FakeTarget::kLdrX2, FakeTarget::kNop,
                        FakeTarget::kSvc, FakeTarget::kNop, FakeTarget::branch(-7)});
  // The bytes all differ, so a reply shows by its value which address was read. The region ends at
  // 0x10010: a read of 8 bytes at 0x1000c gets the last four, ddeeff00, and a two-byte write at
  // 0x1000f is refused.
  t.map(0x10000, {0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0x77, 0x88, 0x99, 0xaa, 0xbb, 0xcc, 0xdd, 0xee, 0xff, 0x00});
  t.regs.pc = 0x400000;
  t.regs.x[0] = 0x10000;
  // One pass over the add makes this 6, and the store then puts 6 at 0x10000. Tests tell by 5 or 6
  // whether the add has run, has run twice or was undone by a reverse step.
  t.regs.x[1] = 5;
  t.regs.sp = 0x10010;
  t.regs.cpsr = 0x60000000;
  // v1 holds 0x10 to 0x1f in memory order, so its reply must read 1011...1f. A register sent in
  // the wrong byte order would show at once.
  for (int i = 0; i < 16; ++i) t.regs.v[1][i] = static_cast<uint8_t>(0x10 + i);
  t.regs.fpsr = 0x10;
  t.regs.fpcr = 0x3000000;
  return t;
}

// Takes ReverseStep+ and ReverseContinue+ out of the qSupported reply and makes bs and bc unknown
// packets, answered with an empty reply.
void no_reverse(FakeTarget& t) { t.reverse = false; }
// Replaces the closing branch with a zero word. A continue from the start then passes the svc,
// since x8 does not hold the exit number 93, and stops at 0x40001c with signal 4.
void undefined_at_1c(FakeTarget& t) { t.put_code(0x40001c, {0}); }
// Replaces the add with a branch to itself, so the guest stays at 0x400004 however long it runs.
// That makes the pc in a stop reply predictable wherever the interrupt lands.
void endless_loop(FakeTarget& t) { t.put_code(0x400004, {FakeTarget::branch(0)}); }

struct Exchange {
  const char* name;
  // The packets of one row share one session and one target, so a breakpoint or register set by an
  // earlier packet is still there for a later one.
  std::vector<std::string> in;  // read by read() in these chunks
  std::string out;              // every byte the stub sent
  // Applied to the new target before the session starts; null leaves the toy program as
  // make_target built it.
  void (*setup)(FakeTarget&);
  std::string during_run;
};

struct Served {
  std::string out;
  // How the session ended, as returned by serve(). The target below is the very object the session
  // worked on, so its registers, log and flags can be checked afterwards.
  SessionEnd end;
  FakeTarget target;
};

Served serve(const std::vector<std::string>& in, void (*setup)(FakeTarget&) = nullptr, std::string during_run = {}) {
  Served r{{}, SessionEnd::kDisconnected, make_target()};
  if (setup) setup(r.target);
  ScriptTransport tr;
  tr.reads.assign(in.begin(), in.end());
  tr.during_run = std::move(during_run);
  // The session is given r.target and tr, both declared before it and so destroyed after it. The
  // end and the output are copied into r once serve() has returned.
  RspSession session(r.target, tr);
  r.end = session.serve();
  r.out = tr.out;
  return r;
}

// To read a row: the two digits after # are the payload's byte sum modulo 256, and + acknowledges
// a packet before its reply. In a stop reply, T05 gives the signal in hex and 20: is register
// 0x20, the pc, with its eight bytes in little-endian order: 0400400000000000 is 0x400004. Signals
// seen here are 02 for an interrupt, 04 for an undefined instruction, 05 for a trap and 0b for a
// bad address. E01 answers a malformed request and E0e memory that cannot be reached.
const Exchange kExchanges[] = {
    {"qSupported",
     {"$qSupported:multiprocess+;swbreak+;hwbreak+;xmlRegisters=i386#f0"},
     "+$PacketSize=4000;qXfer:features:read+;swbreak+;hwbreak+;vContSupported+;QStartNoAckMode+;ReverseStep+;"
     "ReverseContinue+#1f",
     nullptr,
     ""},
    {"qSupported without reverse",
     {"$qSupported#37"},
     "+$PacketSize=4000;qXfer:features:read+;swbreak+;hwbreak+;vContSupported+;QStartNoAckMode+#ba",
     no_reverse,
     ""},
    {"halt reason at start", {"$?#3f"}, "+$T05thread:1;20:0000400000000000;#b2", nullptr, ""},
    {"attached", {"$qAttached#8f"}, "+$1#31", nullptr, ""},
    {"current thread", {"$qC#b4"}, "+$QC1#c5", nullptr, ""},
    {"thread list", {"$qfThreadInfo#bb", "$qsThreadInfo#c8"}, "+$m1#9e+$l#6c", nullptr, ""},
    {"thread alive", {"$T1#85", "$T2#86"}, "+$OK#9a+$E01#a6", nullptr, ""},
    {"set thread", {"$Hg0#df", "$Hc-1#09"}, "+$OK#9a+$OK#9a", nullptr, ""},
    {"vCont query", {"$vCont?#49"}, "+$vCont;c;C;s;S;t#11", nullptr, ""},
    {"unknown packets are empty",
     {"$qFooBar#aa", "$vMustReplyEmpty#3a", "$qCRC:0,4#13", "$!#21"},
     "+$#00+$#00+$#00+$#00",
     nullptr,
     ""},
    {"read pc", {"$p20#d2"}, "+$0000400000000000#04", nullptr, ""},
    {"read x0 sp cpsr",
     {"$p0#a0", "$p1f#07", "$p21#d3"},
     "+$0000010000000000#01+$1000010000000000#02+$00000060#86",
     nullptr,
     ""},
    {"read v1 fpsr fpcr",
     {"$p23#d5", "$p42#d6", "$p43#d7"},
     "+$101112131415161718191a1b1c1d1e1f#72+$10000000#81+$00000003#83",
     nullptr,
     ""},
    {"read bad register", {"$p44#d8", "$pzz#64", "$p#70"}, "+$E01#a6+$E01#a6+$E01#a6", nullptr, ""},
    {"write register", {"$P5=efbeadde00000000#62", "$p5#a5"}, "+$OK#9a+$efbeadde00000000#a0", nullptr, ""},
    {"write register bad size",
     {"$P5=efbe#54", "$P21=0000000000000000#f0", "$P5#85"},
     "+$E01#a6+$E01#a6+$E01#a6",
     nullptr,
     ""},
    {"read memory", {"$m400000,4#f1", "$m10000,8#c2"}, "+$1f2003d5#f5+$1122334455667788#48", nullptr, ""},
    {"read memory short at a region end", {"$m1000c,8#f5"}, "+$ddeeff00#be", nullptr, ""},
    {"read memory unmapped", {"$m20000,4#bf", "$m0,1#fa"}, "+$E0e#da+$E0e#da", nullptr, ""},
    {"read memory malformed",
     {"$m10000#5e", "$m10000,0#ba", "$mxyz,4#38", "$m10000,12345678123456789#0b"},
     "+$E01#a6+$E01#a6+$E01#a6+$E01#a6",
     nullptr,
     ""},
    {"write memory hex", {"$M10000,2:abcd#60", "$m10000,4#be"}, "+$OK#9a+$abcd3344#58", nullptr, ""},
    {"write memory hex refused", {"$M20000,1:00#36", "$M1000f,2:0000#cc"}, "+$E0e#da+$E0e#da", nullptr, ""},
    {"write memory hex malformed",
     {"$M10000,2:abc#fc", "$M10000,3:abcd#61", "$M10000,1:zz#c9"},
     "+$E01#a6+$E01#a6+$E01#a6",
     nullptr,
     ""},
    {"write memory binary probe", {"$X10000,0:#df"}, "+$OK#9a", nullptr, ""},
    {"write memory binary escapes",
     {"$X10000,4:}]}\x03"
      "}\x04"
      "*#e8",
      "$m10000,5#bf"},
     "+$OK#9a+$7d23242a55#63",
     nullptr,
     ""},
    {"write memory binary malformed", {"$X10000,2:a#42", "$X10000,1:}#5d"}, "+$E01#a6+$E01#a6", nullptr, ""},
    {"write memory binary refused", {"$X20000,1:a#42"}, "+$E0e#da", nullptr, ""},
    {"break and watch points",
     {"$Z0,400010,4#3b", "$Z1,400014,4#40", "$Z2,10000,8#0d", "$Z3,10004,1#0b", "$Z4,10008,3#12", "$z0,400010,4#5b",
      "$z4,10008,3#32", "$Z0,400010,4;X1,0#5b"},
     "+$OK#9a+$OK#9a+$OK#9a+$OK#9a+$OK#9a+$OK#9a+$OK#9a+$OK#9a",
     nullptr,
     ""},
    {"bad points",
     {"$Z5,10000,4#0c", "$Z2,10000,0#05", "$Z0,zz,4#0a", "$Z0#8a", "$Z9,1,1#4d"},
     "+$#00+$E01#a6+$E01#a6+$#00+$#00",
     nullptr,
     ""},
    {"step", {"$s#73"}, "+$T05thread:1;20:0400400000000000;#b6", nullptr, ""},
    {"vCont malformed",
     {"$vCont;#45", "$vCont;x#bd", "$vCont;r400000,400010#2c"},
     "+$E01#a6+$E01#a6+$E01#a6",
     nullptr,
     ""},
    {"vCont step", {"$vCont;s:1;c#c1"}, "+$T05thread:1;20:0400400000000000;#b6", nullptr, ""},
    {"step at an address",
     {"$s400008#9f", "$p1#a1"},
     "+$T05thread:1;20:0c00400000000000;#e5+$0500000000000000#05",
     nullptr,
     ""},
    {"continue to a software breakpoint",
     {"$Z0,400010,4#3b", "$c#63"},
     "+$OK#9a+$T05swbreak:;thread:1;20:1000400000000000;#17",
     nullptr,
     ""},
    {"continue to a hardware breakpoint",
     {"$Z1,40000c,4#6e", "$vCont;c#a8"},
     "+$OK#9a+$T05hwbreak:;thread:1;20:0c00400000000000;#3e",
     nullptr,
     ""},
    {"write watchpoint stops before the store",
     {"$Z2,10000,8#0d", "$c#63", "$m10000,1#bb"},
     "+$OK#9a+$T05watch:10000;thread:1;20:0800400000000000;#37+$11#62",
     nullptr,
     ""},
    {"read watchpoint",
     {"$Z3,10004,4#0e", "$c#63"},
     "+$OK#9a+$T05rwatch:10004;thread:1;20:0c00400000000000;#d8",
     nullptr,
     ""},
    {"access watchpoint reports the watched byte",
     {"$Z4,10006,1#0e", "$c#63"},
     "+$OK#9a+$T05awatch:10006;thread:1;20:0800400000000000;#9e",
     nullptr,
     ""},
    {"guest fault on an unmapped load",
     {"$P0=0000020000000000#bf", "$c#63"},
     "+$OK#9a+$T0bthread:1;20:0800400000000000;#e7",
     nullptr,
     ""},
    {"guest fault on an undefined instruction",
     {"$c#63"},
     "+$T04thread:1;20:1c00400000000000;#e5",
     undefined_at_1c,
     ""},
    {"exit, continuing at an address",
     {"$P8=5d00000000000000#fe", "$P0=0700000000000000#c4", "$c400014#8c"},
     "+$OK#9a+$OK#9a+$W07#be",
     nullptr,
     ""},
    {"continue with a signal drops it",
     {"$Z0,400010,4#3b", "$C0b#d5"},
     "+$OK#9a+$T05swbreak:;thread:1;20:1000400000000000;#17",
     nullptr,
     ""},
    {"reverse step without history", {"$bs#d5"}, "+$T05replaylog:begin;thread:1;20:0000400000000000;#fb", nullptr, ""},
    {"reverse step restores registers",
     {"$s#73", "$s#73", "$bs#d5", "$p1#a1"},
     "+$T05thread:1;20:0400400000000000;#b6+$T05thread:1;20:0800400000000000;#ba+$T05thread:1;20:0400400000000000;#b6+$"
     "0500000000000000#05",
     nullptr,
     ""},
    {"reverse continue to a breakpoint restores memory",
     {"$Z0,400010,4#3b", "$c#63", "$z0,400010,4#5b", "$Z0,400004,4#3e", "$bc#c5", "$m10000,8#c2"},
     "+$OK#9a+$T05swbreak:;thread:1;20:1000400000000000;#17+$OK#9a+$OK#9a+$T05swbreak:;thread:1;20:0400400000000000;#"
     "1a+$1122334455667788#48",
     nullptr,
     ""},
    {"reverse continue to a watchpoint",
     {"$Z0,400010,4#3b", "$c#63", "$Z2,10000,8#0d", "$bc#c5"},
     "+$OK#9a+$T05swbreak:;thread:1;20:1000400000000000;#17+$OK#9a+$T05watch:10000;thread:1;20:0800400000000000;#37",
     nullptr,
     ""},
    {"reverse continue out of history",
     {"$s#73", "$bc#c5"},
     "+$T05thread:1;20:0400400000000000;#b6+$T05replaylog:begin;thread:1;20:0000400000000000;#fb",
     nullptr,
     ""},
    {"reverse packets unknown without reverse", {"$bs#d5", "$bc#c5"}, "+$#00+$#00", no_reverse, ""},
    {"target description",
     {"$qXfer:features:read:target.xml:0,d#af", "$qXfer:features:read:target.xml:100000,10#9d",
      "$qXfer:features:read:other.xml:0,10#47", "$qXfer:features:read:target.xml:zz#e3"},
     "+$m<?xml version#5f+$l#6c+$E00#a5+$E01#a6",
     nullptr,
     ""},
    {"detach", {"$D#44"}, "+$OK#9a", nullptr, ""},
    {"detach with a process", {"$D;1#b0"}, "+$OK#9a", nullptr, ""},
    {"kill has no reply", {"$k#6b"}, "+", nullptr, ""},
    {"vKill", {"$vKill;1#6e"}, "+$OK#9a", nullptr, ""},
    {"bad checksum is refused, then the resend answered", {"$qC#00", "$qC#b4"}, "-+$QC1#c5", nullptr, ""},
    {"checksum digits must be hex", {"$qC#zz", "$qC#b4"}, "-+$QC1#c5", nullptr, ""},
    {"checksum in upper case", {"$Hg0#DF"}, "+$OK#9a", nullptr, ""},
    {"split packet", {"$q", "C#", "b", "4"}, "+$QC1#c5", nullptr, ""},
    {"noise and acks outside packets",
     {"xyz++\x0d"
      "\x0a"
      "$qC#b4"},
     "+$QC1#c5",
     nullptr,
     ""},
    {"truncated packet then the next", {"$qSupp$qC#b4"}, "+$QC1#c5", nullptr, ""},
    {"nak resends the last reply", {"$qC#b4-"}, "+$QC1#c5$QC1#c5", nullptr, ""},
    {"run-length encoded request", {"$m40*!,4#7c"}, "+$1f2003d5#f5", nullptr, ""},
    {"bad run-length encoding",
     {"$m4*\x10"
      "#db",
      "$m4*#cb", "$m*!#b8"},
     "+$E01#a6+$E01#a6+$E01#a6",
     nullptr,
     ""},
    {"run-length encoding in an unknown packet is not read", {"$qSearch:memory:10000;10;*!#e7"}, "+$#00", nullptr, ""},
    {"no ack mode", {"$QStartNoAckMode#b0", "+", "$qC#b4", "$qC#00"}, "+$OK#9a$QC1#c5", nullptr, ""},
    {"interrupt while stopped is ignored",
     {"\x03"
      "$qC#b4"},
     "+$QC1#c5",
     nullptr,
     ""},
    {"interrupt during a continue",
     {"$c#63"},
     "+$T02thread:1;20:0400400000000000;#b3",
     endless_loop,
     "\x03"
     ""},
    {"interrupt read with the continue",
     {"$c#63\x03"
      ""},
     "+$T02thread:1;20:0400400000000000;#b3",
     endless_loop,
     ""},
    {"packets during a run wait for the stop",
     {"$c#63"},
     "+$T02thread:1;20:0400400000000000;#b3+$QC1#c5",
     endless_loop,
     "\x03"
     "$qC#b4"},
};

// Framing for the tests below that build their input; the table above
// spells its bytes out.
uint8_t sum(std::string_view s) {
  // The sum runs past 255 for all but short payloads and only its low eight bits are kept:
  // "vCont?" adds up to 0x249, so its checksum is 49.
  unsigned v = 0;
  for (unsigned char c : s) v += c;
  return static_cast<uint8_t>(v);
}

// Frames the payload as given, without escaping. A payload holding $, #, } or * must be escaped by
// the caller, or the stub will read it as framing.
std::string packet(std::string_view payload) {
  char cs[3];
  std::snprintf(cs, sizeof cs, "%02x", sum(payload));
  return "$" + std::string(payload) + "#" + cs;
}

TEST(GdbProtocol, Exchanges) {
  for (const Exchange& x : kExchanges) {
    // A new target and session for each row, so rows can be added or reordered freely. EXPECT
    // rather than ASSERT lets the remaining rows run after a mismatch.
    Served r = serve(x.in, x.setup, x.during_run);
    EXPECT_EQ(r.out, x.out) << x.name;
  }
}

TEST(GdbProtocol, PacketsBecomeTargetOperations) {
  // All packets go out as a single chunk, so this also checks that the session splits a stream
  // holding several packets. D must stay last because it ends the session.
  std::string in;
  for (const char* p : {"Z0,400010,4", "Z1,400014,4", "Z2,10000,8", "Z3,10004,1", "Z4,10008,3", "z0,400010,4",
                        "z4,10008,3", "s", "c", "bs", "bc", "D"})
    in += packet(p);
  Served r = serve({in});
  // The log shows the calls in order with their decoded arguments. Code breakpoints appear without
  // a length and watchpoints with one, and the kind in 400010,4 is not part of the entry.
  EXPECT_EQ(r.target.log,
            (std::vector<std::string>{"Z0 400010", "Z1 400014", "Z2 10000 8", "Z3 10004 1", "Z4 10008 3", "z0 400010",
                                      "z4 10008 3", "step", "continue", "reverse-step", "reverse-continue", "detach"}));
  EXPECT_EQ(r.end, SessionEnd::kDetached);
  EXPECT_TRUE(r.target.detached);
}

TEST(GdbProtocol, SessionEnds) {
  struct Case {
    std::string in;
    SessionEnd end;
    // Which of the target's two farewell calls must have happened. A guest that exits and a peer
    // that vanishes get neither.
    bool killed, detached;
  };
  const Case cases[] = {
      {packet("k"), SessionEnd::kKilled, true, false},
      {packet("vKill;1"), SessionEnd::kKilled, true, false},
      {packet("D"), SessionEnd::kDetached, false, true},
      {packet("P8=5d00000000000000") + packet("c"), SessionEnd::kExited, false, false},
      {packet("qC"), SessionEnd::kDisconnected, false, false},
  };
  for (const Case& c : cases) {
    // Packets after the end are not read.
    Served r = serve({c.in + "$qC#b4"});
    EXPECT_EQ(r.end, c.end) << c.in;
    EXPECT_EQ(r.target.killed, c.killed) << c.in;
    EXPECT_EQ(r.target.detached, c.detached) << c.in;
    // The trailing qC is the probe: an answer to it would put QC1 in the output after a kill, a
    // detach or an exit. In the disconnected row nothing ends the session before the script runs
    // out, so QC1 has to be there.
    EXPECT_EQ(r.out.find("QC1") != std::string::npos, c.end == SessionEnd::kDisconnected) << c.in;
  }
}

TEST(GdbProtocol, InterruptIsPolledWhileRunning) {
  Served r = serve({"$c#63"}, endless_loop, "\x03");
  // The interrupt byte is already waiting, so the first poll finds it and the run ends there.
  EXPECT_EQ(r.target.polls, 1u);
  // Without the interrupt byte the run goes on until the toy's budget ends
  // it as a plain trap.
  Served quiet = serve({"$c#63"}, [](FakeTarget& t) {
    // The same loop with no input: nine polls within a budget of 640, then signal 05 where the
    // interrupt gave 02, at the same pc. A change to how often the run looks for input moves the
    // count of nine.
    endless_loop(t);
    t.run_budget = 640;
  });
  EXPECT_EQ(quiet.out, "+$T05thread:1;20:0400400000000000;#b6");
  EXPECT_EQ(quiet.target.polls, 9u);
}

TEST(GdbProtocol, OverlongPacketIsRefusedWhole) {
  // Past the packet size the bytes are not kept, yet the checksum still
  // decides between a resend and a refusal.
  std::string body(3 * kMaxPacket, 'q');
  std::string bad = packet(body);
  // Flipping the lowest bit of the last character gives either another hex digit or a character
  // that is no hex digit. Both must be refused with a minus.
  bad[bad.size() - 1] ^= 1;
  Served r = serve({packet(body), bad, packet("qC")});
  // The long packet with a good checksum is acknowledged and then answered E01. The one with a bad
  // checksum gets only the minus and no reply, and the qC after it is served normally, so the
  // framing has found its place again.
  EXPECT_EQ(r.out, "+$E01#a6-+$QC1#c5");
}

TEST(GdbProtocol, AllRegistersRoundTrip) {
  std::string hex;
  for (size_t i = 0; i < kRegisterFileBytes; ++i) {
    char b[3];
    // Seven is odd, so the pattern takes all 256 values before it repeats, and two bytes less than
    // 256 places apart never match. A register written a few bytes off therefore shows up.
    std::snprintf(b, sizeof b, "%02x", static_cast<unsigned>((i * 7 + 1) & 0xff));
    hex += b;
  }
  // Two digits for each of 788 bytes: 31 x registers and sp at 8 bytes make 256, pc 8, cpsr 4, 32
  // vector registers at 16 make 512, and fpsr and fpcr 4 each.
  ASSERT_EQ(hex.size(), 1576u);
  // After a write and a read back come two writes that must fail: one a byte short, one of the
  // right length with a pair that is not hex. The register checks below run after both, so they
  // also show that a refused write left the earlier values in place.
  Served r = serve({packet("G" + hex), packet("g"), packet("G" + hex.substr(2)), packet("Gzz" + hex.substr(2))});
  EXPECT_EQ(r.out, "+$OK#9a+" + packet(hex) + "+$E01#a6+$E01#a6");
  // x0 is bytes 0..7, pc bytes 256..263, cpsr 264..267, v0 268..283, fpcr the last four.
  auto byte = [](size_t i) { return static_cast<uint64_t>((i * 7 + 1) & 0xff); };
  uint64_t x0 = 0, pc = 0;
  // Puts the bytes together with the lowest address as the lowest byte. For x0 the pattern 01 08
  // 0f 16 1d 24 2b 32 gives 0x322b241d160f0801.
  for (int k = 0; k < 8; ++k) x0 |= byte(k) << (8 * k), pc |= byte(256 + k) << (8 * k);
  EXPECT_EQ(r.target.regs.x[0], x0);
  EXPECT_EQ(r.target.regs.pc, pc);
  EXPECT_EQ(r.target.regs.cpsr, byte(264) | byte(265) << 8 | byte(266) << 16 | byte(267) << 24);
  EXPECT_EQ(r.target.regs.v[0][0], byte(268));
  // The last byte of the vector block: 268 + 512 - 1 = 779, just before fpsr at 780.
  EXPECT_EQ(r.target.regs.v[31][15], byte(268 + 32 * 16 - 1));
  EXPECT_EQ(r.target.regs.fpcr, byte(784) | byte(785) << 8 | byte(786) << 16 | byte(787) << 24);
}

TEST(GdbProtocol, Codec) {
  std::string out;
  EXPECT_EQ(frame("OK"), "$OK#9a");
  // An escaped byte becomes } followed by the byte xor 0x20: # (0x23) gives 0x03, $ (0x24) 0x04, }
  // (0x7d) the bracket ] (0x5d) and * (0x2a) 0x0a. The expected text is cut into pieces because a
  // hex escape in a C++ literal takes in as many hex digits as follow, and b, c and e are hex
  // digits.
  EXPECT_EQ(escape_binary("a#b$c}d*e"),
            "a}\x03"
            "b}\x04"
            "c}]d}\x0a"
            "e");
  // The explicit length of 6 is needed because the data starts with a zero byte, where a plain C
  // string would end.
  EXPECT_TRUE(unescape_binary(escape_binary(std::string("\x00#$}*\xff", 6)), out));
  EXPECT_EQ(out, std::string("\x00#$}*\xff", 6));
  // A } at the very end has no byte left to decode, so the whole input is refused.
  EXPECT_FALSE(unescape_binary("ab}", out));
  // The character after * stands for its code minus 29 further copies: a space is 32, so 3 more,
  // making four zeros. The ~ below is 126, so 97 more and 98 in all.
  EXPECT_TRUE(expand_rle("0* ", out));
  EXPECT_EQ(out, "0000");
  EXPECT_TRUE(expand_rle("x*~y", out));
  EXPECT_EQ(out, std::string(98, 'x') + "y");
  // The characters # and $ would decode to counts of 6 and 7, but they delimit packets and cannot
  // serve as counts. The byte 0x1f below would mean 2 copies, under the smallest count of 3.
  EXPECT_FALSE(expand_rle("x*#", out));
  EXPECT_FALSE(expand_rle("x*$", out));
  EXPECT_FALSE(expand_rle("x*\x1f", out));
  // The limit applies to the expanded size: kMaxPacket - 97 characters plus 97 copies fill it
  // exactly, and one character more is refused.
  EXPECT_TRUE(expand_rle(std::string(kMaxPacket - 97, 'x') + "*~", out));
  EXPECT_EQ(out.size(), kMaxPacket);
  EXPECT_FALSE(expand_rle(std::string(kMaxPacket - 96, 'x') + "*~", out));
  EXPECT_TRUE(from_hex("00fFa5", out));
  EXPECT_EQ(out, std::string("\x00\xff\xa5", 3));
  EXPECT_FALSE(from_hex("0", out));
  EXPECT_FALSE(from_hex("0g", out));
}

// A strict reading of the subset of XML the description uses: a prolog, a
// doctype, elements with quoted attributes, nothing else. Fails the test on
// anything it does not understand or on an unbalanced tag.
struct Element {
  std::string tag;
  std::map<std::string, std::string> attrs;
  // The elements open around this one, outermost first, so back() is the direct parent. It is
  // empty for the root.
  std::vector<std::string> parents;
};

// Returns the elements in document order, which callers use to check that a type is defined before
// it is used. A parse error gives an empty list along with a recorded failure.
std::vector<Element> parse_xml(std::string_view x) {
  std::vector<Element> out;
  std::vector<std::string> open;
  size_t i = 0;
  // Captures i by reference, so the message shows the position reached when it is called.
  // ADD_FAILURE does not stop the test; the empty result does that in the caller's ASSERT.
  auto fail = [&](const char* what) {
    ADD_FAILURE() << what << " at " << i << ": " << x.substr(i, 40);
    return std::vector<Element>{};
  };
  while (i < x.size()) {
    if (x[i] == '\n' || x[i] == ' ') {
      ++i;
      continue;
    }
    if (x[i] != '<') {
      // If no tag follows the text, end is npos and so becomes i, which ends the loop. The
      // architecture element is then still open and is reported after it.
      size_t end = x.find('<', i);
      if (open.empty() || open.back() != "architecture") return fail("text outside <architecture>");
      i = end;
      continue;
    }
    // Takes the first > as the end of the tag, even inside quotes, so an attribute value must not
    // contain one.
    size_t end = x.find('>', i);
    if (end == std::string_view::npos) return fail("unterminated tag");
    std::string_view tag = x.substr(i + 1, end - i - 1);
    if (tag.substr(0, 1) == "?" || tag.substr(0, 1) == "!") {
      // A tag starting with ? is accepted at offset 0 and nowhere else; one starting with ! may
      // come anywhere. Both are skipped without looking inside.
      if (i != 0 && tag[0] == '?') return fail("prolog not first");
      i = end + 1;
      continue;
    }
    if (tag.substr(0, 1) == "/") {
      if (open.empty() || open.back() != tag.substr(1)) return fail("mismatched closing tag");
      open.pop_back();
      i = end + 1;
      continue;
    }
    bool self_closing = tag.back() == '/';
    if (self_closing) tag.remove_suffix(1);
    Element e;
    size_t sp = tag.find(' ');
    e.tag = std::string(tag.substr(0, sp));
    e.parents = open;
    // Each pass cuts one attribute off the front. For reg name="x0" bitsize="64" the first pass
    // drops "reg ", finds =" at 4 and the closing quote at 8, and takes the two characters from 6
    // on, x0. What is left starts with the space before bitsize, so sp becomes 0 for the next
    // pass.
    while (sp != std::string_view::npos) {
      tag.remove_prefix(sp + 1);
      size_t eq = tag.find("=\"");
      if (eq == std::string_view::npos) return fail("attribute without a quoted value");
      size_t close = tag.find('"', eq + 2);
      if (close == std::string_view::npos) return fail("unterminated attribute");
      std::string name(tag.substr(0, eq));
      if (e.attrs.count(name)) return fail("repeated attribute");
      e.attrs[name] = std::string(tag.substr(eq + 2, close - eq - 2));
      tag.remove_prefix(close + 1);
      sp = tag.empty() ? std::string_view::npos : 0;
      if (!tag.empty() && tag[0] != ' ') return fail("attributes not separated");
    }
    // The element goes on the stack after its parents were copied, so it is not its own parent,
    // and before the move below, which would leave its tag unspecified.
    if (!self_closing) open.push_back(e.tag);
    out.push_back(std::move(e));
    i = end + 1;
  }
  if (!open.empty()) ADD_FAILURE() << "unclosed <" << open.back() << ">";
  return out;
}

TEST(GdbProtocol, TargetDescriptionNamesEveryRegister) {
  std::vector<Element> doc = parse_xml(target_xml());
  ASSERT_FALSE(doc.empty());
  EXPECT_EQ(doc[0].tag, "target");
  std::vector<std::string> want_names;
  std::vector<int> want_bits;
  // The lists are built in register number order: x0 to x30 are 0 to 30, sp 31, pc 32, cpsr 33, v0
  // to v31 are 34 to 65, fpsr 66 and fpcr 67. In hex these are the numbers the p packets use, such
  // as p20 for pc and p43 for fpcr.
  for (int i = 0; i <= 30; ++i) want_names.push_back("x" + std::to_string(i)), want_bits.push_back(64);
  want_names.insert(want_names.end(), {"sp", "pc", "cpsr"});
  want_bits.insert(want_bits.end(), {64, 64, 32});
  for (int i = 0; i < 32; ++i) want_names.push_back("v" + std::to_string(i)), want_bits.push_back(128);
  want_names.insert(want_names.end(), {"fpsr", "fpcr"});
  want_bits.insert(want_bits.end(), {32, 32});

  // Predefined types of GDB's target descriptions, and the ones defined here.
  std::set<std::string> types = {"uint8",     "int8",        "uint16",      "int16",    "uint32",
                                 "int32",     "uint64",      "int64",       "uint128",  "int128",
                                 "ieee_half", "ieee_single", "ieee_double", "code_ptr", "data_ptr"};
  std::vector<std::string> names, features;
  std::vector<int> bits, numbers;
  for (const Element& e : doc) {
    if (e.tag == "feature") features.push_back(e.attrs.at("name"));
    if (e.tag == "vector" || e.tag == "union" || e.tag == "flags") {
      // The set grows as the document is walked, so a type named before its definition fails here.
      // The first operand keeps at("type") from being reached for a union or flags element, where
      // a missing attribute would throw.
      EXPECT_TRUE(e.tag != "vector" || types.count(e.attrs.at("type"))) << e.attrs.at("id");
      types.insert(e.attrs.at("id"));
    }
    if (e.tag == "field" && e.parents.back() == "union") {
      EXPECT_TRUE(types.count(e.attrs.at("type"))) << e.attrs.at("name");
    }
    if (e.tag != "reg") continue;
    EXPECT_TRUE(types.count(e.attrs.at("type"))) << e.attrs.at("name");
    // Core registers sit in the core feature, the rest in the FP/SIMD one.
    std::string want_feature = numbers.size() <= kRegCpsr ? "org.gnu.gdb.aarch64.core" : "org.gnu.gdb.aarch64.fpu";
    // Elements come in document order, so the last feature seen is the one this register belongs
    // to. For the expected name, numbers.size() serves as the index of the current register, which
    // holds because numbers grows only at the end of the loop body.
    EXPECT_EQ(features.back(), want_feature) << e.attrs.at("name");
    names.push_back(e.attrs.at("name"));
    bits.push_back(std::stoi(e.attrs.at("bitsize")));
    numbers.push_back(std::stoi(e.attrs.at("regnum")));
  }
  EXPECT_EQ(features, (std::vector<std::string>{"org.gnu.gdb.aarch64.core", "org.gnu.gdb.aarch64.fpu"}));
  EXPECT_EQ(names, want_names);
  EXPECT_EQ(bits, want_bits);
  std::vector<int> want_numbers(kRegisterCount);
  for (unsigned i = 0; i < kRegisterCount; ++i) {
    want_numbers[i] = static_cast<int>(i);
    // Compares three sources with each other: the stub's own size table in bytes, the list above
    // in bits and, through the check on bits, the document.
    EXPECT_EQ(register_size(i) * 8, static_cast<size_t>(want_bits[i])) << want_names[i];
  }
  EXPECT_EQ(numbers, want_numbers);
  // The sizes add up to the 'g' layout.
  size_t total = 0;
  for (int b : bits) total += static_cast<size_t>(b) / 8;
  EXPECT_EQ(total, kRegisterFileBytes);
}

TEST(GdbProtocol, TargetDescriptionReadInPieces) {
  // GDB reads in chunks of its own choosing until an 'l' reply; the pieces,
  // unescaped, must give back the document.
  std::string xml;
  std::vector<std::string> in;
  // Offsets and lengths are hex on the wire, and 12c is 300. The <= adds a request at the end
  // offset itself when the size is a multiple of 300, so that the reading still gets to an l
  // reply.
  for (size_t off = 0; off <= target_xml().size(); off += 300) {
    char b[64];
    std::snprintf(b, sizeof b, "qXfer:features:read:target.xml:%zx,12c", off);
    in.push_back(packet(b));
  }
  Served r = serve(in);
  size_t at = 0;
  bool last = false;
  while (at < r.out.size()) {
    ASSERT_EQ(r.out.substr(at, 2), "+$");
    // The first # is the end of the packet, since a # in the data travels escaped.
    size_t hash = r.out.find('#', at);
    std::string payload = r.out.substr(at + 2, hash - at - 2);
    ASSERT_FALSE(payload.empty());
    // Looks at the flag left by the previous piece: once an l reply has come, no further reply may
    // follow.
    ASSERT_FALSE(last) << "data after the last piece";
    last = payload[0] == 'l';
    std::string piece;
    ASSERT_TRUE(unescape_binary(payload.substr(1), piece));
    xml += piece;
    // Steps over the # and its two checksum digits to the next acknowledgement.
    at = hash + 3;
  }
  EXPECT_TRUE(last);
  EXPECT_EQ(xml, target_xml());
}

TEST(GdbProtocol, ListenAddresses) {
  ListenAddress s;
  std::string error;
  EXPECT_TRUE(parse_listen_address("1234", s, error));
  EXPECT_FALSE(s.unix_socket);
  EXPECT_EQ(s.port, 1234);
  EXPECT_TRUE(parse_listen_address("unix:/tmp/x.sock", s, error));
  EXPECT_TRUE(s.unix_socket);
  EXPECT_EQ(s.path, "/tmp/x.sock");
  // In order: nothing at all, one past the largest 16-bit port, trailing text, a sign, a unix
  // address without a path, a hex prefix, and a number with too many digits.
  for (const char* bad : {"", "65536", "12a", "-1", "unix:", "0x10", "123456"}) {
    EXPECT_FALSE(parse_listen_address(bad, s, error)) << bad;
    EXPECT_FALSE(error.empty()) << bad;
  }
  // A Unix socket address has room for 108 bytes of path on Linux, so 200 characters cannot fit
  // and must be refused rather than cut.
  EXPECT_FALSE(parse_listen_address("unix:" + std::string(200, 'a'), s, error));
}

// Runs a command, its standard output and error together.
std::string run_command(const std::string& cmd, int& status) {
  std::string out;
  FILE* p = popen((cmd + " 2>&1").c_str(), "r");
  if (!p) return out;
  char buf[4096];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
  // This is a wait status, not an exit code. Zero means that the command exited with 0; a failure
  // or a death by signal gives something else.
  status = pclose(p);
  return out;
}

bool have_gdb() {
  int status;
  // command is a shell builtin, which works because popen hands the text to sh. It exits non-zero
  // when the program is not on the PATH.
  run_command("command -v gdb-multiarch", status);
  return status == 0;
}

struct ServedTarget {
  FakeTarget target = make_target();
  GdbServer server;
  // Must be joined before this struct goes away, since destroying a joinable std::thread ends the
  // process. The server thread writes target and end, so tests read them after the join.
  std::thread thread;
  SessionEnd end = SessionEnd::kDisconnected;
  std::string listen_line;
};

// The server on a socket in a thread of its own, serving the toy target.
void start(ServedTarget& s, const ListenAddress& address) {
  std::string error;
  FILE* log = tmpfile();
  // Listening is done on the caller's thread, so a client may connect as soon as start returns,
  // even if the server thread has not reached accept yet. The line written to the log is read back
  // from the temporary file.
  ASSERT_TRUE(s.server.listen(address, error, log)) << error;
  rewind(log);
  char line[256] = {};
  ASSERT_TRUE(fgets(line, sizeof line, log));
  fclose(log);
  s.listen_line = line;
  s.thread = std::thread([&s] {
    std::string err;
    // If accept fails, end keeps its initial kDisconnected.
    if (s.server.accept(err)) s.end = s.server.serve(s.target);
  });
}

// A client of our own on the loopback port: the interrupt byte crosses a
// real socket while the guest runs, and a client that goes away mid-run
// stops the guest instead of leaving it running for nobody.
int connect_loopback(uint16_t port) {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (fd >= 0 && connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    close(fd);
    return -1;
  }
  return fd;
}

// Reads until `want` has arrived or the peer closes.
std::string read_until(int fd, std::string_view want) {
  std::string got;
  char buf[512];
  // May return more than was asked for when further bytes arrive together. Comparing the result
  // for equality therefore also shows that nothing extra came along. If the peer closes first, the
  // caller gets what had arrived.
  while (got.find(want) == std::string::npos) {
    ssize_t n = recv(fd, buf, sizeof buf, 0);
    if (n <= 0) break;
    got.append(buf, static_cast<size_t>(n));
  }
  return got;
}

TEST(GdbProtocol, InterruptOverASocket) {
  ServedTarget s;
  endless_loop(s.target);
  // The largest budget there is, so that the run is ended by the interrupt or the lost connection
  // and not by the toy itself.
  s.target.run_budget = ~uint64_t{0};
  start(s, ListenAddress{});
  int fd = connect_loopback(s.server.port());
  ASSERT_GE(fd, 0);
  const std::string cont = "$c#63";
  ASSERT_EQ(send(fd, cont.data(), cont.size(), 0), static_cast<ssize_t>(cont.size()));
  // The ack says the continue was taken; the guest runs until the byte comes.
  EXPECT_EQ(read_until(fd, "+"), "+");
  ASSERT_EQ(send(fd, "\x03", 1, 0), 1);
  // Waits for the checksum, the last bytes of the reply. The + was already taken by the read
  // before, so this text starts at the $.
  EXPECT_EQ(read_until(fd, "#b3"), "$T02thread:1;20:0400400000000000;#b3");
  const std::string again = "$c#63";
  ASSERT_EQ(send(fd, again.data(), again.size(), 0), static_cast<ssize_t>(again.size()));
  EXPECT_EQ(read_until(fd, "+"), "+");
  // Gone while the guest runs: the run stops and the session ends.
  close(fd);
  // The join returns only if the server noticed the closed connection in the middle of the run, as
  // the loop would not end by itself in any reasonable time.
  s.thread.join();
  EXPECT_EQ(s.end, SessionEnd::kDisconnected);
  EXPECT_EQ(s.target.log, (std::vector<std::string>{"continue", "continue"}));
}

TEST(GdbProtocol, UnixSocketReplacesOnlyAStaleSocket) {
  SocketDir dir;
  ASSERT_FALSE(dir.path().empty()) << "mkdtemp in /tmp: " << strerror(errno);
  std::string path = dir.path() + "/gdb.sock";
  FILE* f = fopen(path.c_str(), "w");
  ASSERT_TRUE(f);
  fclose(f);
  std::string error;
  {
    GdbServer server;
    EXPECT_FALSE(server.listen(ListenAddress{true, 0, path}, error, nullptr));
    EXPECT_NE(error.find(path), std::string::npos) << error;
  }
  struct stat st;
  // lstat looks at the name itself and does not follow a link. The plain file must have survived
  // the refused listen.
  EXPECT_EQ(lstat(path.c_str(), &st), 0) << "a plain file was removed";
  unlink(path.c_str());
  // A socket file left behind by a run that ended without removing it.
  int stale = socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un a{};
  a.sun_family = AF_UNIX;
  std::snprintf(a.sun_path, sizeof a.sun_path, "%s", path.c_str());
  // bind creates the socket file and close does not remove it. With no socket behind it, the file
  // is what a process that died would leave.
  ASSERT_EQ(bind(stale, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  close(stale);
  {
    GdbServer server;
    ASSERT_TRUE(server.listen(ListenAddress{true, 0, path}, error, nullptr)) << error;
    EXPECT_EQ(server.where(), "unix:" + path);
    // Only its user can connect.
    ASSERT_EQ(lstat(path.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0600u);
  }
  // The server went out of scope just above, and its end removes the file. The bind for the live
  // socket below depends on this, because bind fails on a path that exists.
  EXPECT_NE(lstat(path.c_str(), &st), 0) << "the socket file outlived its server";

  // A live socket: another process listens there. It is left as it is.
  int live = socket(AF_UNIX, SOCK_STREAM, 0);
  ASSERT_EQ(bind(live, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  ASSERT_EQ(listen(live, 4), 0);
  {
    GdbServer server;
    EXPECT_FALSE(server.listen(ListenAddress{true, 0, path}, error, nullptr));
    EXPECT_EQ(error, "gdb: " + path + ": another process listens there");
  }
  int client = socket(AF_UNIX, SOCK_STREAM, 0);
  EXPECT_EQ(connect(client, reinterpret_cast<sockaddr*>(&a), sizeof a), 0) << "the live socket was taken over";
  const int taken = accept(live, nullptr, nullptr);
  EXPECT_GE(taken, 0) << "the live socket's listener lost its connection";
  close(taken);
  close(client);
  close(live);
  unlink(path.c_str());
}

struct DoorCase {
  uint32_t mine;
  // Empty when the peer's user could not be found out.
  std::optional<uint32_t> peer;
  bool any_user;
  Door door;
};

TEST(GdbDoor, ServesOnlyItsOwnUserUnlessAnyUserIsAsked) {
  // Root has no special standing: user 1000 refuses uid 0, and uid 0 refuses 65534. An unknown
  // peer counts as a refusal of its own kind, and any_user overrides both kinds.
  const DoorCase cases[] = {
      {1000, 1000, false, Door::kServe},   {1000, 0, false, Door::kOtherUser},
      {0, 65534, false, Door::kOtherUser}, {1000, std::nullopt, false, Door::kUnknownUser},
      {1000, 65534, true, Door::kServe},   {1000, std::nullopt, true, Door::kServe},
      {0, 0, false, Door::kServe},
  };
  for (const DoorCase& c : cases)
    EXPECT_EQ(door_for(c.mine, c.peer, c.any_user), c.door)
        << c.mine << " " << (c.peer ? std::to_string(*c.peer) : "?") << " " << c.any_user;
}

// The kernel's answer as it lays it out: a header and an inet_diag_msg.
std::vector<uint8_t> diag_answer(const PeerTuple& t, uint32_t seq, uint32_t uid) {
  struct {
    nlmsghdr h;
    inet_diag_msg d;
  } m;
  // Clears the padding and the fields not set below, so that the bytes are the same on each call.
  std::memset(&m, 0, sizeof m);
  m.h.nlmsg_len = sizeof m;
  m.h.nlmsg_type = SOCK_DIAG_BY_FAMILY;
  m.h.nlmsg_seq = seq;
  m.d.idiag_family = AF_INET;
  m.d.idiag_state = 1;
  // The socket described is the peer's, so its source is the peer's end and its destination is
  // ours. PeerTuple keeps ports in host order, hence htons, while its addresses are already in
  // network order and are copied as they are.
  m.d.id.idiag_sport = htons(t.peer_port);
  m.d.id.idiag_dport = htons(t.local_port);
  m.d.id.idiag_src[0] = t.peer_addr;
  m.d.id.idiag_dst[0] = t.local_addr;
  m.d.idiag_uid = uid;
  std::vector<uint8_t> out(sizeof m);
  std::memcpy(out.data(), &m, sizeof m);
  return out;
}

struct AnswerCase {
  const char* name;
  // Edits a valid answer in place, so each row differs from the accepted one in a single respect.
  std::function<void(std::vector<uint8_t>&)> change;
  std::optional<uint32_t> uid;
};

TEST(GdbDoor, ReadsTheUidOnlyFromAnAnswerAboutThePeersSocket) {
  const PeerTuple t{htonl(INADDR_LOOPBACK), htonl(INADDR_LOOPBACK), 40001, 1234};
  // Where the socket's id starts in the raw answer: past the netlink header, then past the fields
  // ahead of id. The rows add the offset of one field to it and flip a bit there.
  constexpr size_t kId = NLMSG_HDRLEN + offsetof(inet_diag_msg, id);
  const AnswerCase cases[] = {
      {"as the kernel gives it", [](std::vector<uint8_t>&) {}, 4242},
      {"cut short", [](std::vector<uint8_t>& b) { b.pop_back(); }, std::nullopt},
      {"only a header", [](std::vector<uint8_t>& b) { b.resize(NLMSG_HDRLEN); }, std::nullopt},
      {"an error message",
       [](std::vector<uint8_t>& b) {
         const uint16_t type = NLMSG_ERROR;
         std::memcpy(&b[offsetof(nlmsghdr, nlmsg_type)], &type, 2);
       },
       std::nullopt},
      {"another request's answer", [](std::vector<uint8_t>& b) { b[offsetof(nlmsghdr, nlmsg_seq)] ^= 1; },
       std::nullopt},
      {"a length past what arrived", [](std::vector<uint8_t>& b) { b[offsetof(nlmsghdr, nlmsg_len)] += 4; },
       std::nullopt},
      {"IPv6", [](std::vector<uint8_t>& b) { b[NLMSG_HDRLEN] = AF_INET6; }, std::nullopt},
      {"the peer's port differs",
       [](std::vector<uint8_t>& b) { b[kId + offsetof(inet_diag_sockid, idiag_sport)] ^= 1; }, std::nullopt},
      {"our port differs", [](std::vector<uint8_t>& b) { b[kId + offsetof(inet_diag_sockid, idiag_dport)] ^= 1; },
       std::nullopt},
      {"the peer's address differs",
       [](std::vector<uint8_t>& b) { b[kId + offsetof(inet_diag_sockid, idiag_src)] ^= 1; }, std::nullopt},
      {"our address differs", [](std::vector<uint8_t>& b) { b[kId + offsetof(inet_diag_sockid, idiag_dst)] ^= 1; },
       std::nullopt},
      // Our own end of the connection answers with our own uid: never
      // taken for the peer's.
      {"about our own socket",
       [](std::vector<uint8_t>& b) {
         inet_diag_sockid id;
         // Works on a copy, since the byte buffer need not be aligned for the struct.
         std::memcpy(&id, &b[kId], sizeof id);
         std::swap(id.idiag_sport, id.idiag_dport);
         std::swap(id.idiag_src[0], id.idiag_dst[0]);
         std::memcpy(&b[kId], &id, sizeof id);
       },
       std::nullopt},
  };
  for (const AnswerCase& c : cases) {
    // Built anew for each row with sequence number 7 and uid 4242. The reader is given the same 7,
    // so the row that flips a bit of the number looks like the answer to some other request.
    std::vector<uint8_t> b = diag_answer(t, 7, 4242);
    c.change(b);
    EXPECT_EQ(peer_diag_uid(b.data(), b.size(), t, 7), c.uid) << c.name;
  }
  // The request is for exactly one socket, whose source is the peer's end.
  const std::vector<uint8_t> req = peer_diag_request(t, 7);
  nlmsghdr h;
  inet_diag_req_v2 r;
  ASSERT_EQ(req.size(), sizeof h + sizeof r);
  std::memcpy(&h, req.data(), sizeof h);
  std::memcpy(&r, req.data() + sizeof h, sizeof r);
  // A dump request would make the kernel list many sockets instead of looking up the one that is
  // named.
  EXPECT_EQ(h.nlmsg_flags & NLM_F_DUMP, 0);
  EXPECT_EQ(ntohs(r.id.idiag_sport), 40001);
  EXPECT_EQ(ntohs(r.id.idiag_dport), 1234);
}

// A loopback connection to a listener of ours: {the accepted end, the
// client's}; the client made by `make_client` (which may run as another
// user).
struct Pair {
  int accepted = -1, client = -1;
};

int listen_loopback(uint16_t& port) {
  int l = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  // The port was left at 0, so the kernel picks a free one, and getsockname reads back which. The
  // port argument is written only when all three calls succeed.
  if (bind(l, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || listen(l, 4) != 0 ||
      getsockname(l, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
    close(l);
    return -1;
  }
  port = ntohs(a.sin_port);
  return l;
}

PeerTuple tuple_of(int accepted) {
  sockaddr_in peer{}, local{};
  socklen_t pl = sizeof peer, ll = sizeof local;
  getpeername(accepted, reinterpret_cast<sockaddr*>(&peer), &pl);
  getsockname(accepted, reinterpret_cast<sockaddr*>(&local), &ll);
  // Addresses stay in network order and ports are turned to host order, as diag_answer expects
  // them.
  return {peer.sin_addr.s_addr, local.sin_addr.s_addr, ntohs(peer.sin_port), ntohs(local.sin_port)};
}

TEST(GdbDoor, TheKernelNamesTheOwnerOfThePeersSocket) {
  uint16_t port = 0;
  const int l = listen_loopback(port);
  ASSERT_GE(l, 0) << strerror(errno);
  const int client = connect_loopback(port);
  ASSERT_GE(client, 0) << strerror(errno);
  const int accepted = accept(l, nullptr, nullptr);
  ASSERT_GE(accepted, 0);
  std::string why;
  EXPECT_EQ(tcp_peer_uid(tuple_of(accepted), why), static_cast<uint32_t>(geteuid())) << why;
  close(accepted);
  close(client);

  // The check on our own uid has already run by now, so a run without root still tests that much
  // before it skips.
  if (geteuid() != 0) {
    close(l);
    GTEST_SKIP() << "a socket of another user needs root to make (setuid in a child); running as uid " << geteuid();
  }
  // A child that turns into uid 65534 makes the connection and keeps it
  // open until told (a byte on `hold`).
  int hold[2];
  ASSERT_EQ(pipe(hold), 0);
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    // The child has to drop its own copy of the write end. While it held one, its read below would
    // never see the end of the pipe after the parent closed the other.
    close(hold[1]);
    // The group goes first: once the user id has been given up, the process may no longer change
    // its group.
    if (setgid(65534) != 0 || setuid(65534) != 0) _exit(2);
    const int fd = connect_loopback(port);
    char b;
    (void)!read(hold[0], &b, 1);
    // _exit leaves out the exit handlers and stdio buffers copied from the parent, which would
    // otherwise run or be written twice. The codes tell a failed change of user (2) from a failed
    // connection (3).
    _exit(fd >= 0 ? 0 : 3);
  }
  close(hold[0]);
  pollfd p{l, POLLIN, 0};
  // Bounds the wait: if the child could not connect, the accept below would block for good.
  ASSERT_EQ(poll(&p, 1, 20000), 1) << "waited 20 s for the child's connection";
  const int theirs = accept(l, nullptr, nullptr);
  ASSERT_GE(theirs, 0);
  EXPECT_EQ(tcp_peer_uid(tuple_of(theirs), why), 65534u) << why;
  // Its ends swapped name our own socket: root's, not the peer's.
  PeerTuple ours = tuple_of(theirs);
  std::swap(ours.peer_addr, ours.local_addr);
  std::swap(ours.peer_port, ours.local_port);
  EXPECT_EQ(tcp_peer_uid(ours, why), 0u) << why;
  // Ends the child's read with end of file. It comes after the last uid query, because the child's
  // socket has to exist while the kernel is asked about it.
  close(hold[1]);
  int st = 0;
  EXPECT_EQ(waitpid(child, &st, 0), child);
  EXPECT_EQ(WEXITSTATUS(st), 0) << "the child could not connect as uid 65534";
  close(theirs);
  close(l);
}

// The tool's wake pipe turned readable: no wait of the server outlasts it.
TEST(GdbServer, EveryWaitEndsOnTheStopDescriptor) {
  int stop[2];
  ASSERT_EQ(pipe2(stop, O_CLOEXEC), 0);
  // Writes the zero byte of the empty string. Nothing here reads it, so the descriptor stays
  // readable through all the waits below.
  ASSERT_EQ(write(stop[1], "", 1), 1);
  GdbServer server;
  server.set_stop_fd(stop[0]);
  std::string error;
  ASSERT_TRUE(server.listen(ListenAddress{}, error, nullptr)) << error;
  EXPECT_TRUE(server.stopped());
  // Starts as true, and n below starts as 1, so that the expected false and 0 can only have come
  // from the calls.
  bool accepted = true;
  returns_promptly("accept with the stop descriptor readable", [&] { accepted = server.accept(error, nullptr); });
  EXPECT_FALSE(accepted);
  EXPECT_EQ(error, "") << "a stop is not a host error";

  int pair[2];
  ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, pair), 0);
  // Bytes are there, and still the read ends: a debugger that keeps sending
  // does not hold the signal off.
  ASSERT_EQ(write(pair[1], "$?#3f", 5), 5);
  {
    SocketTransport t(pair[0], stop[0]);
    uint8_t buf[64];
    size_t n = 1;
    returns_promptly("a read with the stop descriptor readable", [&] { n = t.read(buf, sizeof buf); });
    EXPECT_EQ(n, 0u);
    EXPECT_TRUE(t.peer_gone());
  }
  {
    // A peer that reads nothing: the send buffer fills, and the wait for
    // room ends on the stop.
    SocketTransport t(pair[0], stop[0]);
    // Four MiB, meant to be more than the socket buffers take, while nobody reads from pair[1].
    const std::string lots(1 << 22, 'x');
    returns_promptly("a send to a peer that does not read", [&] { t.write(lots); });
    EXPECT_TRUE(t.peer_gone());
  }
  close(pair[0]);
  close(pair[1]);
  close(stop[0]);
  close(stop[1]);
}

struct GdbScenario {
  const char* name;
  bool unix_socket;
  std::vector<std::string> commands;  // after "target remote"
  // Matched as substrings, each one searched for after the end of the one before.
  std::vector<std::string> expect;    // in this order in gdb's output
  SessionEnd end;
  void (*check)(const FakeTarget&);
};

void stored_once(const FakeTarget& t) {
  // The store ran once: GDB stepped over its breakpoint, nothing repeated.
  EXPECT_EQ(t.regs.x[1], 6u);
  uint8_t stored[8];
  // The cast is needed because read_memory is not a const member; the test only reads through it.
  ASSERT_EQ(const_cast<FakeTarget&>(t).read_memory(0x10000, stored, 8), 8u);
  EXPECT_EQ(stored[0], 6);
  EXPECT_TRUE(t.detached);
}

// The outputs follow from make_target. The cpsr 0x60000000 has bits 30 and 29 set, shown as Z and
// C. The old value at the watchpoint is 0x8877665544332211 read as a signed long. There the stub
// stops at 0x400008, before the store, and GDB steps over it to see the new value, so the pc it
// prints is 0x40000c.
const GdbScenario kGdbScenarios[] = {
    {"registers, memory, stepi, a breakpoint, detach",
     false,
     {"info registers pc", "x/4xb 0x10000", "stepi", "info registers pc", "break *0x400010", "continue",
      "info registers x1", "detach"},
     {"pc             0x400000            0x400000", "0x10000:\t0x11\t0x22\t0x33\t0x44", "0x0000000000400004 in ?? ()",
      "pc             0x400004            0x400004", "Breakpoint 1 at 0x400010",
      "Breakpoint 1, 0x0000000000400010 in ?? ()", "x1             0x6                 6",
      "[Inferior 1 (Remote target) detached]"},
     SessionEnd::kDetached,
     stored_once},
    {"vector, flag and FP control registers as the description types them",
     false,
     {"p/x $v1.b.u", "info registers cpsr", "p/x $fpcr", "p/x $q1", "set $v2.d.u[1] = 0x1234", "p/x $v2.q.u", "detach"},
     {"$1 = {0x10, 0x11, 0x12, 0x13, 0x14, 0x15, 0x16, 0x17, 0x18, 0x19, 0x1a, 0x1b, 0x1c, 0x1d, 0x1e, 0x1f}",
      "cpsr           0x60000000          [ EL=0 C Z ]", "$2 = 0x3000000",
      "$3 = {u = 0x1f1e1d1c1b1a19181716151413121110, s = 0x1f1e1d1c1b1a19181716151413121110}",
      "$4 = {0x12340000000000000000}"},
     SessionEnd::kDetached,
     [](const FakeTarget& t) {
       // The upper doubleword of v2, little-endian within the register.
       EXPECT_EQ(t.regs.v[2][8], 0x34);
       EXPECT_EQ(t.regs.v[2][9], 0x12);
       // Byte 7 is the top of the lower doubleword and must still be 0: writing the upper half may
       // not disturb the lower one.
       EXPECT_EQ(t.regs.v[2][7], 0);
     }},
    {"a write watchpoint over a unix socket",
     true,
     {"watch *(long *)0x10000", "continue", "info registers pc", "kill"},
     {"Hardware watchpoint 1: *(long *)0x10000", "Old value = -8613303245920329199", "New value = 6",
      "pc             0x40000c            0x40000c", "[Inferior 1 (Remote target) killed]"},
     SessionEnd::kKilled,
     nullptr},
    {"reverse-stepi back to the start and past it",
     false,
     {"stepi", "stepi", "reverse-stepi", "info registers pc x1", "reverse-stepi", "reverse-stepi", "info registers pc",
      "detach"},
     {"0x0000000000400008 in ?? ()", "pc             0x400004            0x400004",
      "x1             0x5                 5", "No more reverse-execution history.",
      "pc             0x400000            0x400000"},
     SessionEnd::kDetached,
     nullptr},
    {"reverse-continue to the last breakpoint hit, then forward again",
     false,
     {"break *0x400004", "break *0x400010", "continue", "continue", "reverse-continue", "info registers pc x1",
      "x/1xg 0x10000", "continue", "x/1xg 0x10000", "detach"},
     {"Breakpoint 1, 0x0000000000400004 in ?? ()", "Breakpoint 2, 0x0000000000400010 in ?? ()",
      "Breakpoint 1, 0x0000000000400004 in ?? ()", "pc             0x400004            0x400004",
      "x1             0x5                 5", "0x10000:\t0x8877665544332211",
      "Breakpoint 2, 0x0000000000400010 in ?? ()", "0x10000:\t0x0000000000000006"},
     SessionEnd::kDetached,
     nullptr},
    {"a guest fault stops as SIGSEGV on its instruction",
     false,
     {"set $x0 = 0x20000", "continue", "info registers pc", "detach"},
     {"Program received signal SIGSEGV, Segmentation fault.", "pc             0x400008            0x400008"},
     SessionEnd::kDetached,
     nullptr},
    {"the guest exits",
     false,
     {"set $x8 = 93", "break *0x400014", "continue", "set $x0 = 3", "continue"},
     {"Breakpoint 1, 0x0000000000400014 in ?? ()", "[Inferior 1 (Remote target) exited with code 03]"},
     SessionEnd::kExited,
     nullptr},
};

// Each scenario's commands in one batch run of gdb-multiarch, without an
// executable (the toy target has no symbols), against a fresh server.
TEST(GdbProtocol, GdbDrivesTheStub) {
  if (!have_gdb()) GTEST_SKIP() << "gdb-multiarch is not installed (apt-get install gdb-multiarch)";
  for (const GdbScenario& g : kGdbScenarios) {
    ServedTarget s;
    ListenAddress address;
    SocketDir dir;
    ASSERT_FALSE(dir.path().empty()) << "mkdtemp in /tmp: " << strerror(errno);
    std::string path = dir.path() + "/gdb.sock";
    if (g.unix_socket) address = ListenAddress{true, 0, path};
    start(s, address);
    // GDB takes a plain path for a Unix socket; the unix: prefix appears only in the server's own
    // log line.
    std::string remote = g.unix_socket ? path : "127.0.0.1:" + std::to_string(s.server.port());
    EXPECT_EQ(s.listen_line,
              "vexo-sim: gdb: listening on " + std::string(g.unix_socket ? "unix:" : "") + remote + "\n");
    // The timeout only guards against a hung session; nothing is timed.
    std::string cmd = "timeout 120 gdb-multiarch -nx -batch -ex 'target remote " + remote + "'";
    // The shell sees each command in single quotes, so a scenario's command must not contain one.
    for (const std::string& c : g.commands) cmd += " -ex '" + c + "'";
    int status;
    std::string out = run_command(cmd, status);
    // The end, the target and its flags belong to the server thread until this returns.
    s.thread.join();
    // timeout exits non-zero when it has to stop GDB, so a hung session also fails here.
    EXPECT_EQ(status, 0) << g.name << "\n" << out;
    size_t at = 0;
    for (const std::string& e : g.expect) {
      size_t found = out.find(e, at);
      EXPECT_NE(found, std::string::npos) << g.name << ": no \"" << e << "\" after offset " << at << " in\n" << out;
      // Moving past the match makes a repeated text count twice: the stop at breakpoint 1 in the
      // reverse-continue scenario has to appear a second time, after the one at breakpoint 2.
      // After a miss the offset stays, so the later texts are still looked for.
      if (found != std::string::npos) at = found + e.size();
    }
    EXPECT_EQ(s.end, g.end) << g.name << "\n" << out;
    if (g.check) g.check(s.target);
  }
}

}  // namespace
}  // namespace vexo::debug
