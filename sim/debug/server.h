// The debugger's listener: a TCP port on 127.0.0.1 only, or a unix socket,
// one client at a time. It accepts the connection and hands its bytes to an
// RspSession; the protocol itself lives in rsp.h.
//
// The stub reads and writes the guest and, through it, the guest's file
// tree with the tool's rights, so its door is the user's own: a TCP
// connection is served only when the socket at its other end belongs to
// the user who started the tool (asked of the kernel's socket diagnostics),
// unless ListenAddress::any_user says otherwise; a unix socket is made
// with mode 0600. Every wait (accept, receive, send) also ends when the
// tool's stop descriptor turns readable: a signal ends the run there too.
#pragma once
#include <sys/types.h>

#include <cstdint>
#include <cstdio>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "sim/debug/rsp.h"
#include "sim/debug/target.h"

namespace vexo::debug {

// "PORT" (0 picks a free one) or "unix:PATH".
struct ListenAddress {
  bool unix_socket = false;
  uint16_t port = 0;
  std::string path;
  // --gdb-allow-any-user: a TCP connection is served whoever made it.
  bool any_user = false;
};
bool parse_listen_address(std::string_view text, ListenAddress& out, std::string& error);

// The two ends of an accepted loopback TCP connection, as the peer's socket
// sees them: its own address and port, and ours. Addresses in network
// order, ports in host order.
struct PeerTuple {
  uint32_t peer_addr = 0, local_addr = 0;
  uint16_t peer_port = 0, local_port = 0;
};

// The sock_diag request (an inet_diag_req_v2 for the one TCP socket whose
// source is the peer's end and destination ours) and the uid its answer
// names. nullopt unless the answer's first message is an inet_diag_msg
// about that socket (not an error, a truncated or foreign message, or
// another socket).
std::vector<uint8_t> peer_diag_request(const PeerTuple& t, uint32_t seq);
std::optional<uint32_t> peer_diag_uid(const uint8_t* reply, size_t n, const PeerTuple& t, uint32_t seq);
// Asks the kernel (NETLINK_SOCK_DIAG) who owns the peer's socket; nullopt
// with `why` set when it cannot be told.
std::optional<uint32_t> tcp_peer_uid(const PeerTuple& t, std::string& why);

// Whether a connection is served: by anyone with `any_user`, else only
// when its owner is known and is `mine`.
enum class Door { kServe, kOtherUser, kUnknownUser };
Door door_for(uint32_t mine, std::optional<uint32_t> peer, bool any_user);

// A connected socket as a Transport. `stop_fd` (-1: none) readable ends
// every wait: the connection then counts as gone.
class SocketTransport : public Transport {
 public:
  explicit SocketTransport(int fd, int stop_fd = -1) : fd_(fd), stop_fd_(stop_fd) {}
  size_t read(uint8_t* buf, size_t cap) override;
  size_t read_nowait(uint8_t* buf, size_t cap) override;
  void write(std::string_view bytes) override;
  int wake_fd() const override { return fd_; }
  bool peer_gone() const override { return gone_; }

 private:
  // Waits for `events` on the socket; false when the stop descriptor
  // turned readable first (or the wait failed).
  bool wait(short events);
  int fd_;
  int stop_fd_;
  bool gone_ = false;
};

// True when `fd` (>= 0) is readable now: the tool's wake pipe, never
// drained, stays readable once a signal came.
bool readable_now(int fd);

class GdbServer {
 public:
  GdbServer() = default;
  GdbServer(const GdbServer&) = delete;
  GdbServer& operator=(const GdbServer&) = delete;
  // Closes the sockets and removes the socket file it made.
  ~GdbServer();

  // A descriptor whose readability ends every wait of the server (the
  // tool's signal wake pipe); -1 for none.
  void set_stop_fd(int fd) { stop_fd_ = fd; }
  bool stopped() const { return readable_now(stop_fd_); }

  // Binds and listens, then writes where to `log` (standard error in the
  // tool) as one line: "vexo-sim: gdb: listening on 127.0.0.1:PORT". A
  // unix socket path that exists is replaced only when it is a socket
  // nobody listens on (a connect there is refused).
  bool listen(const ListenAddress& address, std::string& error, std::FILE* log = stderr);
  // "127.0.0.1:PORT" or "unix:PATH"; the port is the bound one.
  std::string where() const;
  uint16_t port() const { return port_; }

  // Waits for a debugger to connect: a TCP connection the door refuses is
  // closed with one line on `log` and the wait goes on. False with `error`
  // empty when the stop descriptor ended the wait, with it set when the
  // host refused.
  bool accept(std::string& error, std::FILE* log = stderr);
  // Serves the connection until the session ends, then closes it.
  SessionEnd serve(DebugTarget& target);

 private:
  int listen_fd_ = -1;
  int conn_fd_ = -1;
  int stop_fd_ = -1;
  uint16_t port_ = 0;
  bool any_user_ = false;
  std::string path_;
};

}  // namespace vexo::debug
