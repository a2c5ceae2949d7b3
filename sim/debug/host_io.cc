/*
 * Answers a debugger's file requests with the guest's virtual files; names are only compared with
 * fixed paths here. handle() picks the operation, and each operation parses its own arguments and
 * returns the whole reply, "F" with a result or "F-1," with an error. Names pass check_name() and
 * then lookup(). open() stores a text in a slot of files_, and the slot's index is the descriptor
 * that file() resolves for pread, fstat and close.
 */
#include "sim/debug/host_io.h"

#include <algorithm>
#include <cstdint>

#include "sim/debug/rsp.h"

namespace vexo::debug {
namespace {

// Splits "a,b,c" into exactly `n` fields; false on any other count.
template <size_t N>
bool fields(std::string_view s, std::array<std::string_view, N>& out) {
  for (size_t i = 0; i < N; ++i) {
    size_t comma = s.find(',');
    // A comma must be missing in the last field and only there: for N = 3, "a,b" fails at the
    // second field and "a,b,c,d" at the third. Empty fields pass.
    if ((comma == std::string_view::npos) != (i + 1 == N)) return false;
    out[i] = s.substr(0, comma);
    s = comma == std::string_view::npos ? std::string_view{} : s.substr(comma + 1);
  }
  return true;
}

std::string error(int e) { return "F-1," + hex_number(static_cast<unsigned>(e)); }

// Well-formed UTF-8: no overlong forms, no surrogates, nothing past U+10FFFF.
bool utf8(std::string_view s) {
  for (size_t i = 0; i < s.size();) {
    const auto c = static_cast<uint8_t>(s[i]);
    size_t n;
    uint32_t cp;
    if (c < 0x80) {
      ++i;
      continue;
    } else if ((c & 0xe0) == 0xc0) {
      n = 1, cp = c & 0x1f;
    } else if ((c & 0xf0) == 0xe0) {
      n = 2, cp = c & 0x0f;
    } else if ((c & 0xf8) == 0xf0) {
      n = 3, cp = c & 0x07;
    } else {
      return false;
    }
    // The n continuation bytes must lie inside s, or s[i + k] below would read past its end.
    if (s.size() - i <= n) return false;
    for (size_t k = 1; k <= n; ++k) {
      const auto b = static_cast<uint8_t>(s[i + k]);
      if ((b & 0xc0) != 0x80) return false;
      cp = cp << 6 | (b & 0x3f);
    }
    // The smallest code point for each count of continuation bytes. C0 AF decodes to 0x2F, a '/',
    // but is below 0x80 and so refused as overlong.
    static constexpr uint32_t kMin[] = {0, 0x80, 0x800, 0x10000};
    if (cp < kMin[n] || cp > 0x10ffff || (cp >= 0xd800 && cp <= 0xdfff)) return false;
    i += n + 1;
  }
  return true;
}

void put_be(std::string& s, uint64_t v, int bytes) {
  for (int i = bytes - 1; i >= 0; --i) s += static_cast<char>(v >> (8 * i));
}

}  // namespace

int HostIo::check_name(std::string_view hex, std::string& name) const {
  // Two hex digits make a byte, so the length is bounded before anything is decoded.
  if (hex.size() > 2 * kMaxName) return kNameTooLong;
  if (!from_hex(hex, name)) return kInval;
  if (name.find('\0') != std::string::npos || !utf8(name)) return kInval;
  if (name.empty() || name[0] != '/') return kAccess;
  // Every component is a plain name: nothing that climbs, stays or is empty.
  for (size_t at = 1;;) {
    const size_t slash = name.find('/', at);
    // Without a further slash the length is huge and substr stops at the end. A trailing slash, or
    // "/" alone, leaves an empty part and is refused.
    const std::string_view part = std::string_view(name).substr(at, slash - at);
    if (part.empty() || part == "." || part == "..") return kAccess;
    if (slash == std::string::npos) break;
    at = slash + 1;
  }
  return 0;
}

HostIo::Node HostIo::lookup(const std::string& name) const {
  // The closing slash keeps pid 1 from matching "/proc/12/maps".
  const std::string dir = "/proc/" + std::to_string(view_.pid()) + "/";
  if (name.compare(0, dir.size(), dir) != 0) return Node::kNone;
  const std::string_view leaf = std::string_view(name).substr(dir.size());
  if (leaf == "maps") return Node::kMaps;
  if (leaf == "cmdline") return Node::kCmdline;
  if (leaf == "exe") return Node::kExe;
  if (leaf == "cwd") return Node::kCwd;
  return Node::kNone;
}

std::string HostIo::handle(std::string_view args) {
  const size_t colon = args.find(':');
  // An empty reply tells GDB that the request is not supported.
  if (colon == std::string_view::npos) return {};
  const std::string_view op = args.substr(0, colon), rest = args.substr(colon + 1);
  if (op == "open") return open(rest);
  if (op == "close") return close(rest);
  if (op == "pread") return pread(rest);
  if (op == "pwrite") return error(kBadF);
  if (op == "fstat") return fstat(rest);
  if (op == "unlink") return error(kRoFs);
  if (op == "readlink") return readlink(rest);
  if (op == "setfs") return setfs(rest);
  return {};
}

std::string HostIo::open(std::string_view args) {
  std::array<std::string_view, 3> f;
  uint64_t flags, mode;
  if (!fields(args, f) || !parse_hex(f[1], flags) || !parse_hex(f[2], mode)) return error(kInval);
  std::string name;
  if (int e = check_name(f[0], name)) return error(e);
  // Any flag at all asks to write, create, truncate or append.
  if (flags != 0) return error(kRoFs);
  const Node node = lookup(name);
  if (node == Node::kExe || node == Node::kCwd) return error(kAccess);
  if (node == Node::kNone) return error(kNoEnt);
  // A slot without text is free; the lowest one is taken.
  auto slot = std::find_if(files_.begin(), files_.end(), [](const Open& o) { return !o.text; });
  if (slot == files_.end()) return error(kMFile);
  const uint64_t generation = view_.generation();
  // Descriptors opened on one node in the same generation share one text. A later generation gets
  // a new text, while older descriptors keep reading theirs unchanged.
  auto same = std::find_if(files_.begin(), files_.end(),
                           [&](const Open& o) { return o.text && o.node == node && o.generation == generation; });
  *slot = {node, generation,
           same != files_.end()
               ? same->text
               : std::make_shared<const std::string>(node == Node::kMaps ? view_.maps() : view_.cmdline())};
  return "F" + hex_number(static_cast<uint64_t>(slot - files_.begin()));
}

const std::string* HostIo::file(std::string_view fd) const {
  uint64_t n;
  if (!parse_hex(fd, n) || n >= kMaxOpen || !files_[n].text) return nullptr;
  return files_[n].text.get();
}

std::string HostIo::close(std::string_view args) {
  if (!file(args)) return error(kBadF);
  uint64_t n;
  // file() has already parsed and bounded this number, so the result needs no check.
  parse_hex(args, n);
  files_[n] = {};
  return "F0";
}

std::string HostIo::pread(std::string_view args) {
  std::array<std::string_view, 3> f;
  uint64_t count, offset;
  if (!fields(args, f) || !parse_hex(f[1], count) || !parse_hex(f[2], offset)) return error(kInval);
  const std::string* data = file(f[0]);
  if (!data) return error(kBadF);
  // Zero bytes mean end of file; returning here also keeps the subtraction below from wrapping.
  if (offset >= data->size()) return "F0;";
  // Escaping may double every byte; the count and ';' take the rest.
  count = std::min<uint64_t>({count, data->size() - offset, (reply_max_ - 24) / 2});
  // The count is of bytes before escaping. With reply_max_ at 1024 at most 500 go out, 1000 when
  // all are escaped; the debugger asks again for the rest.
  return "F" + hex_number(count) + ";" + escape_binary(std::string_view(*data).substr(offset, count));
}

std::string HostIo::fstat(std::string_view args) {
  const std::string* data = file(args);
  if (!data) return error(kBadF);
  // GDB's struct stat: big-endian, 64 bytes. A read-only regular file.
  std::string st;
  // The order and widths are the layout: seven fields of 4 bytes, three of 8 and three of 4 make
  // 64.
  put_be(st, 0, 4);        // st_dev
  put_be(st, 0, 4);        // st_ino
  put_be(st, 0100444, 4);  // st_mode
  put_be(st, 1, 4);        // st_nlink
  put_be(st, 0, 4);        // st_uid
  put_be(st, 0, 4);        // st_gid
  put_be(st, 0, 4);        // st_rdev
  put_be(st, data->size(), 8);
  put_be(st, 4096, 8);                           // st_blksize
  // Rounded up to 512-byte blocks: 513 bytes count as 2.
  put_be(st, (data->size() + 511) / 512, 8);     // st_blocks
  for (int i = 0; i < 3; ++i) put_be(st, 0, 4);  // the three times
  return "F" + hex_number(st.size()) + ";" + escape_binary(st);
}

std::string HostIo::readlink(std::string_view args) {
  std::string name;
  if (int e = check_name(args, name)) return error(e);
  const Node node = lookup(name);
  if (node == Node::kNone) return error(kNoEnt);
  if (node != Node::kExe && node != Node::kCwd) return error(kInval);
  std::string target = node == Node::kExe ? view_.exec_file() : view_.cwd();
  // A link target has no offset to continue from, so one that might not fit when fully escaped is
  // refused, not cut.
  if (2 * target.size() + 24 > reply_max_) return error(kNameTooLong);
  return "F" + hex_number(target.size()) + ";" + escape_binary(target);
}

std::string HostIo::setfs(std::string_view args) {
  uint64_t pid;
  if (!parse_hex(args, pid)) return error(kInval);
  // 0 is the stub's own namespace, which is the guest's virtual files too.
  return pid == 0 || pid == view_.pid() ? "F0" : error(kPerm);
}

}  // namespace vexo::debug
