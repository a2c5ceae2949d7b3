// Guest-call fuzzing: any call number with any arguments, straight into the
// model's dispatch, with a mapped scratch region (so that some pointers are
// valid) and the file tree next to a canary file on the host. Every call
// must give a known error or an answer of the form its call promises, the
// model must not crash, and nothing on the host outside the tree may change
// (the canary, the parent's listing, and the tree's own files and links are
// compared after every input).
//
// Input: a sequence of operations. A byte below 0xF0 is a call number
// (modulo 48, so that the numbers that name no call come up too), 0xF0 to
// 0xF7 takes a raw 64-bit number from the next 8 bytes, and each call is
// followed by six argument selectors; 0xF8 and above writes input bytes
// into the scratch region instead (offset, length, bytes).
#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <set>

#include "fuzz/common.h"
#include "sim/base/errno.h"

namespace {

using namespace vexo;
using namespace vexo::fuzz;

constexpr uint64_t kScratch = 0x10000000;
constexpr uint64_t kScratchSize = 64 << 10;
constexpr uint64_t kReadOnly = kScratch + kScratchSize;  // one read-only page
constexpr uint64_t kUnmapped = kReadOnly + GuestMemory::kPageSize;
constexpr int kMaxCalls = 64;
// Anonymous mappings are committed page by page when made, so a mapping
// costs host memory at once; larger ones only repeat what these reach and
// would take the fuzzer past its memory limit.
constexpr uint64_t kMaxMapping = 64 << 20;

uint64_t num(const char* name) { return call_by_name(name)->num; }

// Paths that a guest might aim at the host: escapes by "..", by links that
// point out of the tree on the host, the random devices in many spellings,
// names at the length limits.
std::vector<std::string> paths() {
  std::vector<std::string> p = {"/",
                                ".",
                                "..",
                                "/etc/motd",
                                "etc/motd",
                                "/etc/link",
                                "/etc/escape",
                                "/etc/updir",
                                "/etc/updir/etc/motd",
                                "../../canary",
                                "/../../../canary",
                                "../canary",
                                "/etc/escape/x",
                                "/tmp/new",
                                "/tmp/new/sub",
                                "/etc/updir/tmp/up",
                                "/dev/random",
                                "//dev//urandom/",
                                "/dev/../dev/random",
                                "",
                                "/etc/motd/",
                                "/tmp",
                                "/home/user",
                                "/etc/loop",
                                "/etc/long",
                                "/tmp/../../x",
                                "/proc/self/root",
                                "/etc/bin.dat",
                                "/dev",
                                "/dev/random/x"};
  p.push_back(std::string(255, 'a'));
  p.push_back("/tmp/" + std::string(256, 'b'));
  std::string deep;
  while (deep.size() < 4094) deep += "/.";
  p.push_back(deep.substr(0, 4095));         // the longest path the model reads
  p.push_back(deep.substr(0, 4094) + "/x");  // one byte too long
  return p;
}

struct Layout {
  std::vector<uint64_t> strings;  // guest addresses of the NUL-terminated paths
  std::vector<uint8_t> bytes;     // the scratch region's initial content
};

const Layout& layout() {
  static const Layout l = [] {
    Layout l;
    l.bytes.assign(kScratchSize, 0);
    uint64_t at = kScratchSize / 2;  // the low half is left for records
    for (const std::string& s : paths()) {
      std::memcpy(l.bytes.data() + at, s.c_str(), s.size() + 1);
      l.strings.push_back(kScratch + at);
      at += s.size() + 1;
    }
    return l;
  }();
  return l;
}

constexpr uint64_t kLengths[] = {0,
                                 1,
                                 7,
                                 8,
                                 32,
                                 127,
                                 128,
                                 144,
                                 240,
                                 256,
                                 390,
                                 1024,
                                 4095,
                                 4096,
                                 4097,
                                 65536,
                                 uint64_t{1} << 20,
                                 kMaxMapping,
                                 uint64_t{1} << 31,
                                 uint64_t{1} << 32,
                                 uint64_t{1} << 63,
                                 ~uint64_t{0}};
constexpr uint64_t kEdges[] = {0,
                               kReadOnly,
                               kReadOnly + 4090,
                               kUnmapped,
                               kScratch + kScratchSize - 8,
                               kScratch + kScratchSize - 1,
                               0x1fffffff,
                               0x20000000,
                               Machine::kMmapBase,
                               Machine::kMmapEnd - 4096,
                               0xffffffff,
                               uint64_t{1} << 32,
                               ~uint64_t{0} - 7};
// Open flags and modes in the guest's (AArch64 generic) numbering.
constexpr uint64_t kFlags[] = {0,      1,       2,         3,     0x22,  0100,   0101,  01000,
                               040000, 0100000, 020200000, 0x100, 0x800, 0x1000, 0x1ED, 0xfee1dead};

uint64_t argument(Bytes& b) {
  const Layout& l = layout();
  switch (b.u8() % 10) {
    case 0:
      return static_cast<uint64_t>(static_cast<int64_t>(static_cast<int8_t>(b.u8())));
    case 1:
      return kScratch + b.u16() % kScratchSize;
    case 2:
      return l.strings[b.u8() % l.strings.size()];
    case 3:
      return b.u64();
    case 4:
      return static_cast<uint64_t>(int64_t{-100});
    case 5:
      return b.u8() % 40;
    case 6:
      return kEdges[b.u8() % std::size(kEdges)];
    case 7:
      return kLengths[b.u8() % std::size(kLengths)];
    case 8:
      return kFlags[b.u8() % std::size(kFlags)];
    default:
      return 0;
  }
}

const std::set<int64_t> kKnownErrors = {err::kPerm,  err::kNoEnt,  err::kSrch,   err::kIntr,  err::kAgain,
                                        err::kBusy,  err::kNoMem,  err::kAccess, err::kFault, err::kExist,
                                        err::kNoDev, err::kNotDir, err::kIsDir,  err::kInval, err::kMFile,
                                        err::kNoCpu, err::kSPipe,  err::kRoFs,   err::kRange, err::kNameTooLong,
                                        err::kNoSys, err::kLoop,   err::kXDev,   err::kBadF,  err::kIo};

const uint64_t kRead = num("read"), kWrite = num("write"), kOpenat = num("openat"), kGetdents = num("getdents64"),
               kGetcwd = num("getcwd"), kMmap = num("mmap"), kDetRead = num("det_read"), kLseek = num("lseek");
const std::set<uint64_t> kZeroOnSuccess = {num("close"),        num("newfstatat"), num("chdir"),  num("mkdirat"),
                                           num("munmap"),       num("mprotect"),   num("uname"),  num("clock_gettime"),
                                           num("mem_prefault"), num("mem_pin"),    num("setuid"), num("setgid")};

// Empty when `ret` is an answer that call `c` may give.
std::string judge(Machine& m, const Call& c, int64_t ret) {
  const CallInfo* info = call_info(c.num);
  if (!info) return ret == err::kNoSys ? "" : "a number that names no call did not give -38";
  if (ret < 0) return kKnownErrors.count(ret) ? "" : "an error number the kernel does not have";
  const uint64_t r = static_cast<uint64_t>(ret);
  if (kZeroOnSuccess.count(c.num)) return r == 0 ? "" : "a success other than 0";
  if (c.num == kRead) return r <= c.x[2] && r <= FileTree::kMaxIo ? "" : "read more than asked";
  if (c.num == kWrite || c.num == kGetdents) return r <= c.x[2] ? "" : "a count above the one asked";
  if (c.num == kOpenat) return r >= 3 && r < FileTree::kMaxFds ? "" : "a descriptor out of the table";
  if (c.num == kDetRead) return r <= c.u32(1) ? "" : "more records than the capacity";
  if (c.num == kMmap) {
    if (r % GuestMemory::kPageSize || r < Machine::kMmapBase || r >= Machine::kMmapEnd)
      return "a mapping outside the mapping area";
    return m.mem().mapped(r, c.x[1]) ? "" : "a mapping that is not mapped";
  }
  if (c.num == kGetcwd) {
    // The length of the path with its NUL, which is stored there.
    if (r < 2 || r > c.x[1]) return "a directory length out of range";
    // A write-only buffer takes the path but cannot be read back here.
    bool readable = true;
    for (uint64_t a = GuestMemory::page_down(c.x[0]); a < c.x[0] + static_cast<uint64_t>(r);
         a += GuestMemory::kPageSize)
      if (!(m.mem().prot_at(a) & GuestMemory::kProtRead)) readable = false;
    if (!readable) return "";
    std::string path(r, '?');
    if (!m.mem().read(c.x[0], path.data(), r) || path[0] != '/' || path.back() != '\0' || path.find('\0') != r - 1)
      return "a directory that is not one NUL-terminated absolute path";
  }
  return {};
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static FuzzTree tree;
  // VEXO_FUZZ_VERBOSE=1 lists every call of an input (to read a crash).
  static const bool verbose = getenv("VEXO_FUZZ_VERBOSE") != nullptr;

  Options o;
  o.quiet = true;
  o.console.capture = false;
  o.console.script = {InputChunk::data("ls\n"), InputChunk::ret(-4), InputChunk::data(std::string(300, 'x'))};
  o.files.root = tree.root();
  {
    Machine m(o);
    const Layout& l = layout();
    if (!m.mem().map(kScratch, kScratchSize, GuestMemory::kProtRead | GuestMemory::kProtWrite) ||
        !m.mem().map(kReadOnly, GuestMemory::kPageSize, GuestMemory::kProtRead) ||
        !m.mem().write(kScratch, l.bytes.data(), l.bytes.size()))
      fail("cannot lay out the scratch region");
    Bytes b(data, size);
    for (int calls = 0; !b.empty() && calls < kMaxCalls;) {
      const uint8_t op = b.u8();
      if (op >= 0xF8) {
        const uint64_t at = b.u16() % kScratchSize;
        const std::string d = b.take(std::min<uint64_t>(b.u8(), kScratchSize - at));
        m.mem().write(kScratch + at, d.data(), d.size());
        continue;
      }
      Call c;
      c.num = op < 0xF0 ? op % 48 : b.u64();
      for (uint64_t& x : c.x) x = argument(b);
      c.pc = 0x20000000;
      if (c.num == kMmap) c.x[1] = std::min(c.x[1], kMaxMapping);
      const int64_t ret = m.syscall(c);
      ++calls;
      const std::string why = judge(m, c, ret);
      if (verbose || !why.empty()) {
        const CallInfo* info = call_info(c.num);
        char line[240];
        std::snprintf(line, sizeof line, "%s%s(%#llx, %#llx, %#llx, %#llx, %#llx, %#llx) = %lld",
                      info ? info->name : "call ", info ? "" : std::to_string(c.num).c_str(),
                      static_cast<unsigned long long>(c.x[0]), static_cast<unsigned long long>(c.x[1]),
                      static_cast<unsigned long long>(c.x[2]), static_cast<unsigned long long>(c.x[3]),
                      static_cast<unsigned long long>(c.x[4]), static_cast<unsigned long long>(c.x[5]),
                      static_cast<long long>(ret));
        if (!why.empty()) fail(std::string(line) + ": " + why);
        std::fprintf(stderr, "%s\n", line);
      }
    }
  }
  if (std::string d = tree.restore(); !d.empty()) fail("host tree changed:" + d);
  if (std::string fds = descriptors_into(tree.parent()); !fds.empty()) fail("descriptors left open:" + fds);
  return 0;
}
