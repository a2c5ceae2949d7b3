#include "sim/services/console.h"

#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "sim/base/errno.h"

namespace vexo {

Console::Console(GuestMemory& mem, Stopper& stopper, const ConsoleOptions& o) : mem_(mem), stopper_(stopper), o_(o) {}

bool Console::woken() const {
  if (o_.wake_fd < 0) return false;
  pollfd p{o_.wake_fd, POLLIN, 0};
  return ::poll(&p, 1, 0) > 0 && (p.revents & POLLIN);
}

// Reads more of the host input into state_.pending. The wait is a poll on the
// input and the wake descriptor, so that a signal ends it.
Console::Fill Console::fill_from_host() {
  char buf[4096];
  while (true) {
    pollfd p[2] = {{o_.input_fd, POLLIN, 0}, {o_.wake_fd, POLLIN, 0}};
    const int r = ::poll(p, o_.wake_fd >= 0 ? 2 : 1, -1);
    if (r < 0 && errno != EINTR) return Fill::kEnd;
    if (woken()) {
      stopper_.stop(Stop::kInterrupted);
      return Fill::kWoken;
    }
    if (r <= 0) continue;
    const ssize_t n = ::read(o_.input_fd, buf, sizeof buf);
    if (n > 0) {
      state_.pending.append(buf, static_cast<size_t>(n));
      return Fill::kData;
    }
    if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
    return Fill::kEnd;
  }
}

// One read of descriptor 0 from the host: the chunk to deliver, or a
// result when it delivers nothing.
int64_t Console::read_host(uint64_t count, std::string& chunk) {
  if (o_.input_terminal) {
    // A terminal's line discipline hands over a line, or what was typed
    // before Ctrl-D; Ctrl-D on its own is a read of 0, once. The shell's
    // loop reads again at once after a 0: a second such read with no other
    // call in between is a Ctrl-D at an empty prompt, and powers off.
    if (state_.pending.empty()) {
      if (state_.waited) {
        stopper_.stop(Stop::kInputEnded);
        return 0;
      }
      switch (fill_from_host()) {
        case Fill::kData:
          break;
        case Fill::kEnd:
          state_.waited = true;
          return 0;
        case Fill::kWoken:
          return err::kIntr;
      }
    }
  } else if (state_.pending.find('\n') == std::string::npos && !state_.ended) {
    // One line per read, as a terminal's line discipline delivers it.
    while (state_.pending.find('\n') == std::string::npos && state_.pending.size() < count) {
      const Fill f = fill_from_host();
      if (f == Fill::kWoken) return err::kIntr;
      if (f == Fill::kEnd) {
        state_.ended = true;
        break;
      }
    }
  }
  size_t take = state_.pending.find('\n');
  take = take == std::string::npos ? state_.pending.size() : take + 1;
  if (take > count) take = count;
  chunk = state_.pending.substr(0, take);
  state_.pending.erase(0, take);
  return 0;
}

int64_t Console::read(GuestAddr buf, uint64_t count) {
  if (count == 0) return 0;
  if (int e = mem_.check_mapped(buf, count)) return e;
  // What the guest wrote before it waits is on the host's screen first.
  if (!flush()) return err::kIo;
  std::string chunk;
  if (o_.input_fd >= 0) {
    if (int64_t r = read_host(count, chunk); r < 0 || (o_.input_terminal && chunk.empty())) return r;
  } else {
    if (state_.pending.empty()) {
      if (state_.next_chunk >= o_.script.size()) {
        state_.ended = true;
      } else {
        const InputChunk& c = o_.script[state_.next_chunk++];
        if (c.is_result) {
          state_.waited = false;
          return c.result;
        }
        state_.pending = c.bytes;
        if (state_.pending.empty()) return 0;
      }
    }
    const size_t take = state_.pending.size() < count ? state_.pending.size() : count;
    if (take > 0) {
      // Straight from the script's chunk, with no copy of its own.
      state_.waited = false;
      const int e = mem_.copy_out(buf, state_.pending.data(), take);
      state_.pending.erase(0, take);
      return e ? e : static_cast<int64_t>(take);
    }
  }
  if (chunk.empty()) {
    // At the end of input the shell's loop reads again at once; a second
    // read with no other call in between is a shell waiting for a line
    // that will never come, and the machine powers off.
    if (state_.ended && state_.waited) {
      stopper_.stop(Stop::kInputEnded);
      return 0;
    }
    state_.waited = state_.ended;
    return 0;
  }
  state_.waited = false;
  if (int e = mem_.copy_out(buf, chunk.data(), chunk.size())) return e;
  return static_cast<int64_t>(chunk.size());
}

// Writes all of [p, p+n) to standard output; false (and the run stopped)
// when the host refuses it. A write that waits for room gives up when the
// run is woken.
bool Console::write_all(const char* p, size_t n) {
  if (!failure_.empty()) return false;
  while (n) {
    const ssize_t w = ::write(o_.output_fd, p, n);
    if (w > 0) {
      // A signal cuts a waiting write short once some bytes are in.
      p += w;
      n -= static_cast<size_t>(w);
      if (n && woken()) {
        stopper_.stop(Stop::kInterrupted);
        return false;
      }
      continue;
    }
    if (w < 0 && (errno == EINTR || errno == EAGAIN)) {
      if (woken()) {
        stopper_.stop(Stop::kInterrupted);
        return false;
      }
      if (errno == EAGAIN) {
        pollfd pf{o_.output_fd, POLLOUT, 0};
        (void)::poll(&pf, 1, -1);
      }
      continue;
    }
    failure_ = std::string("standard output: ") + (w < 0 ? std::strerror(errno) : "nothing written");
    stopper_.stop_with(Stop::kOutputFailed, failure_);
    return false;
  }
  return true;
}

bool Console::flush() {
  if (!failure_.empty()) return false;
  if (held_.empty()) return true;
  const bool ok = write_all(held_.data(), held_.size());
  held_.clear();
  return ok && failure_.empty();
}

void Console::finish_line() {
  if (o_.output_fd < 0 || !o_.terminal || at_line_start_ || !failure_.empty()) return;
  if (write_all("\n", 1)) at_line_start_ = true;
}

void Console::emit(const uint8_t* p, size_t n) {
  if (n == 0) return;
  if (o_.output_fd < 0) {
    if (o_.capture) state_.out.append(reinterpret_cast<const char*>(p), n);
    return;
  }
  at_line_start_ = p[n - 1] == '\n';
  if (!o_.terminal) {
    held_.append(reinterpret_cast<const char*>(p), n);
    if (held_.size() >= kBufferSize) flush();
    return;
  }
  std::string clear;
  if (std::memchr(p, 12, n)) {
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
  write_all(reinterpret_cast<const char*>(p), n);
}

int64_t Console::write(GuestAddr buf, uint64_t count) {
  constexpr uint64_t kPiece = 65536;
  if (o_.output_fd < 0 && o_.capture && count > 0 && count <= kPiece) {
    // Captured in one piece: the copy's own check is the whole check (a
    // range not wholly mapped and readable faults, and nothing is kept).
    const size_t at = state_.out.size();
    state_.out.resize(at + count);
    if (int e = mem_.copy_in(buf, state_.out.data() + at, count)) {
      state_.out.resize(at);
      return e;
    }
    return static_cast<int64_t>(count);
  }
  if (int e = mem_.check_mapped(buf, count)) return e;
  if (!failure_.empty()) return err::kIo;
  if (o_.output_fd < 0 && o_.capture) {
    // Captured: copied from the guest straight onto the output, a piece at
    // a time, the piece that faults taken back.
    uint64_t done = 0;
    while (done < count) {
      const size_t n = count - done < kPiece ? count - done : kPiece;
      const size_t at = state_.out.size();
      state_.out.resize(at + n);
      if (int e = mem_.copy_in(buf + done, state_.out.data() + at, n)) {
        state_.out.resize(at);
        return done ? static_cast<int64_t>(done) : e;
      }
      done += n;
    }
    return static_cast<int64_t>(count);
  }
  buf_.resize(count < kPiece ? count : kPiece);
  uint64_t done = 0;
  while (done < count) {
    const size_t n = count - done < buf_.size() ? count - done : buf_.size();
    // Bytes already written stand: the call reports them, not the fault.
    if (int e = mem_.copy_in(buf + done, buf_.data(), n)) return done ? static_cast<int64_t>(done) : e;
    emit(buf_.data(), n);
    if (!failure_.empty()) return err::kIo;
    done += n;
  }
  return static_cast<int64_t>(count);
}

void Console::set_script_rest(std::vector<InputChunk> rest) {
  if (state_.next_chunk < o_.script.size()) o_.script.resize(state_.next_chunk);
  // The chunks before state_.next_chunk were read; the rest follow them.
  state_.next_chunk = o_.script.size();
  for (InputChunk& c : rest) o_.script.push_back(std::move(c));
}

}  // namespace vexo
