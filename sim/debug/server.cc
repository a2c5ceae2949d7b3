#include "sim/debug/server.h"

#include <arpa/inet.h>
#include <linux/inet_diag.h>
#include <linux/netlink.h>
#include <linux/sock_diag.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace vexo::debug {
namespace {

std::string errno_text(const char* what) { return std::string(what) + ": " + std::strerror(errno); }
std::string errno_text(const std::string& what) { return errno_text(what.c_str()); }

// The kernel answers a sock_diag request at once; this only bounds a wait
// that should never happen.
constexpr int kDiagTimeoutMs = 2000;

// Closes on scope exit.
struct Fd {
  int fd;
  ~Fd() {
    if (fd >= 0) ::close(fd);
  }
};

}  // namespace

bool parse_listen_address(std::string_view text, ListenAddress& out, std::string& error) {
  out = {};
  if (text.substr(0, 5) == "unix:") {
    out.unix_socket = true;
    out.path = std::string(text.substr(5));
    if (out.path.empty()) {
      error = "gdb: unix: needs a socket path";
      return false;
    }
    // sun_path must also hold the terminating zero, so a path of exactly its size is already too
    // long.
    if (out.path.size() >= sizeof(sockaddr_un{}.sun_path)) {
      error = "gdb: socket path too long: " + out.path;
      return false;
    }
    return true;
  }
  unsigned long port = 0;
  // Five digits are enough for 65535 and keep the sum below from overflowing, as it ends at 99999
  // at most. Leading zeros count: "00080" is port 80, "000080" is refused.
  if (text.empty() || text.size() > 5) {
    error = "gdb: not a port or unix:PATH: " + std::string(text);
    return false;
  }
  for (char c : text) {
    if (c < '0' || c > '9') {
      error = "gdb: not a port or unix:PATH: " + std::string(text);
      return false;
    }
    port = port * 10 + static_cast<unsigned long>(c - '0');
  }
  if (port > 65535) {
    error = "gdb: port out of range: " + std::string(text);
    return false;
  }
  out.port = static_cast<uint16_t>(port);
  return true;
}

std::vector<uint8_t> peer_diag_request(const PeerTuple& t, uint32_t seq) {
  struct {
    nlmsghdr nlh;
    inet_diag_req_v2 req;
  } m;
  std::memset(&m, 0, sizeof m);
  m.nlh.nlmsg_len = sizeof m;
  m.nlh.nlmsg_type = SOCK_DIAG_BY_FAMILY;
  // No NLM_F_DUMP: the one socket that has exactly this 4-tuple.
  m.nlh.nlmsg_flags = NLM_F_REQUEST;
  m.nlh.nlmsg_seq = seq;
  m.req.sdiag_family = AF_INET;
  m.req.sdiag_protocol = IPPROTO_TCP;
  m.req.idiag_states = ~0u;
  m.req.id.idiag_sport = htons(t.peer_port);
  m.req.id.idiag_dport = htons(t.local_port);
  m.req.id.idiag_src[0] = t.peer_addr;
  m.req.id.idiag_dst[0] = t.local_addr;
  m.req.id.idiag_cookie[0] = INET_DIAG_NOCOOKIE;
  m.req.id.idiag_cookie[1] = INET_DIAG_NOCOOKIE;
  std::vector<uint8_t> out(sizeof m);
  std::memcpy(out.data(), &m, sizeof m);
  return out;
}

