// The debugger's listener: a TCP port on 127.0.0.1 only, or a unix socket,
// one client at a time. It accepts the connection and hands its bytes to an
// RspSession; the protocol itself lives in rsp.h.
#pragma once
#include <cstdint>
#include <cstdio>
#include <string>
#include <string_view>

#include "sim/debug/rsp.h"
#include "sim/debug/target.h"

namespace vexo::debug {

// "PORT" (0 picks a free one) or "unix:PATH".
struct ListenAddress {
  bool unix_socket = false;
  uint16_t port = 0;
  std::string path;
};
bool parse_listen_address(std::string_view text, ListenAddress& out, std::string& error);

// A connected socket as a Transport.
class SocketTransport : public Transport {
 public:
  explicit SocketTransport(int fd) : fd_(fd) {}
  size_t read(uint8_t* buf, size_t cap) override;
  size_t read_nowait(uint8_t* buf, size_t cap) override;
  void write(std::string_view bytes) override;
  int wake_fd() const override { return fd_; }
  bool peer_gone() const override { return gone_; }

 private:
  int fd_;
  bool gone_ = false;
};

class GdbServer {
 public:
  GdbServer() = default;
  GdbServer(const GdbServer&) = delete;
  GdbServer& operator=(const GdbServer&) = delete;
  // Closes the sockets and removes the socket file it made.
  ~GdbServer();

  // Binds and listens, then writes where to `log` (standard error in the
  // tool) as one line: "vexo-sim: gdb: listening on 127.0.0.1:PORT".
  bool listen(const ListenAddress& address, std::string& error, std::FILE* log = stderr);
  // "127.0.0.1:PORT" or "unix:PATH"; the port is the bound one.
  std::string where() const;
  uint16_t port() const { return port_; }

  // Waits for the debugger to connect.
  bool accept(std::string& error);
  // Serves the connection until the session ends, then closes it.
  SessionEnd serve(DebugTarget& target);

 private:
  int listen_fd_ = -1;
  int conn_fd_ = -1;
  uint16_t port_ = 0;
  std::string path_;
};

}  // namespace vexo::debug
