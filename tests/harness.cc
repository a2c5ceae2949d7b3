#include "tests/harness.h"

#include <gtest/gtest.h>

#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <stdexcept>

namespace vexo::test {

static std::vector<uint8_t> read_file(const char* path) {
  std::ifstream f(path, std::ios::binary);
  if (!f) throw std::runtime_error(std::string("cannot read ") + path + "; run make shell");
  return std::vector<uint8_t>((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
}

const std::vector<uint8_t>& shell_image() {
  static const std::vector<uint8_t> image = read_file(VEXO_SHELL_ELF);
  return image;
}

const std::vector<uint8_t>& shell_debug_image() {
  static const std::vector<uint8_t> image = read_file(VEXO_SHELL_DEBUG_ELF);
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
  // Far beyond any test's need; a shell that loops forever shows as kBudget.
  o.max_insns = 2'000'000'000;
  o.console.capture = true;
  return o;
}

Options with(Options o, const std::vector<const char*>& injections) {
  for (const char* text : injections) {
    std::string error;
    auto inj = parse_injection(text, error);
    EXPECT_TRUE(inj.has_value()) << error;
    if (inj) o.injections.push_back(*inj);
  }
  return o;
}

Run run_shell(const std::vector<InputChunk>& input, Options opts) {
  opts.console.script = input;
  opts.console.input_fd = -1;
  opts.console.output_fd = -1;
  opts.console.capture = true;
  opts.keep_trace = true;
  Machine m(opts);
  Run r;
  if (std::string e = m.load(shell_image()); !e.empty()) {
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
    size_t end = nl == std::string::npos ? lines.size() : nl + 1;
    chunks.push_back(InputChunk::data(lines.substr(start, end - start)));
    start = end;
  }
  return run_shell(chunks, std::move(opts));
}

TempTree::TempTree() {
  std::string tmpl = (std::filesystem::temp_directory_path() / "vexo-test-XXXXXX").string();
  if (!mkdtemp(tmpl.data())) throw std::runtime_error("mkdtemp failed");
  path_ = tmpl;
}

TempTree::~TempTree() {
  std::error_code ec;
  std::filesystem::remove_all(path_, ec);
}

void TempTree::file(const std::string& rel, const std::string& content) {
  const auto p = std::filesystem::path(path_) / rel;
  std::filesystem::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << content;
}

void TempTree::dir(const std::string& rel) { std::filesystem::create_directories(std::filesystem::path(path_) / rel); }

void TempTree::link(const std::string& rel, const std::string& target) {
  const auto p = std::filesystem::path(path_) / rel;
  std::filesystem::create_directories(p.parent_path());
  std::filesystem::create_symlink(target, p);
}

}  // namespace vexo::test
