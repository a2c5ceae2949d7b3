/*
 * Reads an AArch64 executable from disk and decides whether its one loadable segment can be
 * started. read_elf_file copies a prefix of the file long enough for what the headers name, so an
 * offset in the image equals the offset in the file. It refuses only for host errors, the kind of
 * file and size; a cut or foreign image comes back as success and is left to check_elf. check_elf
 * judges that image and fills an ElfSegment, whose flags segment_prot turns into guest page
 * protection. elf_symbol searches an image with bounds checks of its own.
 */
#include "sim/kernel/elf.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "sim/base/guest_memory.h"

namespace vexo {
namespace {

// Copies a T out of the image, or returns false and leaves `out` as it was when the value would
// pass the end. Testing `off` first keeps the subtraction from wrapping: in a 64-byte image at
// `off` 60, an 8-byte T is refused because 8 > 4. memcpy serves because file offsets need not be
// aligned for T.
template <class T>
bool get(const std::vector<uint8_t>& img, uint64_t off, T& out) {
  if (off > img.size() || sizeof(T) > img.size() - off) return false;
  std::memcpy(&out, img.data() + off, sizeof(T));
  return true;
}

constexpr uint32_t kPtLoad = 1, kPtDynamic = 2, kPtInterp = 3;
constexpr uint32_t kShtSymtab = 2, kShtStrtab = 3, kShtRela = 4, kShtRel = 9, kShtDynamic = 6;

}  // namespace

// `seg` is filled while checks are still to come, so its contents count only when the returned
// string is empty.
std::string check_elf(const std::vector<uint8_t>& img, ElfSegment& seg) {
  if (img.size() < 4 || std::memcmp(img.data(),
                                    "\x7f"
                                    "ELF",
                                    4) != 0)
    return "not an ELF file";
  // Past this test the fixed header fields are read without looking at get's result: the last of
  // them, shnum, ends at byte 62.
  if (img.size() < 64) return "truncated ELF header";
  if (img[4] != 2) return "not a 64-bit ELF (class " + std::to_string(img[4]) + ")";
  if (img[5] != 1) return "not little-endian";
  if (img[6] != 1) return "ELF identification version " + std::to_string(img[6]) + " (want 1)";
  if (img[7] != 0) return "OS ABI " + std::to_string(img[7]) + " (want 0, System V)";
  uint16_t type = 0, machine = 0, phentsize = 0, phnum = 0, shentsize = 0, shnum = 0;
  uint32_t version = 0;
  uint64_t entry = 0, phoff = 0, shoff = 0;
  get(img, 16, type);
  get(img, 20, version);
  get(img, 18, machine);
  get(img, 24, entry);
  get(img, 32, phoff);
  get(img, 40, shoff);
  get(img, 54, phentsize);
  get(img, 56, phnum);
  get(img, 58, shentsize);
  get(img, 60, shnum);
  if (machine != 183) return "not an AArch64 ELF (machine " + std::to_string(machine) + ")";
  if (type != 2) return "not an executable (ELF type " + std::to_string(type) + ", want ET_EXEC)";
  if (version != 1) return "ELF version " + std::to_string(version) + " (want 1)";
  if (phnum == 0) return "no program headers";
  if (phentsize != 56) return "program header entry size " + std::to_string(phentsize) + " (want 56)";
  // The table's size is compared with the bytes left after phoff, so a huge phoff cannot wrap a
  // sum. Once this passes, the reads in the loop below stay inside the image.
  if (phoff > img.size() || uint64_t{phnum} * 56 > img.size() - phoff) return "truncated program headers";
  int loads = 0;
  for (uint16_t i = 0; i < phnum; ++i) {
    const uint64_t ph = phoff + uint64_t{i} * 56;
    uint32_t ptype = 0;
    get(img, ph, ptype);
    if (ptype == kPtInterp) return "has an interpreter (dynamically linked)";
    if (ptype == kPtDynamic) return "has a dynamic section";
    if (ptype != kPtLoad) continue;
    // A second loadable segment overwrites the fields of the first. The count test after the loop
    // refuses such a file, so an accepted one has its only segment here.
    ++loads;
    get(img, ph + 4, seg.flags);
    get(img, ph + 8, seg.offset);
    get(img, ph + 16, seg.vaddr);
    get(img, ph + 32, seg.filesz);
    get(img, ph + 40, seg.memsz);
  }
  if (loads != 1) return std::to_string(loads) + " loadable segments (want exactly 1)";
  char hex[64];
  // The message below spells the address out, so it has to change together with kLoadAddress.
  if (seg.vaddr != kLoadAddress) {
    std::snprintf(hex, sizeof hex, "%#llx", static_cast<unsigned long long>(seg.vaddr));
    return std::string("segment at ") + hex + " (want 0x20000000)";
  }
  // A file size below the memory size is normal: the loader copies filesz bytes and the rest of
  // the mapping stays zero. The reverse would copy more than was mapped for the segment.
  if (seg.filesz > seg.memsz) return "segment's file size exceeds its memory size";
  if (seg.memsz == 0 || seg.memsz > kMaxSegment) return "segment size out of range";
  if (seg.offset > img.size() || seg.filesz > img.size() - seg.offset) return "truncated segment";
  if (entry != seg.vaddr) {
    std::snprintf(hex, sizeof hex, "%#llx", static_cast<unsigned long long>(entry));
    return std::string("entry point ") + hex + " is not the segment's first byte";
  }
  seg.entry = entry;
  // A file without section headers is acceptable, so the entry size matters only when shnum is not
  // zero.
  if (shnum != 0 && shentsize != 64) return "section header entry size " + std::to_string(shentsize) + " (want 64)";
  if (shnum != 0 && (shoff > img.size() || uint64_t{shnum} * 64 > img.size() - shoff))
    return "truncated section headers";
  // Relocations left in a static executable would be applied by nobody.
  if (shnum != 0) {
    for (uint16_t i = 0; i < shnum; ++i) {
      uint32_t stype = 0;
      get(img, shoff + uint64_t{i} * 64 + 4, stype);
      if (stype == kShtRela || stype == kShtRel) return "has relocations";
      if (stype == kShtDynamic) return "has a dynamic section";
    }
  }
  return {};
}

// Walks each symbol table in section order and returns the value of the first entry whose name
// matches exactly. A table that leaves the image ends the search with nullopt, the same answer as
// for a name that is not there.
std::optional<uint64_t> elf_symbol(const std::vector<uint8_t>& img, std::string_view name) {
  uint64_t shoff;
  uint16_t shentsize, shnum;
  if (!get(img, 40, shoff) || !get(img, 58, shentsize) || !get(img, 60, shnum) || shentsize != 64) return std::nullopt;
  // The whole section table must lie in the image, so that every field
  // read below is one of the file's.
  if (shoff > img.size() || uint64_t{shnum} * 64 > img.size() - shoff) return std::nullopt;
  auto in_image = [&](uint64_t off, uint64_t size) { return off <= img.size() && size <= img.size() - off; };
  for (uint16_t i = 0; i < shnum; ++i) {
    const uint64_t sh = shoff + uint64_t{i} * 64;
    uint32_t stype = 0, link = 0;
    uint64_t off = 0, size = 0;
    if (!get(img, sh + 4, stype) || stype != kShtSymtab) continue;
    if (!get(img, sh + 24, off) || !get(img, sh + 32, size) || !get(img, sh + 40, link)) return std::nullopt;
    // `link` is the index of the section holding this table's names. Keeping it below shnum puts
    // that section's header inside the table checked above.
    if (link >= shnum || !in_image(off, size)) return std::nullopt;
    uint64_t stroff = 0, strsize = 0;
    const uint64_t str = shoff + uint64_t{link} * 64;
    if (!get(img, str + 24, stroff) || !get(img, str + 32, strsize) || !in_image(stroff, strsize)) return std::nullopt;
    // Entries are 24 bytes and a partial one at the end is ignored: a size of 50 gives entries at
    // 0 and 24, then stops with 2 bytes left. Comparing what remains keeps the arithmetic from
    // wrapping.
    for (uint64_t s = off; size - (s - off) >= 24; s += 24) {
      uint32_t nameoff = 0;
      uint64_t value = 0;
      if (!get(img, s, nameoff) || !get(img, s + 8, value)) return std::nullopt;
      // A bad name offset spoils only this symbol, so the search goes on.
      if (nameoff >= strsize) continue;
      const char* n = reinterpret_cast<const char*>(img.data() + stroff + nameoff);
      // The string table need not end in a NUL, so the length is bounded by the bytes left in it.
      const size_t len = strnlen(n, strsize - nameoff);
      if (std::string_view(n, len) == name) return value;
    }
  }
  return std::nullopt;
}

// The two sets of bits run in opposite order, so the flags cannot be passed through: 6 (read and
// write) becomes 1 | 2 = 3. Bits other than these three are dropped.
uint8_t segment_prot(uint32_t flags) {
  uint8_t p = 0;
  if (flags & 4) p |= GuestMemory::kProtRead;
  if (flags & 2) p |= GuestMemory::kProtWrite;
  if (flags & 1) p |= GuestMemory::kProtExec;
  return p;
}

namespace {

// Reads up to n bytes at `off` into `dst`; the count read (short only at
// the end of the file), or -1 on a host error.
int64_t read_at(int fd, uint64_t off, uint8_t* dst, uint64_t n) {
  uint64_t done = 0;
  while (done < n) {
    // pread takes its offset as an argument and leaves the descriptor's position alone, so callers
    // may read the same parts again in any order. It may also return less than asked, hence the
    // loop.
    const ssize_t got = ::pread(fd, dst + done, n - done, static_cast<off_t>(off + done));
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) return -1;
    if (got == 0) break;
    done += static_cast<uint64_t>(got);
  }
  return static_cast<int64_t>(done);
}

// The file's first n bytes into `out`; false on a host error.
bool read_prefix(int fd, uint64_t n, std::vector<uint8_t>& out) {
  out.resize(n);
  const int64_t got = read_at(fd, 0, out.data(), n);
  if (got < 0) return false;
  // The file may have shrunk since its size was taken; the vector's length then tells how much was
  // really read.
  out.resize(static_cast<size_t>(got));
  return true;
}

// Like get, but a value outside the image reads as zero, which lets extent work on cut headers
// without failing.
template <class T>
T field(const std::vector<uint8_t>& img, uint64_t off) {
  T v{};
  get(img, off, v);
  return v;
}

// How much of a file of `size` bytes the loader needs: the end of the
// furthest of its headers, its segment, its section table and the symbol
// and string tables that names, each counted only as far as the file goes
// (check_elf judges what is cut). `head` holds the ELF header and is
// extended to the program headers. Past kMaxImage nothing more is read.
uint64_t extent(int fd, uint64_t size, std::vector<uint8_t>& head, bool& io_error) {
  uint64_t need = head.size();
  // Raises `need` to the end of a part, clipped to the file. With a size of 1000, a part at 900 of
  // 500 bytes gives 1000, and one starting at 1000 or later adds nothing. Clipping before adding
  // also keeps the sum from overflowing.
  auto include = [&](uint64_t off, uint64_t n) {
    if (off < size) need = std::max(need, off + std::min(n, size - off));
  };
  const uint64_t phoff = field<uint64_t>(head, 32), shoff = field<uint64_t>(head, 40);
  const uint16_t phentsize = field<uint16_t>(head, 54), phnum = field<uint16_t>(head, 56);
  const uint16_t shentsize = field<uint16_t>(head, 58), shnum = field<uint16_t>(head, 60);
  // The program headers cannot be walked with another entry size. check_elf refuses such a file
  // from the header alone, so nothing further is needed.
  if (phentsize != 56) return need;
  include(phoff, uint64_t{phnum} * 56);
  if (need > kMaxImage) return need;
  if (!read_prefix(fd, need, head)) return io_error = true, need;
  for (uint16_t i = 0; i < phnum; ++i) {
    const uint64_t ph = phoff + uint64_t{i} * 56;
    if (ph + 56 > head.size() || field<uint32_t>(head, ph) != 1) continue;
    const uint64_t filesz = field<uint64_t>(head, ph + 32);
    // A larger segment need not be read: its memory size is either smaller than filesz or above
    // kMaxSegment too, and check_elf refuses both.
    if (filesz <= kMaxSegment) include(field<uint64_t>(head, ph + 8), filesz);
  }
  // Stopping when shoff is at or past the end keeps `size - shoff` below from wrapping.
  if (shentsize != 64 || shnum == 0 || shoff >= size) return need;
  include(shoff, uint64_t{shnum} * 64);
  if (need > kMaxImage) return need;
  std::vector<uint8_t> table(std::min<uint64_t>(uint64_t{shnum} * 64, size - shoff));
  const int64_t got = read_at(fd, shoff, table.data(), table.size());
  if (got < 0) return io_error = true, need;
  table.resize(static_cast<size_t>(got));
  for (uint64_t sh = 0; sh + 64 <= table.size(); sh += 64) {
    const uint32_t type = field<uint32_t>(table, sh + 4);
    if (type == kShtSymtab || type == kShtStrtab)
      include(field<uint64_t>(table, sh + 24), field<uint64_t>(table, sh + 32));
  }
  return need;
}

}  // namespace

