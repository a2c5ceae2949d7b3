// The figures of bench/README.md, each appended to `figs` as a row: the
// shell's instruction counts, the model's wall times against their
// anchors, and the build's own times.
#pragma once
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "bench/figure.h"
#include "sim/kernel/machine.h"

namespace vexo::bench {

// One in-process run of a bench guest in the model, console discarded;
// the wall time of Machine::run alone (the engine is pooled, so only the
// first Machine of the process pays its set-up, and that one is a warm-up).
std::optional<double> time_model(const std::vector<uint8_t>& elf, const std::vector<std::string>& argv,
                                 std::string& why);

// The script that makes every det_read deliver a full 64 records: all
// 4096 events ready at once, with the latencies latency(i).
DetOptions scripted(uint64_t (*latency)(uint32_t));

// Shell figures (1 to 5).
void fig_size(const std::string& path, std::vector<Figure>& figs);
void fig_startup_insns(const std::vector<uint8_t>& elf, std::vector<Figure>& figs);
void fig_help_insns(const std::vector<uint8_t>& elf, std::vector<Figure>& figs);
void fig_record_insns(const std::vector<uint8_t>& elf, std::vector<Figure>& figs);
void fig_record_insns_default(const std::vector<uint8_t>& elf, std::vector<Figure>& figs);
void fig_detbench_insns(const std::vector<uint8_t>& elf, const char* id, const char* name, const char* title,
                        DetOptions det, const char* how, std::vector<Figure>& figs);

// Model figures (6 to 8).
void fig_model_startup(const std::string& sim, const std::string& shell, const std::string& qemu,
                       const std::string& hello, int runs, std::vector<Figure>& figs);
void fig_trap(const std::string& sim, const std::string& writes_vexo, const std::string& writes_linux,
              const std::string& qemu, int runs, std::vector<Figure>& figs);
void fig_sort(const std::vector<uint8_t>& sort_vexo, const std::string& sort_linux, const std::string& qemu, int runs,
              std::vector<Figure>& figs);

// Figure 10: one fuzz input (a line at the first prompt) on a machine
// restored from its snapshot there, against a fresh machine that loads
// the shell and starts it; the model alone, without libFuzzer or the
// sanitizers (their rates are in fuzz/README.md).
void fig_restore(const std::vector<uint8_t>& shell, std::vector<Figure>& figs);

// Build figures (9a, 9b): make test in a fresh clone of `root` at HEAD, on
// two CPUs, then again with nothing changed; logs go to `logs`.
void fig_make_test(const std::string& root, const std::string& logs, std::vector<Figure>& figs);

}  // namespace vexo::bench
