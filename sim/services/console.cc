#include "sim/services/console.h"

#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "sim/kernel/errno.h"

namespace vexo {

Console::Console(GuestMemory& mem, Stopper& stopper, const ConsoleOptions& o) : mem_(mem), stopper_(stopper), o_(o) {}

// Reads more of the host input into pending_; false at its end.
bool Console::fill_from_host() {
  char buf[4096];
  while (true) {
    const ssize_t n = ::read(o_.input_fd, buf, sizeof buf);
    if (n > 0) {
      pending_.append(buf, static_cast<size_t>(n));
      return true;
    }
    if (n < 0 && errno == EINTR) continue;
    return false;
  }
}

int64_t Console::read(GuestAddr buf, uint64_t count) {
  if (count == 0) return 0;
  if (!mem_.mapped(buf.v, count)) return err::kFault;
  std::string chunk;
  if (o_.input_fd >= 0) {
    // One line per read, as a terminal's line discipline delivers it.
    if (pending_.find('\n') == std::string::npos && !ended_) {
      while (pending_.find('\n') == std::string::npos && pending_.size() < count) {
        if (!fill_from_host()) {
          ended_ = true;
          break;
        }
      }
    }
    size_t take = pending_.find('\n');
    take = take == std::string::npos ? pending_.size() : take + 1;
    if (take > count) take = count;
    chunk = pending_.substr(0, take);
    pending_.erase(0, take);
  } else {
    if (pending_.empty()) {
      if (next_chunk_ >= o_.script.size()) {
        ended_ = true;
      } else {
        const InputChunk& c = o_.script[next_chunk_++];
        if (c.is_result) {
          waited_ = false;
          return c.result;
        }
        pending_ = c.bytes;
        if (pending_.empty()) return 0;
      }
    }
    const size_t take = pending_.size() < count ? pending_.size() : count;
    chunk = pending_.substr(0, take);
    pending_.erase(0, take);
  }
  if (chunk.empty()) {
    // At the end of input the shell's loop reads again at once; a second
    // read with no other call in between is a shell waiting for a line
    // that will never come, and the machine powers off.
    if (ended_ && waited_) {
      stopper_.stop(Stop::kInputEnded);
      return 0;
    }
    waited_ = ended_;
    return 0;
  }
  waited_ = false;
  if (!mem_.write(buf.v, chunk.data(), chunk.size())) return err::kFault;
  return static_cast<int64_t>(chunk.size());
}

void Console::emit(const uint8_t* p, size_t n) {
  if (o_.output_fd < 0) {
    if (o_.capture) out_.append(reinterpret_cast<const char*>(p), n);
    return;
  }
  std::string clear;
  if (o_.terminal && std::memchr(p, 12, n)) {
    // A terminal clears its screen on a form feed; emulate it there only.
    for (size_t i = 0; i < n; ++i) {
      if (p[i] == 12)
        clear += "\x1b[H\x1b[2J";
      else
        clear += static_cast<char>(p[i]);
    }
    p = reinterpret_cast<const uint8_t*>(clear.data());
    n = clear.size();
  }
  while (n) {
    const ssize_t w = ::write(o_.output_fd, p, n);
    if (w < 0 && errno == EINTR) continue;
    if (w <= 0) return;  // console gone: output is lost, as on a real one
    p += w;
    n -= static_cast<size_t>(w);
  }
}

int64_t Console::write(GuestAddr buf, uint64_t count) {
  if (!mem_.mapped(buf.v, count)) return err::kFault;
  buf_.resize(count < 65536 ? count : 65536);
  uint64_t done = 0;
  while (done < count) {
    const size_t n = count - done < buf_.size() ? count - done : buf_.size();
    if (!mem_.read(buf.v + done, buf_.data(), n)) return done ? static_cast<int64_t>(done) : err::kFault;
    emit(buf_.data(), n);
    done += n;
  }
  return static_cast<int64_t>(count);
}

// Snapshots.

Console::State Console::save() const { return {out_, next_chunk_, pending_, ended_, waited_}; }

void Console::restore(const State& s) {
  out_ = s.out;
  next_chunk_ = s.next_chunk;
  pending_ = s.pending;
  ended_ = s.ended;
  waited_ = s.waited;
}

void Console::set_script_rest(std::vector<InputChunk> rest) {
  if (next_chunk_ < o_.script.size()) o_.script.resize(next_chunk_);
  // The chunks before next_chunk_ were read; the rest follow them.
  next_chunk_ = o_.script.size();
  for (InputChunk& c : rest) o_.script.push_back(std::move(c));
}

}  // namespace vexo