std::string read_elf_file(const std::string& path, std::vector<uint8_t>& image) {
  image.clear();
  // Not blocking: a FIFO is refused below rather than waited on.
  const int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
  if (fd < 0) return "cannot open: " + std::string(std::strerror(errno));
  // Closes the descriptor on every return. The returned message is built before this destructor
  // runs, so close cannot disturb the errno it reports.
  struct Closer {
    int fd;
    ~Closer() { ::close(fd); }
  } closer{fd};
  struct stat st;
  if (::fstat(fd, &st) != 0) return "cannot open: " + std::string(std::strerror(errno));
  if (S_ISDIR(st.st_mode)) return "is a directory";
  if (!S_ISREG(st.st_mode)) return "not a regular file";
  const uint64_t size = static_cast<uint64_t>(st.st_size);
  if (size > GuestMemory::kLimit)
    return "file of " + std::to_string(size) + " bytes is larger than the guest address space";
  std::vector<uint8_t> head;
  if (!read_prefix(fd, std::min<uint64_t>(64, size), head)) return "cannot read: " + std::string(std::strerror(errno));
  // Not an ELF header, or too short for one: the few bytes read are handed over as they are, and
  // check_elf words the refusal.
  if (head.size() < 64 || std::memcmp(head.data(),
                                      "\x7f"
                                      "ELF",
                                      4) != 0) {
    image = std::move(head);
    return {};
  }
  bool io_error = false;
  const uint64_t need = extent(fd, size, head, io_error);
  if (io_error) return "cannot read: " + std::string(std::strerror(errno));
  if (need > kMaxImage)
    return "its headers name " + std::to_string(need) + " bytes of the file (at most " + std::to_string(kMaxImage) +
           " are read)";
  if (!read_prefix(fd, need, image)) return "cannot read: " + std::string(std::strerror(errno));
  return {};
}

}  // namespace vexo
