// The loader: the executable form it accepts and each refusal, the initial
// stack, what each segment's flags allow the guest, the header fields it
// checks, the symbol table read only inside the file, and which files
// vexo-sim reads at all (only regular ones, and only the parts they name).
// ctest: per-engine
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>

#include "sim/kernel/elf.h"
#include "tests/elf_image.h"
#include "tests/harness.h"
#include "tests/tool_process.h"

namespace vexo::test {
namespace {

std::vector<uint8_t> with(void (*change)(ElfImage&)) {
  ElfImage e;
  change(e);
  return e.build();
}

TEST(LoaderHeaders, AcceptsTheShellAndAMinimalImage) {
  ElfSegment seg;
  EXPECT_EQ(check_elf(shell_image(), seg), "");
  EXPECT_EQ(seg.vaddr, kLoadAddress);
  EXPECT_EQ(check_elf(ElfImage{}.build(), seg), "");
}

TEST(LoaderHeaders, Refusals) {
  std::vector<uint8_t> truncated = shell_image();
  truncated.resize(200);
  std::vector<uint8_t> tiny(shell_image().begin(), shell_image().begin() + 40);
  const struct {
    const char* name;
    std::vector<uint8_t> image;
    const char* message;
  } cases[] = {
      {"empty", {}, "not an ELF file"},
      {"text", {'#', '!', '/', 'b', 'i', 'n'}, "not an ELF file"},
      {"header cut", tiny, "truncated ELF header"},
      {"32-bit", with([](ElfImage& e) { e.cls = 1; }), "not a 64-bit ELF (class 1)"},
      {"big-endian", with([](ElfImage& e) { e.data = 2; }), "not little-endian"},
      {"x86-64", with([](ElfImage& e) { e.machine = 62; }), "not an AArch64 ELF (machine 62)"},
      {"shared object", with([](ElfImage& e) { e.type = 3; }), "not an executable (ELF type 3, want ET_EXEC)"},
      {"two segments", with([](ElfImage& e) { e.loads.push_back({kLoadAddress + 0x10000}); }),
       "2 loadable segments (want exactly 1)"},
      {"no segment", with([](ElfImage& e) {
         e.loads.clear();
         e.extra_types = {6};
       }),
       "0 loadable segments (want exactly 1)"},
      {"interpreter", with([](ElfImage& e) { e.extra_types = {3}; }), "has an interpreter (dynamically linked)"},
      {"dynamic", with([](ElfImage& e) { e.extra_types = {2}; }), "has a dynamic section"},
      {"wrong address", with([](ElfImage& e) { e.loads[0].vaddr = 0x400000; }),
       "segment at 0x400000 (want 0x20000000)"},
      {"entry inside", with([](ElfImage& e) { e.entry_delta = 4; }),
       "entry point 0x20000004 is not the segment's first byte"},
      {"file size above memory size", with([](ElfImage& e) {
         e.loads[0].filesz = 16;
         e.loads[0].memsz = 8;
       }),
       "segment's file size exceeds its memory size"},
      {"huge segment", with([](ElfImage& e) { e.loads[0].memsz = uint64_t{1} << 40; }), "segment size out of range"},
      {"segment past the end", with([](ElfImage& e) {
         e.loads[0].filesz = 4096;
         e.loads[0].memsz = 4096;
       }),
       "truncated segment"},
      {"shell cut short", truncated, "truncated segment"},
      {"OS ABI Linux", with([](ElfImage& e) { e.osabi = 3; }), "OS ABI 3 (want 0, System V)"},
      {"OS ABI standalone", with([](ElfImage& e) { e.osabi = 255; }), "OS ABI 255 (want 0, System V)"},
      {"e_version 0", with([](ElfImage& e) { e.version = 0; }), "ELF version 0 (want 1)"},
      {"e_version 2", with([](ElfImage& e) { e.version = 2; }), "ELF version 2 (want 1)"},
      {"ident version 0", with([](ElfImage& e) { e.ident_version = 0; }), "ELF identification version 0 (want 1)"},
      {"program headers of 64 bytes", with([](ElfImage& e) { e.phentsize = 64; }),
       "program header entry size 64 (want 56)"},
      {"program headers of 32 bytes", with([](ElfImage& e) { e.phentsize = 32; }),
       "program header entry size 32 (want 56)"},
      {"no program headers", with([](ElfImage& e) { e.loads.clear(); }), "no program headers"},
  };
  for (const auto& c : cases) {
    Machine m(default_options());
    EXPECT_EQ(m.load(c.image), c.message) << c.name;
  }
}

// The entry sees argc at sp, then argv, a null, envp (empty), a null.
TEST(LoaderHeaders, InitialStack) {
  ElfImage e;
  e.code = {0x910003f3, 0xd2800168, 0xd4000001};  // mov x19, sp; mov x8, #11; svc #0
  Options o = default_options();
  o.argv = {"sh", "-x"};
  Machine m(o);
  ASSERT_EQ(m.load(e.build()), "");
  ASSERT_EQ(m.run().stop, Stop::kExit);
  const uint64_t sp = m.reg(19);
  EXPECT_EQ(sp % 16, 0u);
  uint64_t words[5];
  ASSERT_TRUE(m.mem().read(sp, words, sizeof words));
  EXPECT_EQ(words[0], 2u);
  std::string a0, a1;
  EXPECT_EQ(m.mem().read_string(words[1], 64, a0), 0);
  EXPECT_EQ(m.mem().read_string(words[2], 64, a1), 0);
  EXPECT_EQ(a0, "sh");
  EXPECT_EQ(a1, "-x");
  EXPECT_EQ(words[3], 0u);
  EXPECT_EQ(words[4], 0u);
}

// The symbol table is found through the section table; a table cut by the
// end of the file is no table (and the loader refuses such a file).
TEST(LoaderHeaders, SymbolsOnlyFromAWholeSectionTable) {
  ElfImage e;
  e.symbols = {{"start", kLoadAddress}, {"other", 0x1234}};
  const std::vector<uint8_t> whole = e.build();
  EXPECT_EQ(elf_symbol(whole, "other"), 0x1234u);
  EXPECT_EQ(elf_symbol(whole, "start"), kLoadAddress);
  EXPECT_EQ(elf_symbol(whole, "missing"), std::nullopt);
  Machine ok(default_options());
  EXPECT_EQ(ok.load(whole), "");
  EXPECT_EQ(ok.symbol("other"), 0x1234u);
  // Cut inside the symbol table's section header: its type is in the file,
  // its offset, size and link are not; then cut inside the string table's.
  const uint64_t shoff = whole.size() - 3 * 64;
  for (uint64_t keep : {shoff + 64 + 8, shoff + 64 + 30, shoff + 128 + 8, shoff + 128 + 40, whole.size() - 1}) {
    std::vector<uint8_t> cut(whole.begin(), whole.begin() + static_cast<std::ptrdiff_t>(keep));
    EXPECT_EQ(elf_symbol(cut, "other"), std::nullopt) << keep;
    Machine m(default_options());
    EXPECT_EQ(m.load(cut), "truncated section headers") << keep;
  }
  // A symbol table whose own bytes lie past the end of the image.
  std::vector<uint8_t> wild = whole;
  const uint64_t far = uint64_t{1} << 40;
  std::memcpy(&wild[shoff + 64 + 24], &far, 8);
  EXPECT_EQ(elf_symbol(wild, "other"), std::nullopt);
}

// What the guest may do with its own segment follows the segment's flags.
TEST(LoaderFlags, SegmentProtection) {
  // adr x0, .; str x1, [x0]; mov x8, #11 (exit); svc #0
  const std::vector<uint32_t> self_store{0x10000000, 0xf9000001, 0xd2800168, 0xd4000001};
  char store_fault[160];
  std::snprintf(store_fault, sizeof store_fault,
                "guest fault: write of 8 bytes at %#llx (unmapped or read-only) at pc %#llx",
                static_cast<unsigned long long>(kLoadAddress), static_cast<unsigned long long>(kLoadAddress + 4));
  const std::string fetch_fault = "guest fault: instruction fetch from a non-executable address at pc 0x20000000";
  const struct {
    uint32_t flags;
    uint8_t prot;
    std::string message;  // empty: the guest exits
  } rows[] = {
      {7, 7, ""},  // RWX, as the shell's segment
      {5, 5, store_fault}, {1, 4, store_fault}, {6, 3, fetch_fault}, {4, 1, fetch_fault}, {0, 0, fetch_fault},
  };
  for (const auto& r : rows) {
    ElfImage e;
    e.code = self_store;
    e.loads[0].flags = r.flags;
    e.loads[0].memsz = 2 * 4096;  // a bss page after the code
    Options o = default_options();
    o.max_insns = 1000;
    Machine m(o);
    ASSERT_EQ(m.load(e.build()), "") << r.flags;
    EXPECT_EQ(m.mem().prot_at(kLoadAddress), r.prot) << r.flags;
    EXPECT_EQ(m.mem().prot_at(kLoadAddress + 4096), r.prot) << r.flags;
    const RunResult res = m.run();
    if (r.message.empty()) {
      EXPECT_EQ(res.stop, Stop::kExit) << r.flags << ": " << res.message;
    } else {
      EXPECT_EQ(res.stop, Stop::kFault) << r.flags;
      EXPECT_EQ(res.message, r.message) << r.flags;
    }
  }
}

// --- the tool's input file ------------------------------------------------

// A file of `size` bytes, sparse past `head`.
void sparse_file(const std::string& path, const std::vector<uint8_t>& head, uint64_t size) {
  {
    std::ofstream f(path, std::ios::binary);
    f.write(reinterpret_cast<const char*>(head.data()), static_cast<std::streamsize>(head.size()));
  }
  ASSERT_EQ(::truncate(path.c_str(), static_cast<off_t>(size)), 0);
}

TEST(LoaderFiles, OnlyRegularFilesAndOnlyWhatTheyName) {
  TempTree root, files;
  const std::string fifo = files.path() + "/fifo";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  const uint64_t kGiB = uint64_t{1} << 30;
  sparse_file(files.path() + "/shell-3g", shell_image(), 3 * kGiB);
  sparse_file(files.path() + "/shell-5g", shell_image(), 5 * kGiB);
  // A valid header whose segment lies 3 GiB into a sparse file.
  ElfImage far;
  std::vector<uint8_t> far_img = far.build();
  const uint64_t far_off = 3 * kGiB;
  std::memcpy(&far_img[64 + 8], &far_off, 8);
  sparse_file(files.path() + "/far-segment", far_img, 3 * kGiB + 4096);
  // Section headers named 3 GiB in.
  std::vector<uint8_t> far_sh = ElfImage{}.build();
  const uint16_t shnum = 4, shentsize = 64;
  std::memcpy(&far_sh[40], &far_off, 8);
  std::memcpy(&far_sh[58], &shentsize, 2);
  std::memcpy(&far_sh[60], &shnum, 2);
  sparse_file(files.path() + "/far-sections", far_sh, 3 * kGiB + 4096);
  files.file("notes.txt", "not an executable\n");
  ElfImage two;
  two.loads.push_back({kLoadAddress + 0x10000});
  const std::vector<uint8_t> two_img = two.build();
  files.file("two.elf", std::string(two_img.begin(), two_img.end()));

  const std::string elf = files.path() + "/";
  const struct {
    std::string path;
    int status;
    std::string err;  // after "vexo-sim: PATH"
  } cases[] = {
      {root.path(), 2, ": is a directory\n"},
      {"/tmp", 2, ": is a directory\n"},
      {"/dev/zero", 2, ": not a regular file\n"},
      {"/dev/null", 2, ": not a regular file\n"},
      {fifo, 2, ": not a regular file\n"},
      {elf + "shell-5g", 2, ": file of 5368709120 bytes is larger than the guest address space\n"},
      {elf + "far-segment", 2, ": its headers name 3221225480 bytes of the file (at most 268435456 are read)\n"},
      {elf + "far-sections", 2, ": its headers name 3221225728 bytes of the file (at most 268435456 are read)\n"},
      {elf + "notes.txt", 2, ": not an ELF file\n"},
      {"/bin/true", 2, ": not an AArch64 ELF (machine 62)\n"},
      {elf + "two.elf", 2, ": 2 loadable segments (want exactly 1)\n"},
      {elf + "missing", 2, ": cannot open: No such file or directory\n"},
  };
  for (const auto& c : cases) {
    const ToolResult r = run_tool({"--root", root.path(), c.path}, "shutdown\n");
    EXPECT_EQ(r.status, c.status) << c.path;
    EXPECT_EQ(r.err, "vexo-sim: " + c.path + c.err) << c.path;
    EXPECT_EQ(r.out, "") << c.path;
  }
  // The shell with 3 GiB of holes after it loads from its first bytes.
  const ToolResult big = run_tool({"--root", root.path(), elf + "shell-3g"}, "shutdown\n");
  EXPECT_EQ(big.status, 0) << big.err;
  EXPECT_EQ(big.out.rfind(kBanner, 0), 0u) << big.out;
  EXPECT_EQ(big.err, "");
}

}  // namespace
}  // namespace vexo::test