std::optional<uint32_t> peer_diag_uid(const uint8_t* reply, size_t n, const PeerTuple& t, uint32_t seq) {
  // Copied out, not cast: the bytes need not be aligned.
  nlmsghdr h;
  if (n < sizeof h) return std::nullopt;
  std::memcpy(&h, reply, sizeof h);
  if (h.nlmsg_len < NLMSG_LENGTH(sizeof(inet_diag_msg)) || h.nlmsg_len > n) return std::nullopt;
  if (h.nlmsg_type != SOCK_DIAG_BY_FAMILY || h.nlmsg_seq != seq) return std::nullopt;
  inet_diag_msg d;
  std::memcpy(&d, reply + NLMSG_HDRLEN, sizeof d);
  // The answer is about the socket asked for, or it tells nothing.
  if (d.idiag_family != AF_INET || d.id.idiag_sport != htons(t.peer_port) || d.id.idiag_dport != htons(t.local_port) ||
      d.id.idiag_src[0] != t.peer_addr || d.id.idiag_dst[0] != t.local_addr)
    return std::nullopt;
  return d.idiag_uid;
}

std::optional<uint32_t> tcp_peer_uid(const PeerTuple& t, std::string& why) {
  Fd nl{::socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_SOCK_DIAG)};
  if (nl.fd < 0) {
    why = errno_text("sock_diag socket");
    return std::nullopt;
  }
  constexpr uint32_t kSeq = 1;
  const std::vector<uint8_t> req = peer_diag_request(t, kSeq);
  sockaddr_nl kernel{};
  kernel.nl_family = AF_NETLINK;
  for (;;) {
    const ssize_t sent =
        ::sendto(nl.fd, req.data(), req.size(), 0, reinterpret_cast<const sockaddr*>(&kernel), sizeof kernel);
    if (sent == static_cast<ssize_t>(req.size())) break;
    if (sent < 0 && errno == EINTR) continue;
    why = errno_text("sock_diag request");
    return std::nullopt;
  }
  alignas(nlmsghdr) uint8_t buf[8192];
  for (;;) {
    pollfd p{nl.fd, POLLIN, 0};
    const int r = ::poll(&p, 1, kDiagTimeoutMs);
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) {
      why = "sock_diag gave no answer";
      return std::nullopt;
    }
    const ssize_t got = ::recv(nl.fd, buf, sizeof buf, MSG_DONTWAIT);
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) {
      why = errno_text("sock_diag answer");
      return std::nullopt;
    }
    nlmsghdr h{};
    if (static_cast<size_t>(got) >= sizeof h) std::memcpy(&h, buf, sizeof h);
    if (h.nlmsg_type == NLMSG_ERROR && static_cast<size_t>(got) >= NLMSG_LENGTH(sizeof(nlmsgerr))) {
      nlmsgerr e;
      std::memcpy(&e, buf + NLMSG_HDRLEN, sizeof e);
      why = std::string("sock_diag: ") + std::strerror(-e.error);
      return std::nullopt;
    }
    if (auto uid = peer_diag_uid(buf, static_cast<size_t>(got), t, kSeq)) return uid;
    why = "sock_diag answered about another socket";
    return std::nullopt;
  }
}

Door door_for(uint32_t mine, std::optional<uint32_t> peer, bool any_user) {
  if (any_user) return Door::kServe;
  if (!peer) return Door::kUnknownUser;
  return *peer == mine ? Door::kServe : Door::kOtherUser;
}

bool readable_now(int fd) {
  if (fd < 0) return false;
  pollfd p{fd, POLLIN, 0};
  return ::poll(&p, 1, 0) > 0 && (p.revents & POLLIN);
}

bool SocketTransport::wait(short events) {
  for (;;) {
    pollfd p[2] = {{fd_, events, 0}, {stop_fd_, POLLIN, 0}};
    const int r = ::poll(p, stop_fd_ >= 0 ? 2 : 1, -1);
    if (r < 0 && errno == EINTR) continue;
    if (r < 0) return false;
    if (stop_fd_ >= 0 && p[1].revents) return false;
    // An error or hang-up is for the next call on the socket to report.
    if (p[0].revents) return true;
  }
}

size_t SocketTransport::read(uint8_t* buf, size_t cap) {
  // A debugger that keeps sending does not hold off a signal.
  if (gone_ || readable_now(stop_fd_)) {
    gone_ = true;
    return 0;
  }
  for (;;) {
    ssize_t n = ::recv(fd_, buf, cap, MSG_DONTWAIT);
    if (n > 0) return static_cast<size_t>(n);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK) && wait(POLLIN)) continue;
    gone_ = true;
    return 0;
  }
}

