// The stub's process extensions, qXfer:auxv and exec-file, and its host I/O
// on the virtual /proc files, packet by packet against a toy target with a
// process view: every reply (each refusal with its error number) as GDB
// reads it, the descriptor bound, and reads cut to what one reply holds.
#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

#include "sim/debug/host_io.h"
#include "sim/debug/rsp.h"
#include "testing/fake_target.h"

namespace vexo::debug {
namespace {

// Holds the toy process that the tests debug, the table of packets with the replies expected for
// them, and tests for behaviour a fixed table can't show. A test builds a ToyTarget, hands raw
// packet payloads to RspSession::handle and compares the returned string, so framing and the
// transport play no part. The session reaches the process through process_view(), and the tests
// change the view's public fields between packets to act as a guest whose mappings move.
// Descriptors live in the session, so the order of packets within one test matters, and each test
// starts with a new session.
struct ToyView : ProcessView {
  uint64_t id = 42;
  // The length 9 is needed because args holds NULs: built from the bare literal, the string would
  // stop after "toy". The } and # are there because the protocol must escape them in a binary
  // reply.
  std::string exe = "/bin/toy", map_text, args = std::string("toy\0-x}#\0", 9), dir = "/home";
  uint64_t pid() const override { return id; }
  std::string exec_file() const override { return exe; }
  std::string maps() const override {
    // Counts how often the text is really built; mutable because maps() is const.
    // OpensOfOneMomentShareTheirText reads it to tell a shared text from a rebuilt one.
    ++maps_made;
    return map_text;
  }
  mutable int maps_made = 0;
  std::string cmdline() const override { return args; }
  std::string cwd() const override { return dir; }
  std::string auxv() const override { return {}; }
  uint64_t generation() const override { return gen; }
  // Stands for the state of the mappings. A test that changes map_text must also raise gen, since
  // an unchanged generation lets a new open reuse the text already made.
  uint64_t gen = 0;
};

// The two lines are 82 and 81 bytes long, 163 (a3 hex) together. The read offsets a2 and a3 in the
// maps row rest on this, so changing a space here changes those replies.
constexpr const char* kMaps =
    "00400000-00401000 r-xp 00000000 00:00 0                                  /bin/toy\n"
    "eff00000-f0000000 rw-p 00000000 00:00 0                                  [stack]\n";

class ToyTarget : public FakeTarget {
 public:
  ToyView view;
  bool with_view = true;
  ToyTarget() {
    map(0x400000, std::vector<uint8_t>(64));
    // Six instructions of four bytes put the svc at 0x400000 + 5 * 4 = 0x400014, the address the
    // first row resumes at with c400014 after setting registers 8 and 0 to get the exit reply W07.
    put_code(0x400000, {kNop, kNop, kNop, kNop, kNop, kSvc});
    regs.pc = 0x400000;
    view.map_text = kMaps;
  }
  // A null view is how a target says it has no process; the last test switches to it through
  // with_view.
  const ProcessView* process_view() const override { return with_view ? &view : nullptr; }
};

// The tests call handle() directly and take the reply from its return value, so nothing has to be
// read or kept here.
class NullTransport : public Transport {
 public:
  size_t read(uint8_t*, size_t) override { return 0; }
  size_t read_nowait(uint8_t*, size_t) override { return 0; }
  void write(std::string_view) override {}
};

std::string hex_of(std::string_view s) {
  std::string h;
  // The unsigned type matters: a negative char would be widened to an int and print as ffffffff,
  // where byte ff must give just two digits.
  for (unsigned char c : s) {
    char b[3];
    std::snprintf(b, sizeof b, "%02x", c);
    h += b;
  }
  return h;
}

// The name goes out in hex, while flags is pasted in as the hex text of the packet: "/" gives
// vFile:open:2f,0,1c0. Callers pass flags such as "200" already in hex.
std::string open_packet(std::string_view name, const char* flags = "0") {
  return "vFile:open:" + hex_of(name) + "," + flags + ",1c0";
}

constexpr const char* kMulti = "qSupported:multiprocess+;swbreak+;hwbreak+;xmlRegisters=i386";
// "/proc/42/" is 9 bytes, so the name is exactly 255 long and is merely not found (error 2). One
// byte more gives 5b, name too long. Both strings must stay above kRows, whose initialiser reads
// them: within one file, initialisation runs in order of definition.
const std::string kLong255 = "/proc/42/" + std::string(255 - 9, 'a');
const std::string kLong256 = kLong255 + "a";

struct Row {
  const char* name;
  // A row is one session, so later packets see the descriptors and registers that earlier ones
  // left.
  std::vector<std::string> in;   // packets, in order
  // Matched to the packets by index. An empty string is the protocol's answer to an unknown
  // packet. Numbers after "F-1," are GDB's file errors in hex: 2 no such file, 9 bad descriptor, d
  // access denied, 16 invalid argument, 1e read-only file system, 5b name too long.
  std::vector<std::string> out;  // their replies (unframed)
};

// Numbers in the packets are hex, and pread takes descriptor, count, offset: "0,8,9" asks for 8
// bytes from offset 9, just past "00400000-", and gets 00401000. The count in a reply is taken
// before escaping. For cmdline it is 9, though the data fills 11 bytes, because } becomes }] and #
// becomes } and 03, each escaped byte being XORed with 20 hex. Strings that contain a NUL need
// their length given, here 14 with the "F9;" in front.
const std::vector<Row> kRows = {
    {"multiprocess when offered: threads are pPID.1, exits name the process",
     {kMulti, "qC", "qfThreadInfo", "qsThreadInfo", "?", "Tp2a.1", "Tp-1.-1", "Tp2a", "Tp2b.1", "Tp2a.2", "T1",
      "Hgp2a.1", "P8=5d00000000000000", "P0=0700000000000000", "c400014"},
     {"PacketSize=4000;qXfer:features:read+;swbreak+;hwbreak+;vContSupported+;QStartNoAckMode+;ReverseStep+;"
      "ReverseContinue+;qXfer:auxv:read+;qXfer:exec-file:read+;multiprocess+",
      "QCp2a.1", "mp2a.1", "l", "T05thread:p2a.1;20:0000400000000000;", "OK", "OK", "OK", "E01", "E01", "OK", "OK",
      "OK", "OK", "W07;process:2a"}},
    {"not offered: plain thread ids, no multiprocess+",
     {"qSupported:swbreak+", "qC", "?", "Tp2a.1"},
     {"PacketSize=4000;qXfer:features:read+;swbreak+;hwbreak+;vContSupported+;QStartNoAckMode+;ReverseStep+;"
      "ReverseContinue+;qXfer:auxv:read+;qXfer:exec-file:read+",
      "QC1", "T05thread:1;20:0000400000000000;", "E01"}},
    {"auxv: the empty vector, other annexes refused",
     {"qXfer:auxv:read::0,1000", "qXfer:auxv:read::10,10", "qXfer:auxv:read:x:0,10", "qXfer:auxv:read::zz",
      "qXfer:auxv:read:"},
     {"l", "l", "E00", "E01", "E00"}},
    {"exec-file: by pid or the current process, in chunks",
     {"qXfer:exec-file:read:2a:0,1000", "qXfer:exec-file:read::0,1000", "qXfer:exec-file:read:2a:1,3",
      "qXfer:exec-file:read:2a:100,10", "qXfer:exec-file:read:2b:0,10", "qXfer:exec-file:read:2a",
      "qXfer:exec-file:read:zz:0,10"},
     {"l/bin/toy", "l/bin/toy", "mbin", "l", "E00", "E01", "E01"}},
    {"setfs: the stub's own namespace or the guest's, no other",
     {"vFile:setfs:0", "vFile:setfs:2a", "vFile:setfs:1", "vFile:setfs:", "vFile:setfs:zz"},
     {"F0", "F0", "F-1,1", "F-1,16", "F-1,16"}},
    {"maps: open, read in pieces, fstat, close",
     {open_packet("/proc/42/maps"), "vFile:pread:0,9,0", "vFile:pread:0,8,9", "vFile:pread:0,1000,a2",
      "vFile:pread:0,1000,a3", "vFile:pread:0,1000,ffffffffffffffff", "vFile:pread:0,0,0", "vFile:close:0",
      "vFile:close:0", "vFile:pread:0,10,0", "vFile:fstat:0"},
     {"F0", "F9;00400000-", "F8;00401000", "F1;\n", "F0;", "F0;", "F0;", "F0", "F-1,9", "F-1,9", "F-1,9"}},
    {"cmdline: NUL-separated words, binary escaped",
     {open_packet("/proc/42/cmdline"), "vFile:pread:0,100,0"},
     {"F0", std::string("F9;toy\0-x}]}\x03\0", 14)}},
    {"links: exe and cwd are read as links and never opened",
     {"vFile:readlink:" + hex_of("/proc/42/exe"), "vFile:readlink:" + hex_of("/proc/42/cwd"),
      "vFile:readlink:" + hex_of("/proc/42/maps"), "vFile:readlink:" + hex_of("/etc/passwd"),
      "vFile:readlink:" + hex_of("/proc/42/../42/exe"), open_packet("/proc/42/exe"), open_packet("/proc/42/cwd")},
     {"F8;/bin/toy", "F5;/home", "F-1,16", "F-1,2", "F-1,d", "F-1,d", "F-1,d"}},
    {"names outside the virtual files, each refused with its number",
     {open_packet("/etc/passwd"),
      open_packet("/proc/43/maps"),
      open_packet("/proc/self/maps"),
      open_packet("/proc/042/maps"),
      open_packet("/proc/42"),
      open_packet("/proc/42/maps/"),
      open_packet("/proc/42/../42/maps"),
      open_packet("/proc/42/./maps"),
      open_packet("/proc//42/maps"),
      open_packet("proc/42/maps"),
      open_packet(""),
      open_packet("/proc/42/maps", "1"),
      open_packet("/proc/42/maps", "2"),
      open_packet("/proc/42/maps", "200"),
      open_packet("/proc/42/maps", "401"),
      open_packet("/etc/passwd", "241"),
      open_packet(std::string("/proc/42/maps\0", 14)),
      open_packet("/proc/42/\xff"),
      open_packet("/proc/42/\xc0\xae"),
      open_packet("/proc/42/\xed\xa0\x80"),
      open_packet("/proc/42/\xf4\x90\x80\x80"),
      open_packet("/proc/42/\xe2\x82"),
      open_packet("/proc/42/\xe2\x82\xac"),
      open_packet(kLong255),
      open_packet(kLong256),
      "vFile:open:2f7,0,0",
      "vFile:open:2fzz,0,0",
      "vFile:open:2f,0",
      "vFile:open:2f,0,0,0",
      "vFile:open:2f,x,0"},
     {"F-1,2",  "F-1,2",  "F-1,2",  "F-1,2",  "F-1,2",  "F-1,d",  "F-1,d",  "F-1,d",  "F-1,d",  "F-1,d",
      "F-1,d",  "F-1,1e", "F-1,1e", "F-1,1e", "F-1,1e", "F-1,1e", "F-1,16", "F-1,16", "F-1,16", "F-1,16",
      "F-1,16", "F-1,16", "F-1,2",  "F-1,2",  "F-1,5b", "F-1,16", "F-1,16", "F-1,16", "F-1,16", "F-1,16"}},
    {"nothing is written or removed",
     {open_packet("/proc/42/maps"), "vFile:pwrite:0,0,abc", "vFile:pwrite:5,0,abc",
      "vFile:unlink:" + hex_of("/etc/passwd"), "vFile:unlink:" + hex_of("/proc/42/maps"), "vFile:pread:0,8,0"},
     {"F0", "F-1,9", "F-1,9", "F-1,1e", "F-1,1e", "F8;00400000"}},
    {"operations not served are unknown packets",
     {"vFile:stat:" + hex_of("/proc/42/maps"), "vFile:lstat:2f", "vFile:", "vFile:nothing"},
     {"", "", "", ""}},
    {"descriptors: numbered from 0, a bad one refused",
     {"vFile:close:1", "vFile:pread:zz,1,0", "vFile:pread:10,1,0", "vFile:pread:ffffffffffffffff,1,0",
      "vFile:fstat:", "vFile:pread:0,1", "vFile:pread:0,1,0,1"},
     {"F-1,9", "F-1,9", "F-1,9", "F-1,9", "F-1,9", "F-1,16", "F-1,16"}},
};

class HostIoRows : public ::testing::TestWithParam<Row> {};

TEST_P(HostIoRows, Replies) {
  const Row& r = GetParam();
  // The loop indexes both lists by the size of in, so a row with a missing reply must stop here.
  ASSERT_EQ(r.in.size(), r.out.size());
  ToyTarget t;
  NullTransport tr;
  RspSession s(t, tr);
  // EXPECT, not ASSERT, so that one wrong reply doesn't hide those after it; the message names the
  // packet.
  for (size_t i = 0; i < r.in.size(); ++i) EXPECT_EQ(s.handle(r.in[i]), r.out[i]) << "packet " << i << ": " << r.in[i];
}

// Cases are named by index, r0 onwards, because the row names contain spaces and punctuation that
// gtest doesn't accept in a test name. Inserting a row renumbers those below it.
INSTANTIATE_TEST_SUITE_P(Packets, HostIoRows, ::testing::ValuesIn(kRows),
                         [](const auto& info) { return "r" + std::to_string(info.index); });

// A read-only regular file of the text's size, in GDB's big-endian struct.
TEST(HostIo, FstatDescribesTheOpenText) {
  ToyTarget t;
  NullTransport tr;
  RspSession s(t, tr);
  ASSERT_EQ(s.handle(open_packet("/proc/42/maps")), "F0");
  const std::string reply = s.handle("vFile:fstat:0");
  // 40 hex is 64, the size of the struct before escaping; hence the unescape before the size is
  // checked and fields are read.
  ASSERT_EQ(reply.substr(0, 4), "F40;");
  std::string st;
  ASSERT_TRUE(unescape_binary(reply.substr(4), st));
  ASSERT_EQ(st.size(), 64u);
  // Builds a big-endian number from n bytes at offset at. The cast keeps a byte such as a3, the
  // last one of st_size here, from being sign-extended and setting all the higher bits.
  auto be = [&](size_t at, int n) {
    uint64_t v = 0;
    for (int i = 0; i < n; ++i) v = v << 8 | static_cast<uint8_t>(st[at + i]);
    return v;
  };
  EXPECT_EQ(be(8, 4), 0100444u);                                  // st_mode
  EXPECT_EQ(be(12, 4), 1u);                                       // st_nlink
  EXPECT_EQ(be(28, 8), std::string(kMaps).size());                // st_size
  // Blocks of 512 bytes, rounded up: (163 + 511) / 512 = 1.
  EXPECT_EQ(be(44, 8), (std::string(kMaps).size() + 511) / 512);  // st_blocks
}

// A client that opens without closing holds at most kMaxOpen texts; a
// closed slot is given again.
TEST(HostIo, DescriptorsAreBounded) {
  ToyTarget t;
  NullTransport tr;
  RspSession s(t, tr);
  for (size_t i = 0; i < HostIo::kMaxOpen; ++i) {
    char want[8];
    // Descriptors are written in hex, so the eleventh open must answer Fa, not F10.
    std::snprintf(want, sizeof want, "F%zx", i);
    ASSERT_EQ(s.handle(open_packet("/proc/42/maps")), want);
  }
  // 18 hex is 24, too many open files. Asking many times checks that a refused open neither takes
  // nor frees a slot.
  for (int i = 0; i < 100; ++i) ASSERT_EQ(s.handle(open_packet("/proc/42/cmdline")), "F-1,18");
  EXPECT_EQ(s.handle("vFile:close:3"), "F0");
  EXPECT_EQ(s.handle(open_packet("/proc/42/cmdline")), "F3");
  // Reading "toy" shows that slot 3 now holds cmdline and not the maps it held before.
  EXPECT_EQ(s.handle("vFile:pread:3,3,0"), "F3;toy");
}

// One read never exceeds what a packet holds, whatever is asked, and the
// pieces put together are the text.
TEST(HostIo, ReadsFitAPacketAndAddUpToTheText) {
  ToyTarget t;
  // Every byte that needs escaping, many times over.
  std::string text;
  // Four of the 20 characters in the pattern need escaping, so 20 bytes of text take 24 in a
  // reply. At over three packets long, the text can't arrive in fewer than four reads.
  for (int i = 0; text.size() < 3 * kMaxPacket; ++i) text += "0123-4567 r-xp }#$*\n"[i % 20];
  t.view.map_text = text;
  NullTransport tr;
  RspSession s(t, tr);
  ASSERT_EQ(s.handle(open_packet("/proc/42/maps")), "F0");
  std::string got;
  // The bound of 100 rounds ends the loop even if the replies stop making progress.
  for (int i = 0; i < 100 && got.size() < text.size(); ++i) {
    char ask[64];
    // Asks for far more than fits, from the offset where the last piece ended, so a gap or an
    // overlap would show in the final comparison.
    std::snprintf(ask, sizeof ask, "vFile:pread:0,ffffffff,%zx", got.size());
    const std::string reply = s.handle(ask);
    ASSERT_LE(reply.size(), kMaxPacket);
    // The first semicolon ends the count, which is only hex digits; whatever follows it is data.
    const size_t semi = reply.find(';');
    ASSERT_NE(semi, std::string::npos) << reply.substr(0, 32);
    std::string data;
    ASSERT_TRUE(unescape_binary(reply.substr(semi + 1), data));
    ASSERT_EQ(std::stoull(reply.substr(1, semi - 1), nullptr, 16), data.size());
    // An empty read means end of file to GDB, so it must not come while text remains.
    ASSERT_GT(data.size(), 0u);
    got += data;
  }
  EXPECT_EQ(got, text);
}

// A text is taken when its file is opened: a descriptor keeps the maps of
// its moment, and a new open sees the guest's mappings as they are now.
TEST(HostIo, AnOpenFileKeepsItsText) {
  ToyTarget t;
  NullTransport tr;
  RspSession s(t, tr);
  ASSERT_EQ(s.handle(open_packet("/proc/42/maps")), "F0");
  t.view.map_text = "40000000-40001000 rw-p 00000000 00:00 0\n";
  // Text and generation change together; descriptor 0 stays open across the change, which is why
  // the next open gets 1.
  ++t.view.gen;
  ASSERT_EQ(s.handle(open_packet("/proc/42/maps")), "F1");
  EXPECT_EQ(s.handle("vFile:pread:0,8,0"), "F8;00400000");
  EXPECT_EQ(s.handle("vFile:pread:1,8,0"), "F8;40000000");
}

// Opens of the same file while the mappings stay as they are share one
// text: it is made once, however many descriptors hold it, and made again
// once the mappings changed.
TEST(HostIo, OpensOfOneMomentShareTheirText) {
  ToyTarget t;
  NullTransport tr;
  RspSession s(t, tr);
  for (size_t i = 0; i < HostIo::kMaxOpen; ++i) ASSERT_EQ(s.handle(open_packet("/proc/42/maps")).substr(0, 1), "F");
  EXPECT_EQ(t.view.maps_made, 1);
  ASSERT_EQ(s.handle("vFile:close:0"), "F0");
  ASSERT_EQ(s.handle("vFile:close:1"), "F0");
  // The slot is new but the generation is not, so the other open descriptors' text is reused and
  // the counter stays at 1.
  ASSERT_EQ(s.handle(open_packet("/proc/42/maps")), "F0");
  EXPECT_EQ(t.view.maps_made, 1);
  t.view.map_text = "40000000-40001000 rw-p 00000000 00:00 0\n";
  ++t.view.gen;
  ASSERT_EQ(s.handle(open_packet("/proc/42/maps")), "F1");
  EXPECT_EQ(t.view.maps_made, 2);
  EXPECT_EQ(s.handle("vFile:pread:0,8,0"), "F8;00400000");
  EXPECT_EQ(s.handle("vFile:pread:1,8,0"), "F8;40000000");
  // Descriptor f, the sixteenth opened in the loop, was never closed and still reads the old text
  // after slot 1 took the new one.
  EXPECT_EQ(s.handle("vFile:pread:f,8,0"), "F8;00400000");
}

// A target without a process view offers none of it.
TEST(HostIo, ATargetWithoutAProcessOffersNothing) {
  ToyTarget t;
  t.with_view = false;
  NullTransport tr;
  RspSession s(t, tr);
  // The client offers multiprocess+, yet the reply doesn't confirm it, so the thread below is the
  // plain QC1.
  EXPECT_EQ(s.handle(kMulti),
            "PacketSize=4000;qXfer:features:read+;swbreak+;hwbreak+;vContSupported+;QStartNoAckMode+;ReverseStep+;"
            "ReverseContinue+");
  EXPECT_EQ(s.handle("qC"), "QC1");
  // With no process these packets get the empty reply for an unknown packet, not an F-1 or E00
  // refusal, which would tell GDB that they are supported.
  for (const std::string& p : {open_packet("/proc/42/maps"), std::string("vFile:setfs:0"),
                               std::string("qXfer:auxv:read::0,10"), std::string("qXfer:exec-file:read::0,10")})
    EXPECT_EQ(s.handle(p), "") << p;
}

}  // namespace
}  // namespace vexo::debug
