/*
 * Opens the socket a debugger connects to and carries its bytes to an RspSession. After
 * parse_listen_address() has checked the text form, the calls go in order: listen(), accept(),
 * serve(). A listen() that fails leaves its descriptor to the destructor. serve() wraps the
 * connection in a SocketTransport, whose gone_ flag latches on a hang-up or error, so that later
 * reads and writes return at once. The listening socket stays open after serve(), and accept() may
 * then be called again.
 */
#include "sim/debug/server.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace vexo::debug {
namespace {

std::string errno_text(const char* what) { return std::string(what) + ": " + std::strerror(errno); }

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

// Blocks until some bytes arrive, perhaps fewer than cap. A result of 0 means the peer is gone, so
// cap must be above 0: recv() answers 0 to an empty request too.
size_t SocketTransport::read(uint8_t* buf, size_t cap) {
  if (gone_) return 0;
  for (;;) {
    ssize_t n = ::recv(fd_, buf, cap, 0);
    if (n > 0) return static_cast<size_t>(n);
    if (n < 0 && errno == EINTR) continue;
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
  while (!gone_ && !bytes.empty()) {
    // MSG_NOSIGNAL turns a closed peer into an error here instead of a SIGPIPE that could end the
    // process. send() may take only part of the bytes; the loop sends the rest.
    ssize_t n = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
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

bool GdbServer::listen(const ListenAddress& address, std::string& error, std::FILE* log) {
  if (address.unix_socket) {
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    if (address.path.size() >= sizeof a.sun_path) {
      error = "gdb: socket path too long: " + address.path;
      return false;
    }
    std::memcpy(a.sun_path, address.path.c_str(), address.path.size() + 1);
    // A socket left by an earlier run is replaced; any other file is not.
    struct stat st;
    // lstat() does not follow links, so a symbolic link to a socket is kept and bind() then fails
    // on it.
    if (::lstat(address.path.c_str(), &st) == 0 && S_ISSOCK(st.st_mode)) ::unlink(address.path.c_str());
    listen_fd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (listen_fd_ < 0) {
      error = errno_text("gdb: socket");
      return false;
    }
    if (::bind(listen_fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
      error = errno_text(("gdb: bind " + address.path).c_str());
      return false;
    }
    path_ = address.path;
  } else {
    listen_fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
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
      error = errno_text(("gdb: bind 127.0.0.1:" + std::to_string(address.port)).c_str());
      return false;
    }
    socklen_t len = sizeof a;
    // For port 0 the kernel picks the number at bind(), so the address is read back to give port_
    // and where() the real one.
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

bool GdbServer::accept(std::string& error) {
  for (;;) {
    // conn_fd_ holds a single connection, so serve() must be done with the last one before the
    // next accept().
    conn_fd_ = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (conn_fd_ >= 0) break;
    if (errno == EINTR) continue;
    error = errno_text("gdb: accept");
    return false;
  }
  if (path_.empty()) {
    // Replies are small and answered one at a time.
    int one = 1;
    ::setsockopt(conn_fd_, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  }
  return true;
}

SessionEnd GdbServer::serve(DebugTarget& target) {
  SocketTransport transport(conn_fd_);
  RspSession session(target, transport);
  SessionEnd end = session.serve();
  ::close(conn_fd_);
  // The transport only borrowed the descriptor. Without the -1 the destructor would close the
  // number again, when it may belong to another file.
  conn_fd_ = -1;
  return end;
}

}  // namespace vexo::debug
