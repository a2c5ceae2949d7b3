#include "bench/rsp_client.h"

#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "bench/figure.h"
#include "bench/process.h"
#include "sim/debug/rsp.h"

namespace vexo::bench {

namespace {

// A stub that refuses the same packet this often is not going to take it.
constexpr int kMaxRetries = 8;

}  // namespace

RspClient::~RspClient() { close(); }

void RspClient::close() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
}

bool RspClient::connect_unix(const std::string& path, double timeout_s, std::string& why) {
  close();
  sockaddr_un a{};
  a.sun_family = AF_UNIX;
  if (path.size() >= sizeof a.sun_path) {
    why = "socket path too long: " + path;
    return false;
  }
  std::memcpy(a.sun_path, path.c_str(), path.size() + 1);
  const double end = now_s() + timeout_s;
  while (true) {
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) {
      why = std::string("socket: ") + std::strerror(errno);
      return false;
    }
    if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0) {
      fd_ = fd;
      framer_ = {};
      return true;
    }
    const int e = errno;
    ::close(fd);
    // Not there yet, or there and not yet listening: the tool is starting.
    if ((e != ENOENT && e != ECONNREFUSED && e != EINTR) || now_s() > end || interrupted()) {
      why = "cannot connect to " + path + ": " + std::strerror(e);
      return false;
    }
    const timespec pause{0, 200'000};
    nanosleep(&pause, nullptr);
  }
}

bool RspClient::send_raw(std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t n = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (n < 0 && retry_call()) continue;
    if (n <= 0) return false;
    bytes.remove_prefix(static_cast<size_t>(n));
  }
  return true;
}

std::optional<std::string> RspClient::request(std::string_view payload, double timeout_s, std::string& why) {
  if (fd_ < 0) {
    why = "not connected";
    return std::nullopt;
  }
  const std::string packet = debug::frame(payload);
  if (!send_raw(packet)) {
    why = "the stub closed the connection";
    return std::nullopt;
  }
  const double end = now_s() + timeout_s;
  int naks = 0, bad = 0;
  uint8_t buf[4096];
  while (true) {
    const double left = end - now_s();
    if (left <= 0) {
      why = "no reply to " + std::string(payload.substr(0, 32)) + " within " + number(timeout_s) + " s";
      return std::nullopt;
    }
    pollfd p{fd_, POLLIN, 0};
    const int r = ::poll(&p, 1, static_cast<int>(left * 1000) + 1);
    if (r < 0 && retry_call()) continue;
    if (r <= 0) continue;
    const ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
    if (n < 0 && retry_call()) continue;
    if (n <= 0) {
      why = "the stub closed the connection before replying to " + std::string(payload.substr(0, 32));
      return std::nullopt;
    }
    // One request, one reply: the stub sends nothing after it until the
    // next packet, so bytes past the reply are not expected and not kept.
    for (ssize_t i = 0; i < n; ++i) {
      std::optional<debug::Framer::Event> e = framer_.push(buf[i]);
      if (!e) continue;
      using Kind = debug::Framer::Event::Kind;
      switch (e->kind) {
        case Kind::kPacket:
          // After its last reply (to D, or an exit's W) the stub may have
          // closed already: the ack is then for nobody, and the reply stands.
          send_raw("+");
          return std::move(e->payload);
        case Kind::kNak:
          if (++naks > kMaxRetries || !send_raw(packet)) {
            why = "the stub refused " + std::string(payload.substr(0, 32)) + " " + std::to_string(naks) + " times";
            return std::nullopt;
          }
          break;
        case Kind::kBadChecksum:
        case Kind::kOverlong:
          if (++bad > kMaxRetries || !send_raw("-")) {
            why = "the stub's reply to " + std::string(payload.substr(0, 32)) + " was broken " + std::to_string(bad) +
                  " times";
            return std::nullopt;
          }
          break;
        case Kind::kAck:
        case Kind::kInterrupt:
          break;
      }
    }
  }
}

std::optional<uint64_t> stop_reply_pc(std::string_view reply) {
  if (reply.size() < 3 || reply[0] != 'T') return std::nullopt;
  // The pairs after the signal number, each "name:value;".
  size_t at = 3;
  while (at < reply.size()) {
    const size_t semi = reply.find(';', at);
    const std::string_view pair = reply.substr(at, semi == std::string_view::npos ? std::string_view::npos : semi - at);
    if (pair.substr(0, 3) == "20:") {
      std::string bytes;
      if (pair.size() != 3 + 16 || !debug::from_hex(pair.substr(3), bytes)) return std::nullopt;
      uint64_t pc = 0;
      for (size_t i = 0; i < 8; ++i) pc |= uint64_t{static_cast<uint8_t>(bytes[i])} << (8 * i);
      return pc;
    }
    if (semi == std::string_view::npos) break;
    at = semi + 1;
  }
  return std::nullopt;
}

}  // namespace vexo::bench
