/*
 * Runs a shell image in a fresh Machine on scripted input and gathers what the run left behind.
 * run_lines cuts text into chunks for run_shell, which loads, runs and collects. The images come
 * from files chosen by environment variable or built-in path, and stay in memory once read.
 */
#include "testing/shell.h"

#include <cstdlib>
#include <fstream>
#include <iterator>
#include <stdexcept>

namespace vexo::test {

std::optional<std::vector<uint8_t>> read_bytes(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  if (!f) return std::nullopt;
  return std::vector<uint8_t>((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
}

static std::vector<uint8_t> read_image(const char* path) {
  auto image = read_bytes(path);
  if (!image) throw std::runtime_error(std::string("cannot read ") + path + "; run make shell");
  // *image is an lvalue, so without the move the whole file would be copied on return.
  return std::move(*image);
}

static const char* path_from_env(const char* name, const char* built) {
  const char* p = std::getenv(name);
  return p && *p ? p : built;
}
const char* shell_elf_path() { return path_from_env("VEXO_SHELL_ELF", VEXO_BUILT_SHELL_ELF); }
const char* shell_debug_elf_path() { return path_from_env("VEXO_SHELL_DEBUG_ELF", VEXO_BUILT_SHELL_DEBUG_ELF); }

const std::vector<uint8_t>& shell_image() {
  // Read at the first call, so a later change of the environment has no effect. If the read
  // throws, the static stays unset and the next call tries again.
  static const std::vector<uint8_t> image = read_image(VEXO_SHELL_ELF);
  return image;
}

const std::vector<uint8_t>& shell_debug_image() {
  static const std::vector<uint8_t> image = read_image(VEXO_SHELL_DEBUG_ELF);
  return image;
}

std::vector<TraceRecord> Run::calls(const char* name) const {
  const CallInfo* info = call_by_name(name);
  std::vector<TraceRecord> out;
  for (const TraceRecord& r : trace)
    if (info && r.num == info->num) out.push_back(r);
  return out;
}

Options default_options() {
  Options o;
  o.keep_trace = true;
  o.quiet = true;
  o.max_insns = 2'000'000'000;
  o.console.capture = true;
  return o;
}

// A text that does not parse is skipped, and the good ones after it are still added.
std::string add_injections(Options& o, const std::vector<const char*>& injections) {
  std::string first;
  for (const char* text : injections) {
    std::string error;
    if (auto inj = parse_injection(text, error))
      o.injections.push_back(*inj);
    else if (first.empty())
      first = error;
  }
  return first;
}

Run run_shell(const std::vector<InputChunk>& input, Options opts, const std::vector<uint8_t>& image) {
  // These fields replace whatever the caller set in opts; the other options pass through.
  opts.console.script = input;
  opts.console.input_fd = -1;
  opts.console.output_fd = -1;
  opts.console.capture = true;
  opts.keep_trace = true;
  Machine m(opts);
  Run r;
  if (std::string e = m.load(image); !e.empty()) {
    // Output, trace and roles stay empty when the load fails.
    r.result = {Stop::kError, 0, "load: " + e};
    return r;
  }
  r.result = m.run();
  r.out = m.console().output();
  r.trace = m.trace();
  r.roles = m.cpus().roles();
  return r;
}

Run run_lines(const std::string& lines, Options opts) {
  std::vector<InputChunk> chunks;
  size_t start = 0;
  while (start < lines.size()) {
    size_t nl = lines.find('\n', start);
    // "ab\ncd" gives "ab\n" (start 0, end 3), then "cd" without a feed (start 3, end 5); empty
    // text gives no chunk.
    size_t end = nl == std::string::npos ? lines.size() : nl + 1;
    chunks.push_back(InputChunk::data(lines.substr(start, end - start)));
    start = end;
  }
  return run_shell(chunks, std::move(opts));
}

}  // namespace vexo::test
