// The bench's debugger client: against the model's own stub on a unix
// socket (a toy target behind it), and against a scripted peer that
// refuses a packet, garbles a reply, stays silent or hangs up.
#include "bench/rsp_client.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <thread>

#include "sim/debug/server.h"
#include "testing/fake_target.h"

namespace vexo::bench {
namespace {

using debug::FakeTarget;

TEST(RspClient, AttachesWhenTheStubComesUpAndRunsIt) {
  FakeTarget target;
  target.map(0x400000, std::vector<uint8_t>(16));
  target.put_code(0x400000, {FakeTarget::kNop, FakeTarget::kAddX1, FakeTarget::kNop, FakeTarget::branch(-3)});
  target.regs.pc = 0x400000;
  // Under /tmp: a socket's path holds at most 107 bytes, whatever TMPDIR is.
  char dir[] = "/tmp/vexo-rsp-XXXXXX";
  ASSERT_NE(mkdtemp(dir), nullptr) << "mkdtemp in /tmp: " << std::strerror(errno);
  const std::string path = std::string(dir) + "/stub.sock";
  debug::GdbServer server;
  debug::SessionEnd end = debug::SessionEnd::kDisconnected;
  // The socket appears only after the client has begun trying, as when the
  // tool is still starting.
  std::thread stub([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    std::string error;
    if (server.listen(debug::ListenAddress{true, 0, path}, error, nullptr) && server.accept(error))
      end = server.serve(target);
  });
  RspClient c;
  std::string why;
  ASSERT_TRUE(c.connect_unix(path, 10, why)) << why;
  const auto features = c.request("qSupported:swbreak+", 10, why);
  ASSERT_TRUE(features) << why;
  EXPECT_NE(features->find("PacketSize=4000"), std::string::npos) << *features;
  EXPECT_EQ(c.request("s", 10, why), "T05thread:1;20:0400400000000000;");
  EXPECT_EQ(c.request("Z0,400008,4", 10, why), "OK");
  const auto stop = c.request("vCont;c", 10, why);
  ASSERT_TRUE(stop) << why;
  EXPECT_EQ(stop_reply_pc(*stop), 0x400008u) << *stop;
  EXPECT_EQ(c.request("D", 10, why), "OK") << why;
  c.close();
  stub.join();
  unlink(path.c_str());
  rmdir(dir);
  EXPECT_EQ(end, debug::SessionEnd::kDetached);
  EXPECT_EQ(target.regs.x[1], 1u);
}

// What a peer sends back, chunk by chunk, each after reading something.
struct Peer {
  int fd;
  std::string seen;
  void answer(const std::vector<std::string>& chunks) {
    char buf[256];
    for (const std::string& c : chunks) {
      const ssize_t n = recv(fd, buf, sizeof buf, 0);
      if (n <= 0) return;
      seen.append(buf, static_cast<size_t>(n));
      if (!c.empty()) send(fd, c.data(), c.size(), MSG_NOSIGNAL);
    }
  }
};

struct Scripted {
  const char* name;
  std::vector<std::string> replies;  // the peer's, one per read of what the client sent
  bool hang_up;                      // the peer closes after its replies
  std::optional<std::string> want;   // the payload request() returns
  std::string seen;                  // every byte the client sent
};

const Scripted kScripts[] = {
    {"acknowledged, answered, the answer acknowledged", {"+$OK#9a"}, false, "OK", "$qC#b4+"},
    {"a refused packet is sent again", {"-", "+$QC1#c5"}, false, "QC1", "$qC#b4$qC#b4+"},
    {"a garbled reply is refused and taken when sent again", {"+$QC1#00", "$QC1#c5"}, false, "QC1", "$qC#b4-+"},
    {"noise and an ack before the reply are skipped", {"x+\x03$OK#9a"}, false, "OK", "$qC#b4+"},
    {"the peer hangs up before replying", {"+"}, true, std::nullopt, "$qC#b4"},
    {"the peer stays silent", {"+"}, false, std::nullopt, "$qC#b4"},
    {"a peer that refuses every time is given up", std::vector<std::string>(12, "-"), false, std::nullopt,
     [] {
       std::string s;
       for (int i = 0; i < 9; ++i) s += "$qC#b4";
       return s;
     }()},
};

TEST(RspClient, ScriptedPeers) {
  for (const Scripted& s : kScripts) {
    int sv[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, sv), 0);
    Peer peer{sv[1], {}};
    // The peer reads until the client has given up or been answered and
    // closed its end.
    std::thread t([&] {
      peer.answer(s.replies);
      if (s.hang_up) shutdown(sv[1], SHUT_WR);
      // What the client sends after the last reply (its ack), if anything.
      char buf[256];
      for (ssize_t n; (n = recv(sv[1], buf, sizeof buf, 0)) > 0;) peer.seen.append(buf, static_cast<size_t>(n));
    });
    RspClient c(sv[0]);
    std::string why;
    const std::optional<std::string> got = c.request("qC", 0.3, why);
    c.close();
    t.join();
    close(sv[1]);
    EXPECT_EQ(got, s.want) << s.name << ": " << why;
    if (!s.want) {
      EXPECT_FALSE(why.empty()) << s.name;
    }
    EXPECT_EQ(peer.seen, s.seen) << s.name;
  }
}

TEST(RspClient, StopReplyPc) {
  const struct {
    const char* reply;
    std::optional<uint64_t> pc;
  } cases[] = {
      {"T05swbreak:;thread:1;20:1000002000000000;", 0x20000010},
      {"T05thread:1;20:0400400000000000;", 0x400004},
      {"T0b20:ffffffffffffffff;", ~uint64_t{0}},
      {"T05thread:1;", std::nullopt},
      {"W00", std::nullopt},
      {"T05thread:1;20:04004000;", std::nullopt},
      {"T05thread:1;20:04004000000000zz;", std::nullopt},
      {"T05watch:2000;thread:1;", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(stop_reply_pc(c.reply), c.pc) << c.reply;
}

}  // namespace
}  // namespace vexo::bench