size_t SocketTransport::read_nowait(uint8_t* buf, size_t cap) {
  if (gone_) return 0;
  for (;;) {
    ssize_t n = ::recv(fd_, buf, cap, MSG_DONTWAIT);
    if (n > 0) return static_cast<size_t>(n);
    if (n < 0 && errno == EINTR) continue;
    // Nothing has arrived yet, which is no hang-up: gone_ stays false, and peer_gone() tells this
    // 0 from the one below.
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return 0;
    gone_ = true;
    return 0;
  }
}

void SocketTransport::write(std::string_view bytes) {
  // Sent while there is room, also after a signal (the stop reply that
  // says the run ended goes out if it can); a wait for room ends on one.
  while (!gone_ && !bytes.empty()) {
    ssize_t n = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK) && wait(POLLOUT)) continue;
    if (n <= 0) {
      gone_ = true;
      return;
    }
    bytes.remove_prefix(static_cast<size_t>(n));
  }
}

GdbServer::~GdbServer() {
  if (conn_fd_ >= 0) ::close(conn_fd_);
  if (listen_fd_ >= 0) ::close(listen_fd_);
  // path_ is set only once bind() has succeeded, so a failed bind never removes a file that was
  // there before.
  if (!path_.empty()) ::unlink(path_.c_str());
}

namespace {

// Whether a process listens on the unix socket at `a`: a connect there is
// answered (or its backlog is full) rather than refused. nullopt with
// `error` set when it cannot be told.
std::optional<bool> someone_listens(const sockaddr_un& a, std::string& error) {
  Fd probe{::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0)};
  if (probe.fd < 0) {
    error = errno_text("gdb: socket");
    return std::nullopt;
  }
  int r;
  do r = ::connect(probe.fd, reinterpret_cast<const sockaddr*>(&a), sizeof a);
  while (r != 0 && errno == EINTR);
  if (r == 0 || errno == EAGAIN || errno == EINPROGRESS) return true;
  if (errno == ECONNREFUSED) return false;
  error = errno_text(std::string("gdb: ") + a.sun_path + ": cannot tell whether a process listens there");
  return std::nullopt;
}

}  // namespace

bool GdbServer::listen(const ListenAddress& address, std::string& error, std::FILE* log) {
  any_user_ = address.any_user;
  if (address.unix_socket) {
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    if (address.path.size() >= sizeof a.sun_path) {
      error = "gdb: socket path too long: " + address.path;
      return false;
    }
    std::memcpy(a.sun_path, address.path.c_str(), address.path.size() + 1);
    // A socket left by an earlier run is replaced; a live one, or any other
    // file, is not.
    struct stat st;
    if (::lstat(address.path.c_str(), &st) == 0) {
      if (!S_ISSOCK(st.st_mode)) {
        error = "gdb: " + address.path + " exists and is not a socket";
        return false;
      }
      const std::optional<bool> live = someone_listens(a, error);
      if (!live) return false;
      if (*live) {
        error = "gdb: " + address.path + ": another process listens there";
        return false;
      }
      ::unlink(address.path.c_str());
    }
    listen_fd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (listen_fd_ < 0) {
      error = errno_text("gdb: socket");
      return false;
    }
    if (::bind(listen_fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
      error = errno_text("gdb: bind " + address.path);
      return false;
    }
    path_ = address.path;
    // The user's own: connecting needs write permission on the socket
    // file. Nobody can connect before listen() below, so the mode is set
    // before anyone could.
    if (::chmod(address.path.c_str(), 0600) != 0) {
      error = errno_text("gdb: chmod " + address.path);
      return false;
    }
  } else {
    listen_fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (listen_fd_ < 0) {
      error = errno_text("gdb: socket");
      return false;
    }
    int one = 1;
    ::setsockopt(listen_fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(address.port);
    // Loopback only: the stub reads and writes the guest at will, so it is
    // never offered to the network.
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::bind(listen_fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
      error = errno_text("gdb: bind 127.0.0.1:" + std::to_string(address.port));
      return false;
    }
    socklen_t len = sizeof a;
    if (::getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
      error = errno_text("gdb: getsockname");
      return false;
    }
    port_ = ntohs(a.sin_port);
  }
  if (::listen(listen_fd_, 1) != 0) {
    error = errno_text("gdb: listen");
    return false;
  }
  if (log) {
    std::fprintf(log, "vexo-sim: gdb: listening on %s\n", where().c_str());
    std::fflush(log);
  }
  return true;
}

std::string GdbServer::where() const { return path_.empty() ? "127.0.0.1:" + std::to_string(port_) : "unix:" + path_; }

namespace {

// The accepted connection's two ends, as the peer's socket has them.
bool peer_tuple(int fd, PeerTuple& t) {
  sockaddr_in peer{}, local{};
  socklen_t pl = sizeof peer, ll = sizeof local;
  if (::getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &pl) != 0 ||
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&local), &ll) != 0 || peer.sin_family != AF_INET ||
      local.sin_family != AF_INET)
    return false;
  t.peer_addr = peer.sin_addr.s_addr;
  t.local_addr = local.sin_addr.s_addr;
  t.peer_port = ntohs(peer.sin_port);
  t.local_port = ntohs(local.sin_port);
  return true;
}

