// The bench's own debugger client: just enough of the remote protocol's
// client side to attach to `vexo-sim --gdb unix:PATH`, send a packet and
// wait for its reply, so that the debugger's figures are timed without a
// real GDB's own start-up and bookkeeping in the way. Acknowledgement mode
// throughout: every packet the stub sends is acknowledged, a '-' from the
// stub sends the last packet again, a reply with a bad checksum is refused
// with '-' (the stub sends it again).
#pragma once
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "sim/debug/rsp.h"

namespace vexo::bench {

class RspClient {
 public:
  RspClient() = default;
  // Takes a connected stream socket (for tests: one end of a socketpair).
  explicit RspClient(int fd) : fd_(fd) {}
  RspClient(const RspClient&) = delete;
  RspClient& operator=(const RspClient&) = delete;
  ~RspClient();

  // Connects to the stub's socket at `path`, trying again until it listens
  // (the tool makes it after its start-up) or `timeout_s` has passed.
  bool connect_unix(const std::string& path, double timeout_s, std::string& why);
  bool connected() const { return fd_ >= 0; }

  // Sends `payload` as one packet and returns the payload of the next
  // packet the stub sends; nullopt with `why` when the connection closed,
  // nothing came within `timeout_s`, or the stub refused the packet more
  // than a few times.
  std::optional<std::string> request(std::string_view payload, double timeout_s, std::string& why);

  void close();

 private:
  bool send_raw(std::string_view bytes);

  int fd_ = -1;
  debug::Framer framer_;
};

// The pc of a stop reply ("T05...;20:<8 bytes, little-endian hex>;..."),
// if it carries one.
std::optional<uint64_t> stop_reply_pc(std::string_view reply);

}  // namespace vexo::bench