// Whether the TCP connection on `fd` may be served; a refusal is one line
// on `log`.
bool door_open(int fd, bool any_user, std::FILE* log) {
  if (any_user) return true;
  PeerTuple t;
  std::string why = "its ends cannot be read";
  std::optional<uint32_t> uid;
  if (peer_tuple(fd, t)) uid = tcp_peer_uid(t, why);
  const uint32_t mine = static_cast<uint32_t>(::geteuid());
  switch (door_for(mine, uid, any_user)) {
    case Door::kServe:
      return true;
    case Door::kOtherUser:
      if (log)
        std::fprintf(log,
                     "vexo-sim: gdb: refused a connection from uid %u: only uid %u, who started the tool, is served "
                     "(--gdb-allow-any-user serves anyone)\n",
                     *uid, mine);
      break;
    case Door::kUnknownUser:
      if (log) std::fprintf(log, "vexo-sim: gdb: refused a connection whose user cannot be told: %s\n", why.c_str());
      break;
  }
  if (log) std::fflush(log);
  return false;
}

}  // namespace

bool GdbServer::accept(std::string& error, std::FILE* log) {
  error.clear();
  for (;;) {
    pollfd p[2] = {{listen_fd_, POLLIN, 0}, {stop_fd_, POLLIN, 0}};
    const int r = ::poll(p, stop_fd_ >= 0 ? 2 : 1, -1);
    if (r < 0 && errno == EINTR) continue;
    if (r < 0) {
      error = errno_text("gdb: poll");
      return false;
    }
    if (stop_fd_ >= 0 && p[1].revents) return false;
    if (!p[0].revents) continue;
    conn_fd_ = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (conn_fd_ < 0) {
      // Gone again before it was taken, or a signal: look again.
      if (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK || errno == ECONNABORTED) continue;
      error = errno_text("gdb: accept");
      return false;
    }
    if (!path_.empty()) return true;
    if (door_open(conn_fd_, any_user_, log)) break;
    ::close(conn_fd_);
    conn_fd_ = -1;
  }
  // Replies are small and answered one at a time.
  int one = 1;
  ::setsockopt(conn_fd_, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  return true;
}

SessionEnd GdbServer::serve(DebugTarget& target) {
  SocketTransport transport(conn_fd_, stop_fd_);
  RspSession session(target, transport);
  SessionEnd end = session.serve();
  ::close(conn_fd_);
  conn_fd_ = -1;
  return end;
}

}  // namespace vexo::debug
